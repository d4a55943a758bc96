// Node evaluation against a plain loop over the same data.
//
// One flat node: 2^12 rows, each the product of 12 leaf inputs (all assignments of 12 atoms, a
// leaf and its negated twin per atom), at 1, 8 and 64 lanes in each semiring. The plain loops
// compute the same sums of products with the same per-lane rules on flat arrays, and stand for
// what this machine can do. "ns_per_row_input_lane" is the time per product step of one lane, in
// nanoseconds (Google Benchmark prints the inverted rate with an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/semiring.h"
#include "circuit/vector_inputs.h"

namespace {

using namespace quorl;

constexpr std::size_t kAtoms = 12;
constexpr std::size_t kRows = std::size_t{1} << kAtoms;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The same model in both forms: leaf values in S's form, and the rows as leaf numbers.
template <class S>
struct Fixture {
  std::size_t lanes;
  VectorInputs inputs;
  AlgebraicCircuit node;
  std::vector<double> flat_values;       // leaf-major, `lanes` per leaf
  std::vector<std::uint32_t> flat_rows;  // kAtoms leaf numbers per row

  explicit Fixture(std::size_t lane_count) : lanes(lane_count), node(lane_count) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.05, 0.95);
    for (std::uint32_t atom = 0; atom < kAtoms; ++atom) {
      std::vector<double> p(lanes);
      for (double& lane : p) lane = unit(random);
      const Vector probability{std::span<const double>(p)};
      if constexpr (S::tag == SemiringTag::kProbGradient) {
        inputs.leaves.push_back(S::leaf_value(probability, 2 * atom, lanes));
        inputs.leaves.push_back(S::leaf_value(S::complement(probability), 2 * atom + 1, lanes));
      } else {
        inputs.leaves.push_back(S::from_probability(probability));
        inputs.leaves.push_back(S::complement(probability));
      }
    }
    for (const Vector& v : inputs.leaves) {
      for (std::size_t k = 0; k < lanes; ++k) flat_values.push_back(v[k]);
    }
    for (std::size_t bits = 0; bits < kRows; ++bits) {
      std::vector<std::uint32_t> row;
      for (std::uint32_t atom = 0; atom < kAtoms; ++atom) {
        row.push_back(2 * atom + static_cast<std::uint32_t>((bits >> atom) & 1));
      }
      node.add_product(node.map_leaf_product(row));
    }
    // The plain loops multiply in the node's row order, so that both round alike.
    for (const auto& row : node.products()) {
      for (std::size_t position : row) flat_rows.push_back(node.inputs()[position].index);
    }
  }
};

// Plain loops: one per semiring, written directly on the flat arrays.
std::vector<double> plain_log_prob(const Fixture<LogProb>& f) {
  const std::size_t n = f.lanes;
  std::vector<double> m(n, kNegInf), s(n, 0.0), acc(n);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t j = 0; j < kAtoms; ++j) {
      const double* v = &f.flat_values[f.flat_rows[r * kAtoms + j] * n];
      for (std::size_t k = 0; k < n; ++k) acc[k] += v[k];
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double old = m[k];
      const double top = (std::isnan(old) || acc[k] > old) ? acc[k] : old;
      const double c = old <= kNegInf ? 0.0 : (top == old && std::isfinite(old)) ? 1.0 : std::exp(old - top);
      m[k] = top;
      s[k] *= c;
      if (top != kNegInf && !std::isnan(top)) s[k] += std::exp(acc[k] - top);
    }
  }
  for (std::size_t k = 0; k < n; ++k) m[k] += std::log(s[k]);
  return m;
}

template <class Product, class Sum>
std::vector<double> plain_lanewise(const std::vector<double>& values, const std::vector<std::uint32_t>& rows,
                                   std::size_t n, double zero, double one, Product product, Sum sum) {
  std::vector<double> result(n, zero), acc(n);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::fill(acc.begin(), acc.end(), one);
    for (std::size_t j = 0; j < kAtoms; ++j) {
      const double* v = &values[rows[r * kAtoms + j] * n];
      for (std::size_t k = 0; k < n; ++k) acc[k] = product(acc[k], v[k]);
    }
    for (std::size_t k = 0; k < n; ++k) result[k] = sum(result[k], acc[k]);
  }
  return result;
}

