// Enumerating every stable model of the smokers program over eight persons (733,180 models):
// solve_asp, reading the stress and influence cause atoms of every model, against the clingo
// binary enumerating the same program without printing anything (`clingo --models=0 -q`).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/file.h"
#include "common/process.h"
#include "language/solve.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;

constexpr int kPersons = 8;

std::string person(int i) { return "p" + std::to_string((i - 1) % kPersons + 1); }

// smokers_program: a stress choice per person, friendships on a ring plus chords from every even
// person two steps on, an influence cause choice per friendship, and smoking spread by influence.
std::string smokers_program() {
  std::string text;
  for (int i = 1; i <= kPersons; ++i) text += "{stress(" + person(i) + ")}.\n";
  for (int i = 1; i <= kPersons; ++i) {
    text += "friend(" + person(i) + "," + person(i + 1) + ").\n";
    if (i % 2 == 0) text += "friend(" + person(i) + "," + person(i + 2) + ").\n";
  }
  text +=
      "{influences_cause_0(Y,X)} :- friend(X,Y).\n"
      "influences(Y,X) :- influences_cause_0(Y,X), friend(X,Y).\n"
      "smokes(X) :- stress(X).\n"
      "smokes(X) :- friend(X,Y), influences(Y,X), smokes(Y).\n"
      ":- not smokes(p1).\n";
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// clingo_seconds runs the clingo binary on the program and returns its time, or a negative value
// when it is not there or fails. `models` gets the count clingo reports.
double clingo_seconds(const std::string& text, std::string& models) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("solve_bench_" + std::to_string(::getpid()) + ".lp")).string();
  if (!write_file(path, text, FileSync::kNone)) return -1.0;
  const std::vector<std::string> arguments = {"--models=0", "-q", path};
  const Clock::time_point start = Clock::now();
  const Result<ProgramRun> run = run_program("clingo", arguments);
  const double seconds = seconds_since(start);
  std::filesystem::remove(path);
  // clingo's exit status tells satisfiability (10, 20, 30), not failure.
  if (!run || (WIFEXITED(run->wait_status) == 0)) return -1.0;
  const std::string& output = run->standard_output;
  const std::size_t at = output.find("Models");
  if (at != std::string::npos) {
    const std::size_t colon = output.find(':', at);
    const std::size_t end = output.find('\n', colon);
    models = output.substr(colon + 2, end - colon - 2);
  }
  return seconds;
}

// solve_seconds times solve_asp with `filter` and reports what it read.
double solve_seconds(const AspProgram& program, const char* what, const AtomFilter& filter, RepeatedChoices repeated) {
  const Clock::time_point start = Clock::now();
  const Result<SolvedModels> result = solve_asp(program, false, filter, repeated);
  const double seconds = seconds_since(start);
  if (!result) panic(result.error().message);
  const SolvedModels& solved = *result;
  std::printf("solve_asp reading %s: %zu models over %zu chosen atoms in %.3f s\n", what, solved.models.size(),
              solved.atoms.size(), seconds);
  return seconds;
}

}  // namespace

int main() {
  const AspProgram program{smokers_program(), {}, {}, {}, {}};
  // Reading no atom leaves the cost of grounding and enumerating through the handle.
  static_cast<void>(solve_seconds(
      program, "no atom", [](std::string_view) { return false; }, RepeatedChoices::kKept));
  // The stress and influence atoms are every free choice, so each model is also checked for a
  // repeated choice, as a compilation does.
  const double solved = solve_seconds(
      program, "the causes",
      [](std::string_view atom) { return atom.starts_with("stress(") || atom.starts_with("influences_cause_0("); },
      RepeatedChoices::kRefused);
  std::string models = "?";
  const double clingo = clingo_seconds(program.text, models);
  if (clingo < 0.0) {
    std::printf("clingo --models=0 -q: not available\n");
    return 0;
  }
  std::printf("clingo --models=0 -q: %s models in %.3f s\n", models.c_str(), clingo);
  std::printf("ratio solve_asp / clingo: %.2f\n", solved / clingo);
  return 0;
}
