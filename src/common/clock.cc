/*
 * Reads the wall clock through a function pointer held in an atomic, so a clock put in place by
 * set_wall_clock serves every later reading; a time before the epoch becomes an Error, which
 * unix_timestamp turns into a panic.
 */
#include "common/clock.h"

#include <atomic>
#include <ctime>
#include <string>

namespace quorl {
namespace {

WallTime system_wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::atomic<WallClock> wall_clock{&system_wall_clock};

}  // namespace

// A null clock maps back to the system clock, so the slot never holds null and read_unix_time can
// always call what it loads.
WallClock set_wall_clock(WallClock clock) { return wall_clock.exchange(clock == nullptr ? &system_wall_clock : clock); }

Result<double> read_unix_time() {
  const WallTime now = wall_clock.load()();
  if (now.seconds < 0) {
    // How far before the epoch: the whole seconds and nanoseconds of the distance.
    const std::int64_t total_ns = -(now.seconds * 1'000'000'000 + now.nanoseconds);
    // For seconds -2 and nanoseconds 500,000,000, total_ns is 1,500,000,000 and the text reads
    // "1.500000000 s before"; adding 1e9 and then dropping its leading 1 pads the fraction to nine
    // digits.
    return Error{ErrorKind::kRuntime, "the system clock is " + std::to_string(total_ns / 1'000'000'000) + "." +
                                          std::to_string(1'000'000'000 + total_ns % 1'000'000'000).substr(1) +
                                          " s before the UNIX epoch"};
  }
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
}

double unix_timestamp() {
  Result<double> now = read_unix_time();
  if (!now) panic("Acquiring UNIX timestamp failed!: " + now.error().message);
  return *now;
}

}  // namespace quorl
