/*
 * Reads the process's address-space limit, its mapped size, the system's MemAvailable and its
 * cgroups' room, and keeps whichever leaves the least. memory_headroom gathers all four and hands
 * them to smaller_headroom, which starts from SIZE_MAX with kNone and lowers it bound by bound;
 * address_space_left uses only the limit and the mapped size. An unreadable file counts as empty
 * text.
 */
#include "common/memory_headroom.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "common/cgroup_memory.h"
#include "common/text.h"

namespace quorl {
namespace {

// read_number reads the decimal number at the start of `text`, after blanks.
std::optional<std::size_t> read_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::size_t number = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Text with no leading digit, such as the empty text of an unreadable file, and a number too big
  // for size_t both give none.
  if (failure != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

std::string read_text(const char* path) { return read_file_text(path).value_or(std::string()); }

std::optional<std::size_t> address_limit() {
  rlimit limit{};
  // A failed getrlimit is treated like an unlimited one: no address-space bound.
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// mapped_bytes is the process's size in address space, which the limit counts: the first field
// of /proc/self/statm, in pages.
std::size_t mapped_bytes() {
  const std::optional<std::size_t> pages = read_number(read_text("/proc/self/statm"));
  // An unreadable statm counts as nothing mapped, so the whole limit counts as headroom.
  return pages ? *pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

MemoryHeadroom memory_headroom() {
  return smaller_headroom(address_limit(), mapped_bytes(), meminfo_available(read_text("/proc/meminfo")),
                          cgroup_room(process_cgroup_paths(), read_file_text));
}

std::optional<std::size_t> address_space_left() {
  const std::optional<std::size_t> limit = address_limit();
  if (!limit) return std::nullopt;
  // With no available memory and no cgroup passed, the result is the limit less the mapped size,
  // or 0 when more is mapped.
  return smaller_headroom(limit, mapped_bytes(), std::nullopt).bytes;
}

MemoryHeadroom smaller_headroom(std::optional<std::size_t> address_limit, std::size_t mapped,
                                std::optional<std::size_t> available, std::optional<std::size_t> cgroup) {
  MemoryHeadroom room{std::numeric_limits<std::size_t>::max(), MemoryBound::kNone};
  // For example, a limit of 8 GiB with 3 GiB mapped leaves 5 GiB.
  if (address_limit) room = {*address_limit > mapped ? *address_limit - mapped : 0, MemoryBound::kAddressSpace};
  // The comparisons are strict, so on a tie the earlier bound is kept.
  if (available && *available < room.bytes) room = {*available, MemoryBound::kAvailable};
  if (cgroup && *cgroup < room.bytes) room = {*cgroup, MemoryBound::kCgroup};
  return room;
}

std::optional<std::size_t> meminfo_available(std::string_view meminfo) {
  constexpr std::size_t kKilobyte = 1024;
  const std::optional<std::string_view> rest = line_rest(meminfo, "MemAvailable:");
  if (!rest) return std::nullopt;
  const std::optional<std::size_t> kilobytes = read_number(*rest);
  // Refusing values above SIZE_MAX / 1024 keeps the multiplication from wrapping; "2048 kB" gives
  // 2097152 bytes.
  if (!kilobytes || *kilobytes > std::numeric_limits<std::size_t>::max() / kKilobyte) return std::nullopt;
  return *kilobytes * kKilobyte;
}

}  // namespace quorl
