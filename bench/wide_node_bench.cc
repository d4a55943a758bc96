// One wide node on every worker: smokers(n) compiled is one sum-product node of many rows, so a
// reactive update after one source changes evaluates that one node. Every stress source is
// observed first; then the update after a change of the first source (alternating between two
// values) is timed in task arenas of 1, 2, 4 and 8 threads, taking turns round by round; medians in ms, the process's
// CPU time per update, and the speed-up over one thread. Then the same for a gradient update (ProbGradient, one lane
// per leaf and one for the probability). The load averages before and after are printed, as other work on the machine
// moves the figures.
//
//   wide_node_bench                # smokers8
//   wide_node_bench 7              # smokers7
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "bench_models.h"
#include "bench_timing.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using bench::median;
using bench::print_load;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers[] = {1, 2, 4, 8};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The wall and CPU times of updates, per worker count.
struct Samples {
  std::vector<double> wall[std::size(kWorkers)];
  std::vector<double> cpu[std::size(kWorkers)];
};

// twin_of gives the leaf's twin: the leaf named "-" and its name.
template <class S>
std::uint32_t twin_of(const ReactiveCircuit<S>& circuit, std::uint32_t leaf) {
  for (std::uint32_t twin = 0; twin < circuit.leafs().size(); ++twin) {
    if (circuit.leafs()[twin].name == "-" + circuit.leafs()[leaf].name) return twin;
  }
  std::abort();
}

// set_pair gives a leaf probability p and its twin 1 - p.
template <class S>
void set_pair(ReactiveCircuit<S>& circuit, std::uint32_t leaf, std::uint32_t twin, double p) {
  if (!circuit.apply_leaf_value(leaf, Vector{p}, 1.0) || !circuit.apply_leaf_value(twin, Vector{1.0 - p}, 1.0)) {
    std::abort();
  }
}

template <class S>
void measure(const char* what, int persons, int rounds, int per_round) {
  Result<SharedQuorl<S>> compiled = compile_model<S>(bench::smokers(persons), 1, false);
  if (!compiled) std::abort();
  SharedCircuit<S> shared = (*compiled)->lock()->channel_manager.reactive_circuit;
  auto circuit = shared->lock();
  // Every stress source observed (they start at 0, which makes most rows -inf), at 0.2 to 0.5.
  std::vector<std::uint32_t> sources;
  for (std::uint32_t leaf = 0; leaf < circuit->leafs().size(); ++leaf) {
    if (circuit->leafs()[leaf].name.starts_with("stress(")) sources.push_back(leaf);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    set_pair(*circuit, sources[i], twin_of(*circuit, sources[i]),
             0.2 + 0.3 * static_cast<double>(i) / static_cast<double>(sources.size()));
  }
  Result<TargetValues> first = circuit->update_invalid();
  if (!first || sources.empty()) std::abort();
  const double smokes = first->at("/smokes")[0];

  // The change: the first source, alternating between two values.
  const std::uint32_t leaf = sources.front();
  const std::uint32_t twin = twin_of(*circuit, leaf);
  double p = 0.5;
  auto update = [&] {
    p = p > 0.5 ? 0.3 : 0.7;
    set_pair(*circuit, leaf, twin, p);
    Result<TargetValues> values = circuit->update_invalid();
    if (!values || values->empty()) std::abort();
  };
  Samples samples;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t w = 0; w < std::size(kWorkers); ++w) {
      tbb::task_arena arena(kWorkers[w]);
      arena.execute([&] {
        update();  // the arena's threads join
        for (int i = 0; i < per_round; ++i) {
          const double cpu_start = cpu_seconds();
          const Clock::time_point start = Clock::now();
          update();
          samples.wall[w].push_back(std::chrono::duration<double>(Clock::now() - start).count());
          samples.cpu[w].push_back(cpu_seconds() - cpu_start);
        }
      });
    }
  }

  std::printf("%s, smokers(%d): %zu rows, %zu lanes, P(/smokes) %.6f, %d updates per worker count\n", what, persons,
              circuit->target_node("/smokes")->products().size(), circuit->value_size(), smokes, rounds * per_round);
  std::printf("| workers | update ms (median) | CPU ms per update | speed-up over 1 |\n|---|---|---|---|\n");
  const double one = median(samples.wall[0]);
  for (std::size_t w = 0; w < std::size(kWorkers); ++w) {
    const double wall = median(samples.wall[w]);
    std::printf("| %d | %.2f | %.2f | %.2f |\n", kWorkers[w], wall * 1e3, median(samples.cpu[w]) * 1e3, one / wall);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int persons = argc > 1 ? std::atoi(argv[1]) : 8;
  print_load("before");
  measure<LogProb>("update()", persons, 10, 5);
  measure<ProbGradient>("gradient update", persons, 3, 2);
  print_load("after");
  return 0;
}
