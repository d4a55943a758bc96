// VectorInputs: the inputs of node evaluation held in vectors, for evaluating an AlgebraicCircuit
// on its own, outside a reactive circuit: leaf i's value is leaves[i], and edge e's memory is
// memories[e], absent for a vacant edge.
//
//   VectorInputs inputs;
//   inputs.leaves = {LogProb::from_probability(Vector{0.5}), LogProb::from_probability(Vector{0.25})};
//   Result<Vector> value = node.evaluate<LogProb>(inputs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "circuit/algebraic.h"
#include "common/vector.h"

namespace quorl {

class VectorInputs : public EvaluationInputs {
 public:
  std::vector<Vector> leaves;
  std::vector<std::optional<Vector>> memories;

  std::size_t leaf_count() const override { return leaves.size(); }
  const Vector& leaf_value(std::uint32_t leaf_index) const override { return leaves[leaf_index]; }
  const Vector* edge_memory(std::uint32_t edge_index) const override {
    return edge_index < memories.size() && memories[edge_index] ? &*memories[edge_index] : nullptr;
  }
};

}  // namespace quorl
