#include "circuit/row_sums.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "circuit/semiring.h"

namespace quorl::detail {

template <class S>
Status sum_chunks(std::span<const AlgebraicCircuit::Position> rows, std::span<const AlgebraicCircuit::Position> starts,
                  std::size_t n, bool one_lane, EvaluationBuffers<S>& buffers, Vector& out, const ChunkRunner* runner) {
  const std::size_t chunks = starts.size() + 1;
  buffers.chunk_sums.resize(chunks);
  buffers.chunk_errors.resize(chunks);
  std::atomic<std::size_t> first_failed{chunks};
  const auto reduce = [&](std::size_t c) {
    if (c > first_failed.load(std::memory_order_relaxed)) return;
    const std::size_t begin = c == 0 ? 0 : starts[c - 1];
    const std::size_t end = c + 1 < chunks ? starts[c] : rows.size();
    const std::span<const AlgebraicCircuit::Position> part = rows.subspan(begin, end - begin);
    // A chunk's sum is made by the thread that writes it row after row, rather than kept in the
    // buffers, so that no two threads write to one cache line.
    std::optional<typename S::Sum>& sum = buffers.chunk_sums[c];
    sum.emplace(n);
    Status status;
    if (one_lane) {
      status = sum_rows_of_one_lane<S>(part, buffers.first_lanes, *sum);
    } else {
      // The row accumulator of a node of up to kStackLanes lanes is on the task's stack rather
      // than a heap block per chunk: no allocation, and a heap block per chunk made the sums of
      // many lanes (gradients) up to 40% slower on one thread than the one pass, which the
      // stack does not.
      constexpr std::size_t kStackLanes = 512;
      alignas(64) std::array<double, kStackLanes> near;
      std::vector<double> far(n > kStackLanes ? n : 0);
      double* row = n > kStackLanes ? far.data() : near.data();
      status = sum_rows<S>(part, buffers.resolved, buffers.fits.data(), n, row, *sum);
    }
    if (status) return;
    buffers.chunk_errors[c].emplace(std::move(status).error());
    std::size_t failed = first_failed.load(std::memory_order_relaxed);
    while (c < failed && !first_failed.compare_exchange_weak(failed, c, std::memory_order_relaxed)) {
    }
  };
  if (runner != nullptr) {
    runner->run(chunks, std::cref(reduce));
  } else {
    for (std::size_t c = 0; c < chunks; ++c) reduce(c);
  }

  if (const std::size_t failed = first_failed.load(std::memory_order_relaxed); failed < chunks) {
    Error error = *std::move(buffers.chunk_errors[failed]);
    for (std::optional<Error>& later : buffers.chunk_errors) later.reset();
    return error;
  }
  typename S::Sum& total = *buffers.chunk_sums.front();
  for (std::size_t c = 1; c < chunks; ++c) total.merge(*buffers.chunk_sums[c]);
  if (out.size() != n) out = Vector::uninitialized(n);
  total.finish_into(out.mutable_data());
  return {};
}

#define QUORL_INSTANTIATE_SUM_CHUNKS(S)                                                                                \
  template Status sum_chunks<S>(std::span<const AlgebraicCircuit::Position>,                                           \
                                std::span<const AlgebraicCircuit::Position>, std::size_t, bool, EvaluationBuffers<S>&, \
                                Vector&, const ChunkRunner*);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_SUM_CHUNKS)

}  // namespace quorl::detail
