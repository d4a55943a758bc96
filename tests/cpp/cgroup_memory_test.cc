/*
 * Checks how the memory room left to the process is found from Linux cgroups. cgroup_paths parses
 * the text of /proc/self/cgroup into the v2 path and the v1 memory controller's path.
 * cgroup_memory_room turns one group's limit, usage and stat texts into its room. cgroup_room
 * walks each group and its ancestors under the v1 and v2 mounts through a reading function and
 * keeps the least room. read_file_text reads a real file, and CgroupPathsCache keeps parsed paths
 * for the process, reading them again in a child process.
 */
#include "common/cgroup_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "test_child.h"

namespace quorl {
namespace {

// One mebibyte, 1048576 bytes.
constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(CgroupMemoryTest, TheProcessesCgroupsAreReadFromTheirLines) {
  struct Row {
    std::string_view proc_cgroup;
    // The v2 path comes first, then the v1 memory controller's path; either is empty when absent.
    CgroupPaths expected;
  };
  // A v2 line has id 0 and empty controllers. A v1 line counts only when memory is a whole entry
  // of its comma list, and a path must start with a slash. Malformed or relative lines are
  // skipped, and empty text leaves both paths empty.
  const Row rows[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", {"/user.slice/user-1000.slice/session-2.scope", {}}},
      {"0::/\n", {"/", {}}},
      // v1 controllers beside the v2 hierarchy, which holds no controller then
      {"9:name=systemd:/\n8:pids:/\n4:memory:/process_api/62dc\n2:cpuacct:/\n1:cpu:/\n0::/\n",
       {"/", "/process_api/62dc"}},
      {"5:cpu,memory,blkio:/docker/abc\n", {{}, "/docker/abc"}},
      {"5:cpu,memoryx:/a\n3:xmemory:/b\n", {}},  // no controller named memory
      {"0::/a:b", {"/a:b", {}}},                 // the path is the rest of the line, colons and all
      {"1:name=systemd:/\n", {}},
      {"garbage\n0:/x\n4:memory:relative\n", {}},
      {"", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(cgroup_paths(row.proc_cgroup), row.expected) << row.proc_cgroup;
}

TEST(CgroupMemoryTest, OneGroupsRoomIsItsLimitLessWhatItUsesBeyondItsFilePages) {
  constexpr CgroupVersion kV1 = CgroupVersion::kV1;
  constexpr CgroupVersion kV2 = CgroupVersion::kV2;
  struct Row {
    CgroupVersion version;
    std::string_view limit;
    std::string_view usage;
    std::string_view stat;
    std::optional<std::size_t> expected;
  };
  // Room is the limit less usage, where usage first drops the active and inactive file pages,
  // capped at the usage itself; a negative result gives 0. Row two: 1000 - (300 - (50 + 120)) =
  // 870. The v1 row reads the total_ counts: 1000 - (300 - (80 + 120)) = 900. A limit of max, an
  // unreadable or unit-suffixed number, or a limit too large gives nullopt.
  const Row rows[] = {
      {kV2, "1000\n", "300\n", "", 700},
      {kV2, "1000\n", "300\n", "anon 100\nfile 200\nactive_file 50\ninactive_file 120\nshmem 30\n", 870},
      {kV2, "1000\n", "300\n", "active_file 250\ninactive_file 250\n", 1000},  // more cache than use counts as all
      {kV2, "1000\n", "1200\n", "", 0},                                        // above the limit, as v2 allows
      {kV2, "max\n", "300\n", "", std::nullopt},
      {kV2, "1000\n", "", "", std::nullopt},  // a usage that cannot be read
      {kV2, "", "300\n", "", std::nullopt},
      {kV2, "1000 kB\n", "300\n", "", std::nullopt},
      {kV2, "1000\n", "300\n", "active_file many\ninactive_file 100\n", 800},  // an unreadable line counts none
      {kV1, "1000\n", "300\n", "active_file 50\ninactive_file 60\ntotal_active_file 80\ntotal_inactive_file 120\n",
       900},                                                      // v1 counts the hierarchy's pages, as its usage does
      {kV1, "9223372036854771712\n", "300\n", "", std::nullopt},  // v1's figure for no limit
      {kV1, "4611686018427387904\n", "300\n", "", std::nullopt},  // 2^62 is beyond any memory
      {kV1, "99999999999999999999\n", "300\n", "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cgroup_memory_room(row.version, row.limit, row.usage, row.stat), row.expected)
        << row.limit << " " << row.usage << " " << row.stat;
  }
}

// A file system of a few cgroup files; the others cannot be read.
struct Files {
  std::map<std::string, std::string> texts;
  std::optional<std::string> operator()(const std::string& path) const {
    const auto found = texts.find(path);
    if (found == texts.end()) return std::nullopt;
    return found->second;
  }
};

// Bytes as decimal text ending in a newline: megabytes(512) is 536870912 followed by a newline.
std::string megabytes(std::size_t count) { return std::to_string(count * kMiB) + "\n"; }

TEST(CgroupMemoryTest, TheLeastRoomOfTheGroupAndItsAncestorsBinds) {
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/memory";
  struct Row {
    const char* name;
    std::string_view proc_cgroup;
    Files files;
    std::optional<std::size_t> expected;
  };
  // In the parent case box reads as unlimited, pod as 1024 - (900 - (40 + 60)) = 224 and kube as
  // 4096 - 1000 = 3096, so 224 MiB binds. The trailing slash of /kube/pod/ reads as /kube/pod: 300
  // - 100 = 200. In the v1 container the mount's own files give 256 - 56 = 200. Where both
  // hierarchies have limits, 400 from v1 beats 600 from v2.
  const Row rows[] = {
      {"a v2 group of its own",
       "0::/app\n",
       {{{v2 + "/app/memory.max", megabytes(512)}, {v2 + "/app/memory.current", megabytes(200)}}},
       312 * kMiB},
      {"a v2 parent with less room than its child",
       "0::/kube/pod/box\n",
       {{{v2 + "/kube/pod/box/memory.max", "max\n"},
         {v2 + "/kube/pod/box/memory.current", megabytes(100)},
         {v2 + "/kube/pod/memory.max", megabytes(1024)},
         {v2 + "/kube/pod/memory.current", megabytes(900)},
         {v2 + "/kube/pod/memory.stat", "active_file " + megabytes(40) + "inactive_file " + megabytes(60)},
         {v2 + "/kube/memory.max", megabytes(4096)},
         {v2 + "/kube/memory.current", megabytes(1000)}}},
       224 * kMiB},
      {"a v2 child with less room than its parent",
       "0::/kube/pod/\n",
       {{{v2 + "/kube/pod/memory.max", megabytes(300)},
         {v2 + "/kube/pod/memory.current", megabytes(100)},
         {v2 + "/kube/memory.max", megabytes(4096)},
         {v2 + "/kube/memory.current", megabytes(1000)}}},
       200 * kMiB},
      // A container in a cgroup namespace sees its own group at the mount, and the kernel's path
      // is "/".
      {"a v2 container's group at the mount",
       "0::/\n",
       {{{v2 + "/memory.max", megabytes(2048)}, {v2 + "/memory.current", megabytes(48)}}},
       2000 * kMiB},
      {"a v2 root without limit files", "0::/\n", {}, std::nullopt},
      {"v2 groups without a limit",
       "0::/a/b\n",
       {{{v2 + "/a/b/memory.max", "max\n"},
         {v2 + "/a/b/memory.current", megabytes(100)},
         {v2 + "/a/memory.max", "max\n"},
         {v2 + "/a/memory.current", megabytes(100)}}},
       std::nullopt},
      // Without a cgroup namespace a v1 container still has its own group bind-mounted at the
      // mount, where the kernel's path for it does not exist.
      {"a v1 container's group at the mount",
       "4:memory:/docker/abc\n",
       {{{v1 + "/memory.limit_in_bytes", megabytes(256)}, {v1 + "/memory.usage_in_bytes", megabytes(56)}}},
       200 * kMiB},
      {"a v1 hierarchy without a limit",
       "4:memory:/process_api/62dc\n0::/\n",
       {{{v1 + "/process_api/62dc/memory.limit_in_bytes", "9223372036854771712\n"},
         {v1 + "/process_api/62dc/memory.usage_in_bytes", megabytes(150)},
         {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"},
         {v1 + "/memory.usage_in_bytes", megabytes(3500)}}},
       std::nullopt},
      {"the smaller of the v1 and v2 rooms",
       "4:memory:/a\n0::/a\n",
       {{{v1 + "/a/memory.limit_in_bytes", megabytes(500)},
         {v1 + "/a/memory.usage_in_bytes", megabytes(100)},
         {v2 + "/a/memory.max", megabytes(700)},
         {v2 + "/a/memory.current", megabytes(100)}}},
       400 * kMiB},
      {"a group whose usage cannot be read is passed over",
       "0::/a/b\n",
       {{{v2 + "/a/b/memory.max", megabytes(100)},
         {v2 + "/a/memory.max", megabytes(900)},
         {v2 + "/a/memory.current", megabytes(100)}}},
       800 * kMiB},
      // A group outside the process's cgroup namespace is no ancestor seen at the mount.
      {"a path that climbs out of the namespace",
       "0::/../other\n",
       {{{v2 + "/memory.max", megabytes(100)}, {v2 + "/memory.current", megabytes(10)}}},
       std::nullopt},
      {"no cgroup file", "", {{{v2 + "/memory.max", megabytes(100)}}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Paths are parsed first, then rooms are read through the row's Files. In the unreadable-usage
    // row a/b is passed over and a gives 900 - 100 = 800.
    EXPECT_EQ(cgroup_room(cgroup_paths(row.proc_cgroup), row.files), row.expected);
  }
}

TEST(CgroupMemoryTest, FilesAreReadWholeAndAMissingOneIsNone) {
  const std::string path = ::testing::TempDir() + "cgroup_memory_test_stat";
  const std::string text = "active_file 4096\ninactive_file 8192\n";
  // The ofstream is a temporary, so the text is flushed and the file closed before the read.
  std::ofstream(path) << text;
  EXPECT_EQ(read_file_text(path), text);
  std::remove(path.c_str());
  EXPECT_EQ(read_file_text(path), std::nullopt);
}

// ProcCgroupFile: a ReadFile that counts the reads of /proc/self/cgroup and gives `text` for it.
struct ProcCgroupFile {
  // nullopt makes /proc/self/cgroup unreadable.
  std::optional<std::string> text;
  int reads = 0;
  ReadFile reader() {
    // The lambda captures this, so it sees later changes to text and counts into reads; the
    // ProcCgroupFile must outlive every reader.
    return [this](const std::string& path) -> std::optional<std::string> {
      if (path != "/proc/self/cgroup") return std::nullopt;
      ++reads;
      return text;
    };
  }
};

TEST(CgroupPathsCacheTest, ThePathsAreReadOncePerProcessAndAgainInAChild) {
  ProcCgroupFile file{"0::/parent.slice\n"};
  CgroupPathsCache cache;
  EXPECT_EQ(cache.paths(file.reader()), (CgroupPaths{"/parent.slice", {}}));
  // The second call is served from the cache, leaving one read.
  EXPECT_EQ(cache.paths(file.reader()), (CgroupPaths{"/parent.slice", {}}));
  EXPECT_EQ(file.reads, 1);
  file.text = "0::/moved.slice\n";  // the child is moved before it asks
  // The child has its own copies of the cache and counter: it reads once more, bringing reads to
  // 2, and then caches again. None of this reaches the parent.
  EXPECT_TRUE(testing::child_succeeds([&] {
    const bool read_again = cache.paths(file.reader()) == CgroupPaths{"/moved.slice", {}} && file.reads == 2;
    return read_again && cache.paths(file.reader()) == CgroupPaths{"/moved.slice", {}} && file.reads == 2;
  }));
  // The parent still returns its cached path although text now says moved.slice, and its count
  // stays 1.
  EXPECT_EQ(cache.paths(file.reader()), (CgroupPaths{"/parent.slice", {}}));
  EXPECT_EQ(file.reads, 1);
}

TEST(CgroupPathsCacheTest, AFileThatCannotBeReadIsReadAgainNextTime) {
  ProcCgroupFile file{std::nullopt};
  CgroupPathsCache cache;
  // A failed read is not cached: this call gives empty paths, the next reads the new text, and
  // only the third is served from the cache, so reads ends at 2.
  EXPECT_EQ(cache.paths(file.reader()), CgroupPaths{});
  file.text = "4:memory:/docker/abc\n";
  EXPECT_EQ(cache.paths(file.reader()), (CgroupPaths{{}, "/docker/abc"}));
  EXPECT_EQ(cache.paths(file.reader()), (CgroupPaths{{}, "/docker/abc"}));
  EXPECT_EQ(file.reads, 2);
}

}  // namespace
}  // namespace quorl