double max_rule(double held, double v) { return (std::isnan(held) || v > held) ? v : held; }

std::vector<double> plain_prob_gradient(const Fixture<ProbGradient>& f) {
  const std::size_t n = f.lanes;
  std::vector<double> result(n, 0.0), acc(n);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0);
    acc[0] = 1.0;
    for (std::size_t j = 0; j < kAtoms; ++j) {
      const double* v = &f.flat_values[f.flat_rows[r * kAtoms + j] * n];
      const double a0 = acc[0], b0 = v[0];
      for (std::size_t k = 1; k < n; ++k) acc[k] = acc[k] * b0 + v[k] * a0;
      acc[0] = a0 * b0;
    }
    for (std::size_t k = 0; k < n; ++k) result[k] += acc[k];
  }
  return result;
}

template <class S>
std::vector<double> plain(const Fixture<S>& f) {
  if constexpr (S::tag == SemiringTag::kLogProb) {
    return plain_log_prob(f);
  } else if constexpr (S::tag == SemiringTag::kMaxProduct) {
    return plain_lanewise(
        f.flat_values, f.flat_rows, f.lanes, kNegInf, 0.0, [](double a, double b) { return a + b; }, max_rule);
  } else if constexpr (S::tag == SemiringTag::kFuzzy) {
    return plain_lanewise(
        f.flat_values, f.flat_rows, f.lanes, 0.0, 1.0,
        [](double a, double b) { return (std::isnan(a) || b < a) ? b : a; }, max_rule);
  } else if constexpr (S::tag == SemiringTag::kBoolean) {
    return plain_lanewise(
        f.flat_values, f.flat_rows, f.lanes, 0.0, 1.0, [](double a, double b) { return b * a; }, max_rule);
  } else {
    return plain_prob_gradient(f);
  }
}

void report(benchmark::State& state, std::size_t lanes) {
  state.counters["ns_per_row_input_lane"] =
      benchmark::Counter(static_cast<double>(kRows * kAtoms * lanes) * static_cast<double>(state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class S>
void BM_Evaluate(benchmark::State& state) {
  const Fixture<S> f(static_cast<std::size_t>(state.range(0)));
  // The two must agree before their speeds are compared.
  Result<Vector> check = f.node.template evaluate<S>(f.inputs);
  const std::vector<double> expected = plain(f);
  for (std::size_t k = 0; k < f.lanes; ++k) {
    if (!check || !((*check)[k] == expected[k] || (std::isnan((*check)[k]) && std::isnan(expected[k])))) {
      state.SkipWithError("evaluate and the plain loop disagree");
      return;
    }
  }
  for (auto _ : state) {
    Result<Vector> value = f.node.template evaluate<S>(f.inputs);
    benchmark::DoNotOptimize(value);
  }
  report(state, f.lanes);
}

template <class S>
void BM_PlainLoop(benchmark::State& state) {
  const Fixture<S> f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<double> value = plain(f);
    benchmark::DoNotOptimize(value);
  }
  report(state, f.lanes);
}

#define QUORL_BENCH_PAIR(S)                                                          \
  BENCHMARK(BM_Evaluate<S>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond); \
  BENCHMARK(BM_PlainLoop<S>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond)

QUORL_BENCH_PAIR(LogProb);
QUORL_BENCH_PAIR(MaxProduct);
QUORL_BENCH_PAIR(Fuzzy);
QUORL_BENCH_PAIR(Boolean);
// A ProbGradient value is one probability with a gradient lane per leaf: 2 * 12 + 1 lanes.
BENCHMARK(BM_Evaluate<ProbGradient>)->Arg(2 * kAtoms + 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoop<ProbGradient>)->Arg(2 * kAtoms + 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
