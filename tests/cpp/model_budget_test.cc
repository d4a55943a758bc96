// The memory budget of a compile: the enumeration stops at the limit it sets, and the refusal
// counts the choices of a model by hand.
#include "language/model_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "language/compile.h"
#include "language/solve.h"
#include "language/source_leaves.h"
#include "test_runtime.h"

namespace quorl {
namespace {

using testing::parsed_runtime;

bool every_atom(std::string_view) { return true; }

// 16 stable models over 4 chosen atoms: the limit either stops the enumeration one model past it
// or lets every model through.
TEST(ModelLimitTest, TheEnumerationStopsAtTheLimitAndGivesItsModelsBack) {
  struct Row {
    std::size_t limit;
    std::optional<std::size_t> stopped_after;
    std::size_t models;
  };
  const Row rows[] = {{0, 0, 0}, {5, 5, 0}, {15, 15, 0}, {16, std::nullopt, 16}, {100, std::nullopt, 16}};
  const AspProgram program{"{x(1..4)}.\n", {}, {}, {}, {}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    std::vector<std::size_t> asked;
    const ModelLimit limit = [&](std::size_t atoms) {
      asked.push_back(atoms);
      return row.limit;
    };
    Result<SolvedModels> solved =
        solve_asp(program, false, every_atom, RepeatedChoices::kRefused, Cancellation(), limit);
    ASSERT_TRUE(solved.ok()) << solved.error().message;
    EXPECT_EQ(asked, std::vector<std::size_t>{4});
    EXPECT_EQ(solved->stopped_after, row.stopped_after);
    EXPECT_EQ(solved->models.size(), row.models);
    EXPECT_EQ(solved->atoms, (std::vector<std::string>{"x(1)", "x(2)", "x(3)", "x(4)"}));
  }
}

TEST(ModelLimitTest, AProgramWithoutModelsIsNeverStopped) {
  const ModelLimit none = [](std::size_t) { return std::size_t{0}; };
  Result<SolvedModels> solved = solve_asp(AspProgram{"{a}.\n:- not b.\n", {}, {}, {}, {}}, false, every_atom,
                                          RepeatedChoices::kRefused, Cancellation(), none);
  ASSERT_TRUE(solved.ok());
  EXPECT_EQ(solved->stopped_after, std::nullopt);
}

// The model's choices, counted by hand: the sources s (observed: a rule derives it too) and the
// comparison temp > 20.0, not the source u that no rule reads; two category sets, the one that no
// rule reads too, since the program chooses its category all the same; the causes of four
// ground-headed rules on t, one on s, and two groundings of the rule on smoke(X).
TEST(ModelChoicesTest, SourcesCategorySetsAndRuleCausesAreCountedFromTheChosenAtoms) {
  constexpr const char* kModel = R"(
    s <- source("/s", Probability). u <- source("/u", Probability). temp <- source("/temp", Number).
    {sun, rain, snow} <- source("/w", Categorical). {calm, windy} <- source("/wind", Categorical).
    room(kitchen). room(hall).
    smoke(X) <- P(0.3) if room(X).
    s <- P(0.4) if rain.
    t <- P(0.5) if s. t <- P(0.3) if temp > 20.0. t <- P(0.2) if sun. t <- P(0.1) if smoke(kitchen).
    t -> target("/t").)";
  auto runtime = parsed_runtime<LogProb>(kModel);
  for (const Source& source : runtime->sources) ASSERT_TRUE(setup_source_leaves(*runtime, source).ok());
  for (const CategoricalSource& source : runtime->categorical_sources) {
    ASSERT_TRUE(setup_categorical_readers(*runtime, source).ok());
  }
  setup_rule_leaves(*runtime);
  const ProgramInputs inputs{runtime->rules, runtime->sources, runtime->categorical_sources, runtime->targets.front(),
                             runtime->writer_targets};
  const AspProgram program = write_asp_program(inputs);
  LeafIndex made = canonical_leaf_index(runtime->channel_manager.build_leaf_index());
  reach_observed_leaves(made, program.observed);
  const CauseTemplates templates(runtime->rules);
  Result<SolvedModels> solved =
      solve_asp(program, false, model_atom_filter(made, templates), RepeatedChoices::kRefused);
  ASSERT_TRUE(solved.ok()) << solved.error().message;
  const ModelChoices choices = count_choices(solved->atoms, program.observed, templates, runtime->parameter_groups,
                                             runtime->categorical_sources);
  EXPECT_EQ((std::vector<std::size_t>{choices.sources, choices.category_sets, choices.rule_causes}),
            (std::vector<std::size_t>{2, 2, 7}));
}

TEST(OutgrownMemoryTest, TheRefusalNamesTheMemoryThatBoundIt) {
  struct Row {
    MemoryBound bound;
    const char* memory;
  };
  const Row rows[] = {
      {MemoryBound::kAddressSpace, "the 300 MB that the process's address-space limit left to it"},
      {MemoryBound::kAvailable, "the 300 MB of memory that the system had available"},
      {MemoryBound::kCgroup, "the 300 MB that the memory limit of the process's control group left to it"},
      {MemoryBound::kNone, "the memory left to it"},
  };
  for (const Row& row : rows) {
    const Error refusal = outgrown_memory(MemoryStop::kReading, 12, ModelBudget{300u << 20, row.bound}, {1, 0, 1});
    EXPECT_EQ(refusal.kind, ErrorKind::kOutOfMemory);
    EXPECT_TRUE(refusal.message.starts_with(
        std::string("The compile stopped after 12 stable models: with the clauses and circuit rows made of them, "
                    "more would outgrow ") +
        row.memory + ". Every stable model"))
        << refusal.message;
  }
}

}  // namespace
}  // namespace quorl
