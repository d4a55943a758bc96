// Limits under which the system refuses a call for the moment, for a forked child to set: few
// file descriptors left, or no address space to spare.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorl::testing {

// Under AddressSanitizer, which this build pairs with UBSan, descriptors must not run out: before
// UBSan reports an object of a bad type it opens a pipe to tell whether it may read the object,
// and without one it reports valid objects.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kDescriptorsMayRunOut = false;
#else
inline constexpr bool kDescriptorsMayRunOut = true;
#endif

// leave_descriptors takes every free descriptor below the highest open one and limits the
// process to `free` more, so that the next opens beyond those fail with EMFILE. False when the
// limit cannot be set.
inline bool leave_descriptors(int free) {
  int highest = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // Each open takes the lowest free descriptor: the gaps first, the iterator's own among them.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (fd > highest) {
      ::close(fd);
      break;
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// limit_address_space limits the process's address space to its present size plus `headroom`
// bytes. False when the limit cannot be set.
inline bool limit_address_space(std::size_t headroom) {
  std::size_t pages = 0;
  if (!(std::ifstream("/proc/self/statm") >> pages)) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom);
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace quorl::testing
