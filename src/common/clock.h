// The wall clock: seconds since the UNIX epoch, the time stamp of every observation that comes
// without one. Tests may put another clock in place.
//
//   double now = unix_timestamp();   // 1.7e9 and some nanoseconds
#pragma once

#include <cstdint>

#include "common/error.h"

namespace quorl {

// The wall clock's reading: seconds and nanoseconds since the UNIX epoch, negative seconds for a
// time before it.
struct WallTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;  // 0 to 999,999,999
};
using WallClock = WallTime (*)();

// set_wall_clock puts `clock` in place (nullptr: the system's) and returns the previous one.
WallClock set_wall_clock(WallClock clock);

// read_unix_time returns the wall clock as seconds since the epoch (nanoseconds / 1e9 added to
// the whole seconds), or, for a time before the epoch, how far before it lies.
Result<double> read_unix_time();

// unix_timestamp is read_unix_time that stops with "Acquiring UNIX timestamp failed!: ..." for a
// time before the epoch.
double unix_timestamp();

}  // namespace quorl
