// Row sums: the reduction of a node's rows into its semiring's sum, the work of
// AlgebraicCircuit::evaluate_into. A node of one chunk sums its rows in one pass (sum_rows, or
// sum_rows_of_one_lane for one lane); a node of several sums each chunk apart, through a
// ChunkRunner when given, and combines the chunk sums in chunk order (sum_chunks). A node of
// many inputs resolves them in blocks the same way before (resolve_blocks).
//
// The chunked sums live in a unit of their own so that the one-pass path, which every small
// node takes, is compiled as if they did not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "circuit/algebraic.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl::detail {

// sum_rows adds up the products of the rows (each its length, then its positions), each its
// inputs folded into `acc` in row order. Both sums are always inlined: the one-pass path of a
// small node is a few rows, where a call costs as much as the rows.
template <class S>
[[gnu::always_inline]] inline Status sum_rows(std::span<const AlgebraicCircuit::Position> rows,
                                              std::span<const LaneView> resolved, const std::uint8_t* fits,
                                              std::size_t n, double* acc, typename S::Sum& sum) {
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t end = at + 1 + rows[at];
    S::set_one(acc, n);
    for (++at; at < end; ++at) {
      const std::size_t position = rows[at];
      if (position >= resolved.size()) return Error::index_out_of_range(resolved.size(), position);
      if (fits[position] == 0) return S::product_error(n, resolved[position].lanes);
      S::product(acc, n, resolved[position]);
    }
    sum.add(acc);
  }
  return {};
}

// sum_rows_of_one_lane is sum_rows for a node of one lane whose inputs all fit: the product of
// one lane reads lane 0 of each input alone, which `first_lanes` holds in input order.
template <class S>
[[gnu::always_inline]] inline Status sum_rows_of_one_lane(std::span<const AlgebraicCircuit::Position> rows,
                                                          std::span<const double> first_lanes, typename S::Sum& sum) {
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t end = at + 1 + rows[at];
    double acc;
    S::set_one(&acc, 1);
    for (++at; at < end; ++at) {
      const std::size_t position = rows[at];
      if (position >= first_lanes.size()) return Error::index_out_of_range(first_lanes.size(), position);
      S::product(&acc, 1, LaneView{&first_lanes[position], 1});
    }
    if constexpr (requires { sum.add_lane0(acc); }) {
      sum.add_lane0(acc);
    } else {
      sum.add(&acc);
    }
  }
  return {};
}

// resolve_blocks resolves a node's inputs into buffers.resolved, notes in buffers.fits whether
// S's product combines each with `n` lanes and, for a node of one lane, the lane 0 of each that
// fits in buffers.first_lanes: in blocks of AlgebraicCircuit::kInputBlock inputs, through the
// runner when given. Returns whether every input fits; a bad input stops the blocks after it, and
// the first in input order is returned.
template <class S>
Result<bool> resolve_blocks(std::span<const CircuitInput> inputs, const EvaluationInputs& circuit, std::size_t n,
                            EvaluationBuffers<S>& buffers, const ChunkRunner* runner);

// sum_chunks sums the rows of a node of several chunks into `out` (n lanes), its inputs
// resolved into `buffers` and their fit noted (`one_lane` when the node has one lane and every
// input fits, their lane 0 in buffers.first_lanes): each chunk
// (`starts` holds where each after the first begins in `rows`) into a sum of its own, then the
// sums combined in chunk order. A failure stops the chunks after it; the first in row order is
// returned.
template <class S>
Status sum_chunks(std::span<const AlgebraicCircuit::Position> rows, std::span<const AlgebraicCircuit::Position> starts,
                  std::size_t n, bool one_lane, EvaluationBuffers<S>& buffers, Vector& out, const ChunkRunner* runner);

}  // namespace quorl::detail
