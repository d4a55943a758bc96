/*
 * Tests how the memory headroom is worked out: `smaller_headroom` takes the least room among three
 * bounds (address-space limit less mapped bytes, available memory, cgroup room) and names which
 * bound won. `meminfo_available` reads the `MemAvailable` line, given in kB, as bytes.
 * `memory_headroom` is checked against the running process.
 */
#include "common/memory_headroom.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace quorl {
namespace {

// The byte count expected when no bound is given at all.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

TEST(MemoryHeadroomTest, TheSmallerOfWhatTheLimitLeavesAndWhatIsAvailable) {
  struct Row {
    std::optional<std::size_t> limit;
    std::size_t mapped;
    std::optional<std::size_t> available;
    MemoryHeadroom expected;
  };
  // Example: a limit of 1000 with 300 mapped leaves 700, which beats 2000 available but loses to
  // 500. Mapping 1200 under a 1000 limit gives 0, not a wrapped-around value.
  const Row rows[] = {
      {std::nullopt, 300, std::nullopt, {kUnbounded, MemoryBound::kNone}},
      {std::nullopt, 300, 2000, {2000, MemoryBound::kAvailable}},
      {1000, 300, std::nullopt, {700, MemoryBound::kAddressSpace}},
      {1000, 300, 2000, {700, MemoryBound::kAddressSpace}},
      {1000, 300, 500, {500, MemoryBound::kAvailable}},
      {1000, 1200, 500, {0, MemoryBound::kAddressSpace}},  // maps more than the limit allows
  };
  for (const Row& row : rows) {
    EXPECT_EQ(smaller_headroom(row.limit, row.mapped, row.available), row.expected);
  }
}

TEST(MemoryHeadroomTest, TheAvailableMemoryIsReadInBytesFromItsLine) {
  struct Row {
    std::string_view meminfo;
    std::optional<std::size_t> expected;
  };
  // 20480 kB becomes 20,971,520 bytes, and a tab separator works too. A missing line, a
  // non-number, or a 20-digit count too large for size_t all give nullopt.
  const Row rows[] = {
      {"MemTotal:       24578324 kB\nMemFree:         1234 kB\nMemAvailable:   20480 kB\nBuffers: 1 kB\n",
       std::size_t{20480} * 1024},
      {"MemAvailable:\t5 kB", std::size_t{5} * 1024},
      {"MemTotal:       24578324 kB\nMemFree:         1234 kB\n", std::nullopt},
      {"MemAvailable:   many kB\n", std::nullopt},
      {"MemAvailable:   99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(meminfo_available(row.meminfo), row.expected) << row.meminfo;
}

TEST(MemoryHeadroomTest, TheProcessesOwnHeadroomIsBoundedByWhatIsAvailable) {
  const MemoryHeadroom room = memory_headroom();
  EXPECT_NE(room.bound, MemoryBound::kNone);  // Linux reports MemAvailable
  EXPECT_GT(room.bytes, 0u);
}

TEST(MemoryHeadroomTest, ACgroupsRoomBindsWhenItIsTheLeast) {
  struct Row {
    std::optional<std::size_t> limit;
    std::optional<std::size_t> available;
    std::optional<std::size_t> cgroup;
    MemoryHeadroom expected;
  };
  // With 300 mapped, a limit of 1000 leaves 700. So a cgroup room of 900 loses to it, and 400
  // wins.
  const Row rows[] = {
      {std::nullopt, std::nullopt, 400, {400, MemoryBound::kCgroup}},
      {std::nullopt, 2000, 400, {400, MemoryBound::kCgroup}},
      {1000, 2000, 400, {400, MemoryBound::kCgroup}},
      {1000, 500, 900, {500, MemoryBound::kAvailable}},
      {1000, 2000, 900, {700, MemoryBound::kAddressSpace}},
      {1000, 2000, std::nullopt, {700, MemoryBound::kAddressSpace}},  // no limit of a cgroup changes nothing
      {std::nullopt, std::nullopt, std::nullopt, {kUnbounded, MemoryBound::kNone}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(smaller_headroom(row.limit, 300, row.available, row.cgroup), row.expected);
  }
}

}  // namespace
}  // namespace quorl
