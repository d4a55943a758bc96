// The memory budget of a compile: the enumeration stops at the limit it sets, and the refusal
// counts the choices of a model by hand.
#include "language/model_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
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

// 16 stable models over 4 chosen atoms: the limit, asked again each time the enumeration reaches
// its last answer, either stops the enumeration one model past an answer or lets every model
// through.
TEST(ModelLimitTest, TheEnumerationStopsAtTheLimitAndGivesItsModelsBack) {
  struct Row {
    std::vector<std::size_t> answers;  // the limit's answers in turn, the last one repeated
    std::vector<std::size_t> asked;    // the models read at each ask
    std::optional<std::size_t> stopped_after;
    std::size_t models;
  };
  const Row rows[] = {
      {{0}, {0, 0}, 0, 0},
      {{5}, {0, 5}, 5, 0},
      {{15}, {0, 15}, 15, 0},
      {{16}, {0}, std::nullopt, 16},
      {{100}, {0}, std::nullopt, 16},
      {{5, 10}, {0, 5, 10}, 10, 0},  // a later answer lets more through
      {{5, 3}, {0, 5}, 5, 0},        // one below the models read stops there
      {{5, 16}, {0, 5}, std::nullopt, 16},
  };
  const AspProgram program{"{x(1..4)}.\n", {}, {}, {}, {}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.answers));
    std::vector<std::size_t> asked;
    const ModelLimit limit = [&](std::size_t atoms, std::size_t read) {
      EXPECT_EQ(atoms, 4u);
      asked.push_back(read);
      return row.answers[std::min(asked.size(), row.answers.size()) - 1];
    };
    Result<SolvedModels> solved =
        solve_asp(program, false, every_atom, RepeatedChoices::kRefused, Cancellation(), limit);
    ASSERT_TRUE(solved.ok()) << solved.error().message;
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(solved->stopped_after, row.stopped_after);
    EXPECT_EQ(solved->models.size(), row.models);
    EXPECT_EQ(solved->atoms, (std::vector<std::string>{"x(1)", "x(2)", "x(3)", "x(4)"}));
  }
}

TEST(ModelLimitTest, AProgramWithoutModelsIsNeverStopped) {
  const ModelLimit none = [](std::size_t, std::size_t) { return std::size_t{0}; };
  Result<SolvedModels> solved = solve_asp(AspProgram{"{a}.\n:- not b.\n", {}, {}, {}, {}}, false, every_atom,
                                          RepeatedChoices::kRefused, Cancellation(), none);
  ASSERT_TRUE(solved.ok());
  EXPECT_EQ(solved->stopped_after, std::nullopt);
}

// CountedHeadroom: a headroom reader that counts its reads and gives `room` each time.
struct CountedHeadroom {
  MemoryHeadroom room;
  int reads = 0;
  ModelBudgetLimit::HeadroomReader reader() {
    return [this] {
      ++reads;
      return room;
    };
  }
};

// solved_under runs {x(1..atoms)}, whose 2^atoms stable models each hold every atom, under `budget`.
Result<SolvedModels> solved_under(ModelBudgetLimit& budget, int atoms) {
  const AspProgram program{"{x(1.." + std::to_string(atoms) + ")}.\n", {}, {}, {}, {}};
  const ModelLimit limit = [&](std::size_t chosen, std::size_t read) { return budget.models_allowed(chosen, read); };
  return solve_asp(program, false, every_atom, RepeatedChoices::kRefused, Cancellation(), limit);
}

TEST(ModelBudgetLimitTest, ModelsBelowTheFloorReadNoHeadroom) {
  // 1024 models of 10 atoms take less than the floor; the budget would stop them at 100.
  ASSERT_LT(1024 * bytes_per_model(10), kModelBudgetFloor);
  CountedHeadroom headroom{{100 * bytes_per_model(10), MemoryBound::kAvailable}};
  ModelBudgetLimit budget(headroom.reader());
  Result<SolvedModels> solved = solved_under(budget, 10);
  ASSERT_TRUE(solved.ok()) << solved.error().message;
  EXPECT_EQ(solved->models.size(), 1024u);
  EXPECT_EQ(headroom.reads, 0);
}

// 4096 models of 12 atoms pass the floor, where the headroom is read once. The reader gives what
// a headroom of `at_start` bytes when the enumeration began leaves once the models read up to the
// floor hold their memory: the limit is the one that `at_start` read then would have set.
TEST(ModelBudgetLimitTest, TheHeadroomIsReadOnceAtTheFloorAndLimitsAsWhenTheEnumerationBegan) {
  constexpr int kAtoms = 12;
  const std::size_t per_model = bytes_per_model(kAtoms);
  const std::size_t at_floor = kModelBudgetFloor / per_model;
  ASSERT_LT(at_floor, 4096u);
  const std::size_t held = at_floor * bytes_per_read_model(kAtoms);
  // at_start such that the budget, at_start less a sixteenth, holds exactly `models` models
  const auto start_for = [&](std::size_t models) { return (models * per_model + 14) / 15 * 16; };
  struct Row {
    const char* name;
    std::size_t at_start;
    MemoryBound bound;
    std::optional<std::size_t> stopped_after;
  };
  const Row rows[] = {
      {"a budget past the floor", start_for(3000), MemoryBound::kCgroup, 3000},
      {"a budget of every model", start_for(4096), MemoryBound::kAddressSpace, std::nullopt},
      {"a budget below the floor stops there", start_for(at_floor / 2), MemoryBound::kAvailable, at_floor},
      {"no bound", std::numeric_limits<std::size_t>::max(), MemoryBound::kNone, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t now = row.bound == MemoryBound::kNone ? row.at_start : row.at_start - held;
    CountedHeadroom headroom{{now, row.bound}};
    ModelBudgetLimit budget(headroom.reader());
    Result<SolvedModels> solved = solved_under(budget, kAtoms);
    ASSERT_TRUE(solved.ok()) << solved.error().message;
    EXPECT_EQ(solved->stopped_after, row.stopped_after);
    EXPECT_EQ(solved->models.size(), row.stopped_after ? 0u : 4096u);
    EXPECT_EQ(headroom.reads, 1);
    // The refusal names the budget of the headroom at the start.
    EXPECT_EQ(budget.budget(), model_budget(MemoryHeadroom{row.at_start, row.bound}));
    EXPECT_EQ(headroom.reads, 1);
  }
}

TEST(ModelBudgetLimitTest, ModelsTooLargeForTheFloorReadTheHeadroomBeforeTheFirst) {
  constexpr std::size_t kAtoms = std::size_t{1} << 17;
  ASSERT_GT(bytes_per_model(kAtoms), kModelBudgetFloor);
  CountedHeadroom headroom{{std::size_t{16} << 30, MemoryBound::kAvailable}};
  ModelBudgetLimit budget(headroom.reader());
  EXPECT_EQ(budget.models_allowed(kAtoms, 0), model_budget(headroom.room).models(kAtoms));
  EXPECT_EQ(headroom.reads, 1);
}

TEST(ModelBudgetLimitTest, ABudgetNeverReadIsReadWhenARefusalNamesIt) {
  CountedHeadroom headroom{{std::size_t{300} << 20, MemoryBound::kCgroup}};
  const ModelBudgetLimit budget(headroom.reader());
  EXPECT_EQ(budget.budget(), model_budget(headroom.room));
  EXPECT_EQ(headroom.reads, 1);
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
