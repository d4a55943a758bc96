#include "circuit/row_sums.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "circuit/semiring.h"

namespace quorl::detail {

namespace {

// FirstFailure keeps the failures of parts of one evaluation (chunks of rows, blocks of inputs)
// that run in any order on any threads, in `errors`, one entry per part, so that the first in
// order is the one returned, as one pass in order would return it.
class FirstFailure {
 public:
  FirstFailure(std::vector<std::optional<Error>>& errors, std::size_t parts)
      : errors_(errors), parts_(parts), first_(parts) {
    errors_.resize(parts);
  }

  // after_failure says that a part before `part` failed already: its work would be dropped.
  bool after_failure(std::size_t part) const { return part > first_.load(std::memory_order_relaxed); }
  void fail(std::size_t part, Error error) {
    errors_[part].emplace(std::move(error));
    std::size_t failed = first_.load(std::memory_order_relaxed);
    while (part < failed && !first_.compare_exchange_weak(failed, part, std::memory_order_relaxed)) {
    }
  }
  // take gives the first failure, if any part failed, and resets every entry.
  std::optional<Error> take() {
    const std::size_t failed = first_.load(std::memory_order_relaxed);
    if (failed >= parts_) return std::nullopt;
    std::optional<Error> error = std::move(errors_[failed]);
    for (std::optional<Error>& later : errors_) later.reset();
    return error;
  }

 private:
  std::vector<std::optional<Error>>& errors_;
  std::size_t parts_;
  std::atomic<std::size_t> first_;
};

// run_parts calls work(part) for every part below `parts`, through the runner when given, else
// in order on this thread.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work, const ChunkRunner* runner) {
  if (runner != nullptr) {
    runner->run(parts, work);
  } else {
    for (std::size_t part = 0; part < parts; ++part) work(part);
  }
}

}  // namespace

template <class S>
Result<bool> resolve_blocks(std::span<const CircuitInput> inputs, const EvaluationInputs& circuit, std::size_t n,
                            EvaluationBuffers<S>& buffers, const ChunkRunner* runner) {
  constexpr std::size_t kBlock = AlgebraicCircuit::kInputBlock;
  const std::size_t count = inputs.size();
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  buffers.resolved.resize(count);
  buffers.fits.resize(count);
  if (n == 1) buffers.first_lanes.resize(count);
  FirstFailure failure(buffers.chunk_errors, blocks);
  std::atomic<bool> misfit{false};
  const auto resolve = [&](std::size_t b) {
    if (failure.after_failure(b)) return;
    const std::size_t begin = b * kBlock;
    const std::size_t size = std::min(kBlock, count - begin);
    const std::span<LaneView> resolved = std::span<LaneView>(buffers.resolved).subspan(begin, size);
    if (Status status = circuit.resolve(inputs.subspan(begin, size), resolved); !status) {
      failure.fail(b, std::move(status).error());
      return;
    }
    bool all_fit = true;
    for (std::size_t i = 0; i < size; ++i) {
      const bool fits = S::product_fits(n, resolved[i].lanes);
      buffers.fits[begin + i] = fits ? 1 : 0;
      all_fit = all_fit && fits;
      // Lane 0 of every input that fits: read only when all do.
      if (n == 1 && fits) buffers.first_lanes[begin + i] = resolved[i].data[0];
    }
    if (!all_fit) misfit.store(true, std::memory_order_relaxed);
  };
  run_parts(blocks, std::cref(resolve), runner);
  if (std::optional<Error> error = failure.take()) return *std::move(error);
  return !misfit.load(std::memory_order_relaxed);
}

template <class S>
Status sum_chunks(std::span<const AlgebraicCircuit::Position> rows, std::span<const AlgebraicCircuit::Position> starts,
                  std::size_t n, bool one_lane, EvaluationBuffers<S>& buffers, Vector& out, const ChunkRunner* runner) {
  const std::size_t chunks = starts.size() + 1;
  buffers.chunk_sums.resize(chunks);
  FirstFailure failure(buffers.chunk_errors, chunks);
  const auto reduce = [&](std::size_t c) {
    if (failure.after_failure(c)) return;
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
    if (!status) failure.fail(c, std::move(status).error());
  };
  run_parts(chunks, std::cref(reduce), runner);
  if (std::optional<Error> error = failure.take()) return *std::move(error);
  typename S::Sum& total = *buffers.chunk_sums.front();
  for (std::size_t c = 1; c < chunks; ++c) total.merge(*buffers.chunk_sums[c]);
  if (out.size() != n) out = Vector::uninitialized(n);
  total.finish_into(out.mutable_data());
  return {};
}

#define QUORL_INSTANTIATE_SUM_CHUNKS(S)                                                                                \
  template Result<bool> resolve_blocks<S>(std::span<const CircuitInput>, const EvaluationInputs&, std::size_t,         \
                                          EvaluationBuffers<S>&, const ChunkRunner*);                                  \
  template Status sum_chunks<S>(std::span<const AlgebraicCircuit::Position>,                                           \
                                std::span<const AlgebraicCircuit::Position>, std::size_t, bool, EvaluationBuffers<S>&, \
                                Vector&, const ChunkRunner*);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_SUM_CHUNKS)

}  // namespace quorl::detail
