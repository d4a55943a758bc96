// Bounded waits for what another thread makes true, the process's threads, and whether a
// process has ended.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// others_asleep tells whether every other thread of the process is asleep in the kernel now, so
// that none of them holds a lock of the memory allocator (for a fork under a sanitizer, whose
// allocator a child could otherwise inherit locked).
inline bool others_asleep() {
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') return false;
  }
  return true;
}

// process_ended tells whether the process `pid` has ended: it is gone, or a zombie that only
// waits to be reaped (an orphan is reaped by the system, which may take a while).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

}  // namespace quorl::testing
