#include "circuit/target_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::LanesNear;

// A result handed to another thread is read there after the lock that made it is released, then
// dropped; the next update writes the same buffer again. The reader takes no lock and the waits
// are relaxed, so only the count of the buffer's references orders the reading before the
// rewriting: ThreadSanitizer sees a race when that count is read relaxed.
TEST(TargetValuesTest, AResultReadOnAnotherThreadAfterTheLockIsRewrittenOnlyOnceDropped) {
  constexpr std::size_t kUpdates = 300;
  ReactiveCircuit<LogProb> circuit(4);
  CircuitBuilder build(circuit);
  const std::uint32_t x = build.add_leaf(Vector::filled(4, 0.5));
  ASSERT_TRUE(circuit.add_products({{x}}, "/x").ok());

  std::mutex lock;  // the circuit lock, which the reader never takes
  // Each result in a slot of its own, published with release; the reader counts what it dropped.
  std::vector<std::optional<TargetValues>> handed(kUpdates);
  std::atomic<std::size_t> published{0}, dropped{0}, wrong{0};
  std::atomic<bool> stop{false};
  const auto expected = [](std::size_t i) { return i % 2 == 0 ? 0.2 : 0.6; };
  std::thread reader([&] {
    for (std::size_t i = 0; i < kUpdates; ++i) {
      testing::eventually([&] { return published.load(std::memory_order_acquire) > i || stop.load(); });
      if (published.load(std::memory_order_acquire) <= i) return;
      if (!LanesNear(handed[i]->at("/x"), std::vector<double>(4, expected(i)), 1e-12)) {
        wrong.fetch_add(1, std::memory_order_relaxed);
      }
      handed[i].reset();
      dropped.store(i + 1, std::memory_order_relaxed);
    }
  });

  std::size_t made = 0;
  for (; made < kUpdates; ++made) {
    if (!testing::eventually([&] { return dropped.load(std::memory_order_relaxed) == made; })) break;
    const std::lock_guard<std::mutex> hold(lock);
    if (!circuit.apply_leaf_value(x, Vector::filled(4, expected(made)), 1.0 + static_cast<double>(made)).ok()) break;
    Result<TargetValues> values = circuit.update_invalid();
    if (!values.ok()) break;
    handed[made].emplace(*std::move(values));
    published.store(made + 1, std::memory_order_release);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(made, kUpdates);
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
}  // namespace quorl
