#include "common/worker_pool.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "test_child.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::child_succeeds;
using testing::CircuitBuilder;
using testing::LanesEqual;
using testing::LanesNear;

// wide_update updates a circuit of one node of three chunks of rows and more, each the product of
// leaves 0.5 and 1e-4 (so the value is their count times 5e-5), and tells whether it got that.
bool wide_update() {
  constexpr std::size_t kRows = 3 * AlgebraicCircuit::kChunkRows + 5;
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder build(circuit);
  const std::uint32_t x = build.add_leaf(Vector{0.5});
  const std::uint32_t y = build.add_leaf(Vector{1e-4});
  if (!circuit.add_products(SumProduct(kRows, {x, y}), "/wide").ok()) return false;
  Result<TargetValues> values = circuit.update_invalid();
  return values.ok() && LanesNear(values->at("/wide"), {static_cast<double>(kRows) * 5e-5}, 1e-12);
}

// pool_reaches_two_threads runs tasks on the pool, each waiting (bounded) until two threads have
// taken one, and tells whether two did.
bool pool_reaches_two_threads() {
  std::mutex lock;
  std::set<std::thread::id> seen;
  tbb::parallel_for(tbb::blocked_range<int>(0, 64, 1), [&](const tbb::blocked_range<int>&) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
    }
    testing::eventually([&] {
      const std::lock_guard<std::mutex> hold(lock);
      return seen.size() >= 2;
    });
  });
  return seen.size() >= 2;
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer cannot start threads in a child of a threaded process
TEST(PoolSectionTest, AForkWaitsForOpenSectionsAndItsChildStartsAPoolOfItsOwn) {
  {
    const PoolSection section;
    ASSERT_TRUE(section.entered());
    ASSERT_TRUE(wide_update());  // the pool's workers start
  }
  // A thread holds a section for a while without using the pool: the fork waits for it.
  std::atomic<bool> opened{false}, closed{false};
  std::thread holder([&] {
    const PoolSection section;
    opened.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed.store(true);
  });
  ASSERT_TRUE(testing::eventually([&] { return opened.load(); }));
  EXPECT_TRUE(child_succeeds([] {
    const PoolSection section;
    return section.entered() && wide_update() && (tbb::info::default_concurrency() < 2 || pool_reaches_two_threads());
  }));
  EXPECT_TRUE(closed.load());
  holder.join();
  const PoolSection section;
  EXPECT_TRUE(section.entered());
  EXPECT_TRUE(wide_update());
}
#endif

TEST(PoolSectionTest, AChildForkedWhileAnotherThreadHoldsThePoolWorksWithoutItAsDoItsChildren) {
  // Another thread has used the pool and lives on: its workers cannot be joined at the fork.
  std::atomic<bool> used{false}, release{false};
  std::thread user([&] {
    ASSERT_TRUE(wide_update());
    used.store(true);
    testing::eventually([&] { return release.load(); });
  });
  ASSERT_TRUE(testing::eventually([&] { return used.load(); }));
  // The pool's workers may still be giving back their tasks' memory: glibc's fork takes its own
  // allocator's locks, but the sanitizers' allocators are not fork-safe, and a child could
  // inherit one of their locks held.
  ASSERT_TRUE(testing::eventually([] { return testing::others_asleep(); }));
  EXPECT_TRUE(child_succeeds([] {
    const bool refused = !PoolSection().entered();
    return refused && wide_update() && testing::thread_count() == 1 &&
           child_succeeds([] { return !PoolSection().entered() && wide_update(); });
  }));
  release.store(true);
  user.join();
  EXPECT_TRUE(PoolSection().entered());
  EXPECT_TRUE(wide_update());
}

// --- Workers under an address-space limit, and a pool that fails ---------------------------

TEST(PoolSectionTest, ThePoolRunsTheWorkersItHasAndThoseTheAddressSpaceLeftHolds) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Row {
    std::optional<std::size_t> room;
    unsigned started;
    unsigned wanted;
    unsigned expected;
  };
  const Row rows[] = {
      {std::nullopt, 0, 8, 8},                                // no limit: every thread
      {std::nullopt, 3, 1, 1},                                // a machine of one processor
      {0, 0, 8, 1},                                           // no room: the caller alone
      {kPoolRoomKept, 0, 8, 1},                               // the margin alone
      {kPoolRoomKept + kPoolWorkerRoom - 1, 0, 8, 1},         // not quite one worker
      {kPoolRoomKept + kPoolWorkerRoom, 0, 8, 2},             // one
      {kPoolRoomKept + 3 * kPoolWorkerRoom + kMiB, 0, 8, 4},  // three
      {kPoolRoomKept + 3 * kPoolWorkerRoom, 2, 8, 6},         // the two there are, and three more
      {0, 5, 8, 6},                                           // no room: the five there are
      {0, 9, 8, 8},                                           // never more than wanted
      {std::size_t{1} << 40, 0, 8, 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pool_threads_affordable(row.room, row.started, row.wanted), row.expected)
        << (row.room ? *row.room : 0) << " " << row.started << " " << row.wanted;
  }
}

