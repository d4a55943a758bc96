#include "circuit/target_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::LanesNear;

// A result handed to another thread is read there after the lock that made it is released, then
// dropped; the next update writes the same buffer again. Only the count of the buffer's
// references orders that reading before the rewriting (the waits below are relaxed, so they
// order nothing): ThreadSanitizer sees a race when the count is read relaxed.
TEST(TargetValuesTest, AResultReadOnAnotherThreadAfterTheLockIsRewrittenOnlyOnceDropped) {
  constexpr std::size_t kUpdates = 300;
  ReactiveCircuit<LogProb> circuit(4);
  CircuitBuilder build(circuit);
  const std::uint32_t x = build.add_leaf(Vector::filled(4, 0.5));
  ASSERT_TRUE(circuit.add_products({{x}}, "/x").ok());

  std::mutex lock;  // the circuit lock and the hand-over's
  std::deque<std::pair<TargetValues, double>> handed;
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> wrong{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (std::size_t i = 0; i < kUpdates; ++i) {
      std::optional<std::pair<TargetValues, double>> taken;
      testing::eventually([&] {
        const std::lock_guard<std::mutex> hold(lock);
        if (handed.empty()) return stop.load();
        taken.emplace(std::move(handed.front()));
        handed.pop_front();
        return true;
      });
      if (!taken) break;
      if (!LanesNear(taken->first.at("/x"), std::vector<double>(4, taken->second), 1e-12)) {
        wrong.fetch_add(1, std::memory_order_relaxed);
      }
      taken.reset();
      dropped.store(i + 1, std::memory_order_relaxed);
    }
  });

  std::size_t handed_over = 0;
  for (; handed_over < kUpdates; ++handed_over) {
    if (!testing::eventually([&] { return dropped.load(std::memory_order_relaxed) == handed_over; })) break;
    const double p = handed_over % 2 == 0 ? 0.2 : 0.6;
    const std::lock_guard<std::mutex> hold(lock);
    if (!circuit.apply_leaf_value(x, Vector::filled(4, p), 1.0 + static_cast<double>(handed_over)).ok()) break;
    Result<TargetValues> values = circuit.update_invalid();
    if (!values.ok()) break;
    handed.emplace_back(*std::move(values), p);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(handed_over, kUpdates);
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
}  // namespace quorl
