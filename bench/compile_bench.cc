// Compiling models end to end: the median of ten compiles after a warm-up, split into parsing,
// solving (the program text and its stable models) and the rest (leaves, receiving threads,
// clauses and the circuit), with the peak resident memory of a process that compiles only that
// model. Without an argument it runs itself once per model and prints the table; with a model's
// name it measures that model and prints its row.
//
//   compile_bench            # every model
//   compile_bench smokers8   # one row
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_models.h"
#include "common/process.h"
#include "language/asp.h"
#include "language/compile.h"
#include "language/concepts.h"
#include "test_models.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;
using bench::fusion;
using bench::smokers;

constexpr int kRepeats = 10;

struct Case {
  std::string name;
  std::string model;
};

// long_body: a source and one probabilistic rule whose body holds it and `literals` facts.
std::string long_body(int literals) {
  std::string facts;
  std::string body = "a";
  for (int k = 0; k < literals; ++k) {
    const std::string fact = "e" + std::to_string(k);
    facts += fact + ". ";
    body += " and " + fact;
  }
  return facts + "a <- source(\"/a\", Probability). t <- P(0.5) if " + body + ". t -> target(\"/t\").";
}

std::vector<Case> cases() {
  return {{"alarm", testing::Burglary::kModel},
          {"smokers4", smokers(4)},
          {"smokers6", smokers(6)},
          {"smokers8", smokers(8)},
          {"fusion2", fusion(2)},
          {"fusion3", fusion(3)},
          {"body8000", long_body(8000)}};
}

// seconds_of times one call of `work`.
double seconds_of(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// median_seconds runs `run` once to warm up, then kRepeats times, and gives the median of the
// times it reports.
double median_seconds(const std::function<double()>& run) {
  run();
  std::vector<double> seconds;
  for (int k = 0; k < kRepeats; ++k) seconds.push_back(run());
  std::sort(seconds.begin(), seconds.end());
  return (seconds[kRepeats / 2 - 1] + seconds[kRepeats / 2]) / 2.0;
}

// The compiled model's stable models (rows of its target) and the inputs of all rows.
struct Shape {
  std::size_t leaves = 0, models = 0, inputs = 0;
};

Shape shape_of(Quorl<LogProb>& runtime) {
  Shape shape;
  auto circuit = runtime.channel_manager.reactive_circuit->lock();
  shape.leaves = circuit->leafs().size();
  const AlgebraicCircuit* node = circuit->target_node(runtime.targets.at(0).topic);
  shape.models = node->products().size();
  for (const AlgebraicCircuit::Row& row : node->products()) shape.inputs += row.size();
  return shape;
}

int measure(const Case& measured) {
  SharedQuorl<LogProb> compiled;
  const double total = median_seconds([&] {
    compiled.reset();  // the previous runtime goes outside the timed call
    Result<SharedQuorl<LogProb>> made = Error{ErrorKind::kRuntime, "not compiled"};
    const double seconds = seconds_of([&] { made = compile_model<LogProb>(measured.model, 1, false); });
    if (!made) panic(made.error().message);
    compiled = std::move(*made);
    return seconds;
  });
  auto runtime = compiled->lock();
  const double parsing = median_seconds([&] {
    return seconds_of([&] {
      if (!parse_statements(measured.model)) panic("parse failed");
    });
  });
  // The driver's solving step on the compiled record: the program and its stable models, read
  // through the same atoms.
  const CauseTemplates templates(runtime->rules);
  const LeafIndex made = canonical_leaf_index(runtime->channel_manager.build_leaf_index());
  const Target& target = runtime->targets.at(0);
  const double solving = median_seconds([&] {
    return seconds_of([&] {
      Result<AspProgram> program = build_asp_program(
          {runtime->rules, runtime->sources, runtime->categorical_sources, target, runtime->writer_targets});
      if (!program) panic(program.error().message);
      if (!solve_asp(*program, false, model_atom_filter(made, templates), RepeatedChoices::kRefused)) {
        panic("solve failed");
      }
    });
  });
  const Shape shape = shape_of(*runtime);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("| %-9s | %7zu | %7zu | %10zu | %10.3f | %10.3f | %10.3f | %10.3f | %8.1f |\n", measured.name.c_str(),
              shape.leaves, shape.models, shape.inputs, total * 1e3, parsing * 1e3, solving * 1e3,
              (total - parsing - solving) * 1e3, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (const Case& c : cases()) {
      if (c.name == argv[1]) return measure(c);
    }
    std::fprintf(stderr, "unknown model %s\n", argv[1]);
    return 2;
  }
  // clang-format off
  std::printf("| model     |  leaves |  models | row inputs | compile ms | parsing ms | solving ms |    rest ms | peak MiB |\n");
  std::printf("|-----------|---------|---------|------------|------------|------------|------------|------------|----------|\n");
  // clang-format on
  std::fflush(stdout);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases()) {
    // One process per model, so that the peak memory is that model's own.
    const std::vector<std::string> arguments{c.name};
    Result<ProgramRun> run = run_program(self, arguments);
    if (!run || !run->succeeded()) {
      std::printf("| %-9s | failed: %s\n", c.name.c_str(),
                  run ? (run->describe_status() + " " + run->standard_error).c_str() : run.error().message.c_str());
      continue;
    }
    std::fputs(run->standard_output.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
