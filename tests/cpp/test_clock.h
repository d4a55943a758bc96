// A wall clock that tests set, and that counts its readings, shared by the C++ tests of the
// clock and of everything that stamps messages with it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace quorl::testing {

inline std::atomic<std::int64_t> fake_seconds{0};
inline std::atomic<std::int64_t> fake_nanoseconds{0};
inline std::atomic<int> clock_readings{0};

inline WallTime fake_clock() {
  ++clock_readings;
  return WallTime{fake_seconds.load(), fake_nanoseconds.load()};
}

// FakeClock puts the fake clock in place at the given time, readings counted from zero, and
// puts the previous clock back at the end of its scope.
class FakeClock {
 public:
  FakeClock(std::int64_t seconds, std::int64_t nanoseconds) {
    fake_seconds = seconds;
    fake_nanoseconds = nanoseconds;
    clock_readings = 0;
    previous_ = set_wall_clock(&fake_clock);
  }
  ~FakeClock() { set_wall_clock(previous_); }

 private:
  WallClock previous_;
};

}  // namespace quorl::testing
