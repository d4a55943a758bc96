// PositionIndex: where each input of a wide node stands in its input list, found in constant
// expected time whatever the node's width.
//
// A node of up to kSearchedInputs inputs searches its few inputs, which costs about what a
// lookup in a table does. A wider one builds, at its first lookup, an open-addressing table of
// positions (linear probing, at most half full), each slot a position whose input is the key,
// hashed by a multiplier drawn from the process's random key; inputs appended after it join the
// table, and a renumbering of the inputs drops it until the next lookup. So a lookup costs
// constant expected time, the building spread over the inputs it indexes, and a node that is
// never searched, such as the root an adaptation builds, holds no table. The node tells the index
// of every change of its inputs: an input appended, an input replaced in place, or the list
// renumbered.
//
// A lookup may build the table, so a node is looked up by one thread at a time, as the edits of
// a circuit do under its lock (evaluation never looks an input up).
//
//   PositionIndex index;
//   inputs.push_back(CircuitInput::leaf(7));
//   index.appended(inputs);
//   std::optional<std::size_t> at = index.find(inputs, CircuitInput::leaf(7));   // inputs.size() - 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorl {

struct CircuitInput;

class PositionIndex {
 public:
  // Nodes of up to this many inputs search them.
  static constexpr std::size_t kSearchedInputs = 32;

  PositionIndex() = default;
  // A copy holds no table: it builds one at its own first lookup.
  PositionIndex(const PositionIndex&) noexcept {}
  PositionIndex(PositionIndex&&) noexcept = default;
  PositionIndex& operator=(const PositionIndex& other) noexcept {
    if (this != &other) slots_.reset();
    return *this;
  }
  PositionIndex& operator=(PositionIndex&&) noexcept = default;

  // find gives the position of `input` in `inputs`, the list the index was told of, building
  // the table of a wide node that has none.
  std::optional<std::size_t> find(std::span<const CircuitInput> inputs, const CircuitInput& input) const;
  // appended: the list gained one input at its end.
  void appended(std::span<const CircuitInput> inputs);
  // replaced: the input at `position` was `before` and is now inputs[position], which the list
  // does not hold elsewhere.
  void replaced(std::span<const CircuitInput> inputs, std::size_t position, const CircuitInput& before);
  // renumbered: the list changed otherwise (inputs removed, reordered or replaced as a whole).
  void renumbered() noexcept { slots_.reset(); }

  // indexed says whether the table is built.
  bool indexed() const { return slots_ != nullptr; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  // build makes the table of all of `inputs`.
  void build(std::span<const CircuitInput> inputs) const;
  // home is the first slot to probe for `input` in a table of `slot_count` slots.
  static std::size_t home(const CircuitInput& input, std::size_t slot_count);
  // insert puts `position` (whose input is not in the table) into its first free slot.
  void insert(std::span<const CircuitInput> inputs, std::uint32_t position) const;

  // The table of a wide node once looked up: per slot a position, or kEmpty; a power of two of
  // slots. A lookup builds it, so it is the one member that a const node changes.
  mutable std::unique_ptr<std::vector<std::uint32_t>> slots_;
};

}  // namespace quorl
