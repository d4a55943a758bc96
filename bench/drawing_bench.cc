// Drawing adapted circuits with Graphviz: smokers(5), smokers(6) and a noisy-or of 7 sources
// compiled, adapted to one fast source (the first leaf pair at 20 changes per second, the other
// leaves at 0.2) and drawn right away, before any update: the longest quoted string of the DOT
// text against what Graphviz reads (16,381 bytes) and what drawings write as it is
// (kLongestLabel), the memories that have no value yet, and the time of to_svg's and
// to_combined_svg's work (write_svg, write_combined_svg) with the real dot and gvpack. The
// pictures are left in the directory given, else in a temporary one.
//
//   drawing_bench                 # into a new directory under /tmp
//   drawing_bench build/drawings  # into that directory
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_adapt.h"
#include "bench_models.h"
#include "circuit/drawing.h"
#include "circuit/node_dot.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using bench::adapt_quietly;
using bench::Clock;
using bench::seconds_since;

// Nothing cancels the drawings.
const Cancellation kNotCancelled;

struct Model {
  std::string name;
  std::string text;
  bool svg;  // drawn to SVG as well as to DOT
};

// noisy_or: `sources` probability sources, each the cause of the alarm with a rule of its own.
std::string noisy_or(int sources) {
  std::string model;
  for (int i = 1; i <= sources; ++i) {
    const std::string s = std::to_string(i);
    model += "s" + s + " <- source(\"/s/" + s + "\", Probability).\n";
    model += "alarm <- P(0." + s + ") if s" + s + ".\n";
  }
  return model + "alarm -> target(\"/alarm\").\n";
}

// longest_quoted gives the bytes between the quotes of the longest quoted string of a DOT text.
std::size_t longest_quoted(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t at = text.find('"'); at != std::string::npos;) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? std::size_t{2} : std::size_t{1};
    longest = std::max(longest, end - at - 1);
    at = end + 1 < text.size() ? text.find('"', end + 1) : std::string::npos;
  }
  return longest;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

void measure(const Model& model, const std::filesystem::path& out) {
  Result<SharedQuorl<LogProb>> runtime = compile_model<LogProb>(model.text, 1, false);
  if (!runtime) std::abort();
  SharedCircuit<LogProb> shared = (*runtime)->lock()->channel_manager.reactive_circuit;
  std::size_t rows = 0, nodes = 0;
  std::string dot;
  {
    auto circuit = shared->lock();
    rows = circuit->structure().node(0)->products().size();
    for (std::uint32_t leaf = 0; leaf < circuit->leafs().size(); ++leaf) circuit->set_leaf_frequency(leaf, 0.2);
    circuit->set_leaf_frequency(0, 20.0);
    circuit->set_leaf_frequency(1, 20.0);
    adapt_quietly(*circuit, 1.0, 10);
    nodes = circuit->structure().node_count();
    dot = circuit->render_dot();
    for (std::uint32_t n : circuit->structure().node_indices()) dot += circuit->structure().node(n)->render_dot();
  }
  std::printf("| %s | %zu | %zu | %zu | %zu |", model.name.c_str(), rows, nodes, longest_quoted(dot),
              count_of(dot, "=no value yet\""));
  NoOuterLock outer;
  const auto timed = [&](const char* suffix, auto draw) {
    const std::string path = (out / (model.name + suffix)).string();
    const Clock::time_point start = Clock::now();
    const Status drawn = draw(path);
    if (!drawn) {
      std::printf(" failed: %s |", drawn.error().message.c_str());
    } else {
      std::printf(" %.2f s, %ju kB |", seconds_since(start),
                  static_cast<std::uintmax_t>(std::filesystem::file_size(path) / 1024));
    }
  };
  if (model.svg) {
    timed(".svg",
          [&](const std::string& path) { return write_svg<LogProb>(shared, path, true, outer, kNotCancelled); });
    timed(".combined.svg",
          [&](const std::string& path) { return write_combined_svg<LogProb>(shared, path, outer, kNotCancelled); });
  } else {
    std::printf(" | |");
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "quorl-drawings";
  std::filesystem::create_directories(out);
  std::printf("pictures in %s; Graphviz reads quoted strings of up to 16381 bytes, labels up to %zu are kept\n",
              out.string().c_str(), kLongestLabel);
  std::printf(
      "| model | rows | adapted nodes | longest quoted string | memories without a value | to_svg | to_combined_svg |\n"
      "|---|---|---|---|---|---|---|\n");
  const std::vector<Model> models{
      {"smokers5", bench::smokers(5), true}, {"sources7", noisy_or(7), true}, {"smokers6", bench::smokers(6), false}};
  for (const Model& model : models) measure(model, out);
  return 0;
}
