// Bounded waits for what another thread makes true, and the process's thread count.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace quorl::testing {

// eventually polls `predicate` until it holds, for at most ten seconds; false on the timeout.
template <class Predicate>
bool eventually(Predicate predicate) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// thread_count is the number of threads the process has now.
inline std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace quorl::testing
