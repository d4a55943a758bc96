// How much more memory the process can take: what its address-space limit (RLIMIT_AS) leaves
// beyond what it maps already, what the system reports available (MemAvailable), and what the
// memory limits of its control groups leave (a container's limit, cgroup_memory), whichever is
// smallest. Past the first an allocation fails; past the others the kernel may end a process.
//
//   MemoryHeadroom room = memory_headroom();
//   if (needed > room.bytes) ...   // room.bound says which of them it was
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorl {

// MemoryBound: what bounds the headroom.
enum class MemoryBound : std::uint8_t {
  kAddressSpace,  // the address-space limit, less what the process maps
  kAvailable,     // the memory the system has available
  kCgroup,        // the memory limit of a control group of the process, less what the group uses
  kNone,          // none is known: the headroom is SIZE_MAX
};

struct MemoryHeadroom {
  std::size_t bytes;
  MemoryBound bound;
  friend bool operator==(const MemoryHeadroom&, const MemoryHeadroom&) = default;
};

// memory_headroom reads the limit, the process's mapped size (/proc/self/statm), the available
// memory (/proc/meminfo) and the room its cgroups leave (cgroup_room of process_cgroup_paths) now.
MemoryHeadroom memory_headroom();

// smaller_headroom combines what was read: `address_limit` (none when unlimited) less `mapped`
// (nothing left when the process maps more), against `available` (none when unknown) and
// `cgroup`, the cgroups' room (none when no limit applies).
MemoryHeadroom smaller_headroom(std::optional<std::size_t> address_limit, std::size_t mapped,
                                std::optional<std::size_t> available, std::optional<std::size_t> cgroup = std::nullopt);

// address_space_left is what the address-space limit leaves beyond what the process maps now
// (nothing when it maps more); none when there is no limit.
std::optional<std::size_t> address_space_left();

// meminfo_available reads the bytes of the "MemAvailable:" line of /proc/meminfo's text, given
// in kB; none when the line is missing or unreadable.
std::optional<std::size_t> meminfo_available(std::string_view meminfo);

}  // namespace quorl
