#include "circuit/position_index.h"

#include <algorithm>
#include <bit>

#include "circuit/algebraic.h"
#include "common/error.h"
#include "common/hash.h"

namespace quorl {

namespace {

// The 32 bits of an input: its index, and the top bit for an edge memory.
std::uint32_t key_of(const CircuitInput& input) {
  return static_cast<std::uint32_t>(input.index) | (static_cast<std::uint32_t>(input.memory_bit) << 31);
}

// The odd multiplier of the hash, drawn once per process from its random key: multiplying by a
// random odd number and keeping the top bits spreads any set of keys (leaf indices in a row, say)
// over the slots, and cannot be steered from outside.
std::uint64_t multiplier() {
  static const std::uint64_t drawn = [] {
    constexpr char kPurpose[] = "input positions";
    return seeded_hash(kPurpose, sizeof kPurpose) | 1u;
  }();
  return drawn;
}

}  // namespace

std::size_t PositionIndex::home(const CircuitInput& input, std::size_t slot_count) {
  const std::uint64_t mixed = std::uint64_t{key_of(input)} * multiplier();
  return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(slot_count)));
}

std::optional<std::size_t> PositionIndex::find(std::span<const CircuitInput> inputs, const CircuitInput& input) const {
  if (!slots_ && inputs.size() > kSearchedInputs) build(inputs);
  if (!slots_) {
    const auto found = std::find(inputs.begin(), inputs.end(), input);
    if (found == inputs.end()) return std::nullopt;
    return static_cast<std::size_t>(found - inputs.begin());
  }
  const std::vector<std::uint32_t>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = home(input, slots.size());; slot = (slot + 1) & mask) {
    const std::uint32_t position = slots[slot];
    if (position == kEmpty) return std::nullopt;
    if (inputs[position] == input) return position;
  }
}

void PositionIndex::build(std::span<const CircuitInput> inputs) const {
  // At most half full: a miss probes two slots on average.
  const std::size_t slot_count = std::max<std::size_t>(64, std::bit_ceil(2 * inputs.size()));
  slots_ = std::make_unique<std::vector<std::uint32_t>>(slot_count, kEmpty);
  for (std::size_t position = 0; position < inputs.size(); ++position) {
    insert(inputs, static_cast<std::uint32_t>(position));
  }
}

void PositionIndex::insert(std::span<const CircuitInput> inputs, std::uint32_t position) const {
  std::vector<std::uint32_t>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = home(inputs[position], slots.size());
  while (slots[slot] != kEmpty) slot = (slot + 1) & mask;
  slots[slot] = position;
}

void PositionIndex::appended(std::span<const CircuitInput> inputs) {
  if (!slots_) return;
  if (2 * inputs.size() > slots_->size()) {
    build(inputs);
    return;
  }
  insert(inputs, static_cast<std::uint32_t>(inputs.size() - 1));
}

void PositionIndex::replaced(std::span<const CircuitInput> inputs, std::size_t position, const CircuitInput& before) {
  if (!slots_) return;
  // The slot of the position, found under its old key, is emptied; the entries after it in its
  // run move back so that no probe stops short of them (deletion by backward shift).
  std::vector<std::uint32_t>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t hole = home(before, slots.size());
  while (slots[hole] != position) {
    if (slots[hole] == kEmpty) panic("PositionIndex: an input missing from the index");
    hole = (hole + 1) & mask;
  }
  for (std::size_t next = (hole + 1) & mask; slots[next] != kEmpty; next = (next + 1) & mask) {
    // An entry may fill the hole unless its home lies cyclically after the hole, up to itself.
    const std::size_t at = home(inputs[slots[next]], slots.size());
    const bool stays = hole <= next ? (hole < at && at <= next) : (hole < at || at <= next);
    if (stays) continue;
    slots[hole] = slots[next];
    hole = next;
  }
  slots[hole] = kEmpty;
  insert(inputs, static_cast<std::uint32_t>(position));
}

}  // namespace quorl
