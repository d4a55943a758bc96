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
#include <set>
#include <thread>

#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "test_child.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::child_succeeds;
using testing::CircuitBuilder;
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

}  // namespace
}  // namespace quorl
