#include "common/cgroup_memory.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.h"

namespace quorl {
namespace {

constexpr std::string_view kUnifiedMount = "/sys/fs/cgroup";
constexpr std::string_view kMemoryMount = "/sys/fs/cgroup/memory";
constexpr std::string_view kProcCgroup = "/proc/self/cgroup";
// A limit this large is beyond any memory: v1 writes 2^63 less a page for no limit.
constexpr std::size_t kNoLimit = std::size_t{1} << 62;

// whole_number reads a text that is one decimal number, a line feed after it allowed.
std::optional<std::size_t> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, number);
  if (failure != std::errc() || text.empty() || stop != end) return std::nullopt;
  return number;
}

// stat_value is the number of the line "`key` N" of a memory.stat text, 0 when there is none.
std::size_t stat_value(std::string_view stat, std::string_view key) {
  const std::optional<std::string_view> rest = line_rest(stat, std::string(key) + ' ');
  return rest ? whole_number(*rest).value_or(0) : 0;
}

// climbs_out tells whether a cgroup path has a ".." component.
bool climbs_out(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// hierarchy_room is the least room of the cgroup at `path` under `mount` and of its ancestors up
// to the mount.
std::optional<std::size_t> hierarchy_room(CgroupVersion version, std::string_view mount, std::string_view path,
                                          const ReadFile& read) {
  if (climbs_out(path)) return std::nullopt;
  const bool v2 = version == CgroupVersion::kV2;
  std::optional<std::size_t> least;
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::string directory = std::string(mount) + std::string(path) + "/";
    if (const std::optional<std::string> limit = read(directory + (v2 ? "memory.max" : "memory.limit_in_bytes"))) {
      const std::optional<std::string> usage = read(directory + (v2 ? "memory.current" : "memory.usage_in_bytes"));
      const std::optional<std::string> stat = read(directory + "memory.stat");
      const std::optional<std::size_t> room =
          usage ? cgroup_memory_room(version, *limit, *usage, stat.value_or(std::string())) : std::nullopt;
      if (room && (!least || *room < *least)) least = room;
    }
    if (path.empty()) return least;
    path = path.substr(0, path.rfind('/'));
  }
}

}  // namespace

CgroupPaths cgroup_paths(std::string_view proc_cgroup) {
  CgroupPaths paths;
  for (std::size_t at = 0; at < proc_cgroup.size();) {
    std::size_t end = proc_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_cgroup.size();
    const std::string_view line = proc_cgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);  // a path may hold colons
    if (!path.starts_with('/')) continue;
    if (id == "0" && controllers.empty()) {
      paths.unified = std::string(path);
      continue;
    }
    for (std::size_t from = 0; from <= controllers.size();) {
      std::size_t comma = controllers.find(',', from);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(from, comma - from) == "memory") paths.memory = std::string(path);
      from = comma + 1;
    }
  }
  return paths;
}

std::optional<std::size_t> cgroup_memory_room(CgroupVersion version, std::string_view limit, std::string_view usage,
                                              std::string_view stat) {
  const std::optional<std::size_t> bytes = whole_number(limit);
  const std::optional<std::size_t> used = whole_number(usage);
  if (!bytes || *bytes >= kNoLimit || !used) return std::nullopt;  // "max" is no number
  const bool v2 = version == CgroupVersion::kV2;
  const std::size_t active = stat_value(stat, v2 ? "active_file" : "total_active_file");
  const std::size_t inactive = stat_value(stat, v2 ? "inactive_file" : "total_inactive_file");
  const std::size_t file_pages = active > SIZE_MAX - inactive ? SIZE_MAX : active + inactive;
  const std::size_t held = *used - std::min(*used, file_pages);
  return *bytes > held ? *bytes - held : 0;
}

std::optional<std::size_t> cgroup_room(const CgroupPaths& paths, const ReadFile& read) {
  std::optional<std::size_t> unified, memory;
  if (paths.unified) unified = hierarchy_room(CgroupVersion::kV2, kUnifiedMount, *paths.unified, read);
  if (paths.memory) memory = hierarchy_room(CgroupVersion::kV1, kMemoryMount, *paths.memory, read);
  if (unified && memory) return std::min(*unified, *memory);
  return unified ? unified : memory;
}

std::optional<std::string> read_file_text(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(file), {});
  if (file.bad()) return std::nullopt;
  return text;
}

CgroupPaths CgroupPathsCache::paths(const ReadFile& read) {
  // Never waited for: a child made by fork() while a thread of its parent held the lock finds it
  // held for ever. That child, and a thread that finds another reading, read the file themselves.
  const std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (hold && read_ && read_->process.current()) return read_->paths;
  const std::optional<std::string> text = read(std::string(kProcCgroup));
  if (!text) return CgroupPaths{};
  CgroupPaths paths = cgroup_paths(*text);
  if (hold) read_ = Read{ProcessStamp(), paths};
  return paths;
}

CgroupPaths process_cgroup_paths() {
  static CgroupPathsCache cache;
  return cache.paths();
}

}  // namespace quorl