// The layer of `children` nodes of 64 lanes, child c reading a leaf of (c + 1) / 100, each read
// by two targets, so that its value goes to the memories of two edges; each target sums the
// memories, (1 + ... + children) / 100 in every lane.
struct SharedChildren {
  static constexpr std::size_t kLanes = 64;
  static constexpr std::uint32_t kChildren = 8;

  SharedChildren() : circuit(kLanes), build(circuit) {
    const std::uint32_t first = build.add_node(), second = build.add_node();
    for (std::uint32_t c = 0; c < kChildren; ++c) {
      const std::uint32_t leaf = build.add_leaf(Vector::filled(kLanes, (c + 1) / 100.0));
      const std::uint32_t child = build.add_node();
      build.add_row(child, {CircuitInput::leaf(leaf)});
      for (std::uint32_t parent : {first, second}) {
        build.add_row(parent, {CircuitInput::memory(build.add_edge(parent, child))});
      }
    }
    build.set_target("/first", first);
    build.set_target("/second", second);
  }

  // update_gives updates every node and tells whether both targets hold the sum of the leaves.
  bool update_gives(double sum) {
    circuit.invalidate_all();
    Result<TargetValues> values = circuit.update_invalid();
    return values.ok() && values->size() == 2 &&
           LanesNear(values->at("/first"), std::vector<double>(kLanes, sum), 1e-12) &&
           LanesNear(values->at("/second"), std::vector<double>(kLanes, sum), 1e-12);
  }

  ReactiveCircuit<LogProb> circuit;
  CircuitBuilder<LogProb> build;
};

TEST(PoolSectionTest, AFailingPoolLeavesTheUpdateToTheCallerAndIsUsedNoMore) {
  // The first call into the pool fails: the evaluation of a node of many rows, or of a layer of
  // nodes; in the second case the layer's nodes have gone to the pool, and the call that writes
  // the memories they share fails. Each update gives the right value, and so do later ones,
  // without the pool.
  EXPECT_TRUE(child_succeeds([] {
    const bool usable = PoolSection().entered();
    fail_pool_call_for_testing(0);
    return usable && wide_update() && !PoolSection().entered() && wide_update();
  }));
  EXPECT_TRUE(child_succeeds([] {
    const bool usable = PoolSection().entered();
    fail_pool_call_for_testing(0);
    SharedChildren layer;
    return usable && layer.update_gives(0.36) && !PoolSection().entered() && layer.update_gives(0.36);
  }));
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer cannot start threads in a child of a threaded process
  EXPECT_TRUE(child_succeeds([] {
    const bool usable = PoolSection().entered();
    fail_pool_call_for_testing(1);
    SharedChildren layer;
    const bool updated = layer.update_gives(0.36);
    layer.build.set_leaf_value(0, Vector::filled(SharedChildren::kLanes, 0.11));
    return usable && updated && !PoolSection().entered() && layer.update_gives(0.46);
  }));
#endif
  EXPECT_TRUE(PoolSection().entered());  // the parent's pool is its own
}

TEST(PoolSectionTest, APoolThatFailsInsideALayerThatFailsLeavesEveryMemoryAsItWas) {
  // A layer on the pool: 400 nodes under one parent each, one of them reading a leaf of three
  // lanes in a circuit of two, and last a node of many rows whose chunks go to the pool, which
  // fails there. The nodes the pool evaluated before are not evaluated again: had they been,
  // their memories would keep the new value when the layer gives way.
  EXPECT_TRUE(child_succeeds([] {
    constexpr std::size_t kChildren = 400;
    ReactiveCircuit<Fuzzy> circuit(2);
    CircuitBuilder build(circuit);
    const std::uint32_t wide = build.add_leaf(Vector{0.5, 0.5}), misfit = build.add_leaf(Vector{0.5, 0.5, 0.5});
    std::vector<std::uint32_t> edges;
    for (std::size_t k = 0; k <= kChildren; ++k) {
      const std::uint32_t child = build.add_node(), parent = build.add_node();
      edges.push_back(build.add_edge(parent, child));
      const std::size_t rows = k == kChildren ? 3 * AlgebraicCircuit::kChunkRows + 5 : 1;
      for (std::size_t r = 0; r < rows; ++r) build.add_row(child, {CircuitInput::leaf(k == 123 ? misfit : wide)});
      build.add_row(parent, {CircuitInput::memory(edges.back())});
    }
    circuit.rebuild_dependents();
    circuit.invalidate_all();
    const bool usable = PoolSection().entered();
    fail_pool_call_for_testing(1);
    const bool failed = !circuit.update_invalid().ok();
    bool kept = true;
    for (std::uint32_t edge : edges) kept = kept && LanesEqual(*circuit.structure().edge(edge), {0.0, 0.0});
    return usable && failed && kept && !PoolSection().entered();
  }));
}

}  // namespace
}  // namespace quorl
