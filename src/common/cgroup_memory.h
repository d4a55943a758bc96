// The memory that the process's control groups leave to it. In a container MemAvailable reports
// the host's memory, while the container's own limit is that of its cgroup: past it the kernel
// reclaims the group's page cache, then ends a process of the group.
//
//   std::optional<std::size_t> room = cgroup_room(process_cgroup_paths(), read_file_text);
//   // none: no cgroup of the process has a memory limit that can be read
//
// The parsing takes the files' texts, so that it can be tried on any texts; only the ReadFile
// given touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/process_stamp.h"

namespace quorl {

// CgroupVersion: the hierarchy a cgroup belongs to, which names its memory files: v2 (unified)
// memory.max, memory.current and memory.stat; v1 memory.limit_in_bytes, memory.usage_in_bytes and
// memory.stat.
enum class CgroupVersion : std::uint8_t { kV1, kV2 };

// CgroupPaths: the process's cgroup in the v2 hierarchy and in the v1 hierarchy of the memory
// controller, as /proc/self/cgroup gives them ("/" or "/system.slice/x.service"); none where the
// process is in no such hierarchy.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memory;
  friend bool operator==(const CgroupPaths&, const CgroupPaths&) = default;
};

// cgroup_paths reads /proc/self/cgroup's text: lines "id:controllers:path", where the v2 line
// has id 0 and no controllers, and the v1 memory line lists "memory" among its controllers.
CgroupPaths cgroup_paths(std::string_view proc_cgroup);

// cgroup_memory_room is the room one cgroup's memory files leave: its limit less what the group
// uses beyond its page cache of files (the active_file and inactive_file of memory.stat, for v1
// their total_ forms), which the kernel reclaims before it ends a process, as MemAvailable counts
// it free. None when the group has no limit ("max", or a number of 2^62 bytes or more, as v1
// writes for none) or when the limit or the usage cannot be read; a stat that cannot be read
// counts no page cache.
std::optional<std::size_t> cgroup_memory_room(CgroupVersion version, std::string_view limit, std::string_view usage,
                                              std::string_view stat);

// ReadFile gives a file's text, or none when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// cgroup_room is the least room that the memory limits of the process's cgroups `paths` leave:
// its own and each ancestor's, since the limit of any of them binds, in the v2 hierarchy mounted
// at /sys/fs/cgroup and the v1 memory hierarchy mounted at /sys/fs/cgroup/memory, as systemd,
// Docker, Podman and Kubernetes mount them. A level whose limit file is missing (the v2 root, a
// cgroup above a container's, which the container does not see) is passed over; a path that climbs
// out of its cgroup namespace ("/..") is not followed. None when no limit applies or none can be
// read.
std::optional<std::size_t> cgroup_room(const CgroupPaths& paths, const ReadFile& read);

// read_file_text is the ReadFile of the file system.
std::optional<std::string> read_file_text(const std::string& path);

// CgroupPathsCache keeps the process's cgroup paths, read from /proc/self/cgroup once per process,
// since a process stays in its groups unless something moves it. A child made by fork() reads
// them again, as it may have been moved before it asks. A text that cannot be read is not kept.
class CgroupPathsCache {
 public:
  // paths gives the paths read in this process, reading them with `read` the first time.
  CgroupPaths paths(const ReadFile& read = read_file_text);

 private:
  struct Read {
    ProcessStamp process;
    CgroupPaths paths;
  };
  std::mutex lock_;
  std::optional<Read> read_;
};

// process_cgroup_paths gives the paths of the process-wide CgroupPathsCache.
CgroupPaths process_cgroup_paths();

}  // namespace quorl
