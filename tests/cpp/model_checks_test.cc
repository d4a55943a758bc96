#include "language/model_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

using Strings = std::vector<std::string>;

ModelStatements parsed(const std::string& model) {
  Result<ModelStatements> statements = parse_statements(model);
  EXPECT_TRUE(statements.ok()) << statements.error().message;
  return statements.ok() ? std::move(statements).value() : ModelStatements{};
}

TEST(GeneratedNamesTest, ModelsWithoutCollisionsPass) {
  struct Row {
    const char* name;
    const char* model;
  };
  const Row rows[] = {
      {"comparisons and causes of distinct names",
       "temp(kitchen) <- source(\"/t\", Number). temp(hall) <- source(\"/h\", Density).\n"
       "hot(X) <- P(0.7) if temp(X) > 50.0. cold if temp(kitchen) < 5 and temp(kitchen) > 5.\n"
       "alarm <- P(0.3). alarm <- P(0.4) if hot(kitchen). alarm(h1) <- P(0.2).\n"},
      {"one atom written with other blanks", "t(a, b) <- source(\"/t\", Number). x if t(a ,b) > 5. y if t(X, Y) > 5."},
      {"heads of one predicate share their template", "fire(X) <- P(0.7) if a(X). fire(Y, Z) <- P(0.4) if b(Y, Z)."},
      {"causes that flatten alike are numbered apart",
       "alarm(a_b) <- P(0.3). alarm(a,b) <- P(0.4) if c. a_b(X) <- P(0.3) if r(X). a\u203Fb(X) <- P(0.4) if r(X)."},
      {"one comparison written twice", "n(a_b) <- source(\"/n\", Number). x if n(a_b) > 5. y if n(X) > 5.0."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelStatements model = parsed(row.model);
    const Status checked = check_generated_names(model.rules, model.sources);
    EXPECT_TRUE(checked.ok()) << checked.error().message;
  }
}

TEST(GeneratedNamesTest, DistinctAtomsOfOneGeneratedNameAreRefused) {
  struct Row {
    const char* name;
    const char* model;
    const char* first;
    const char* second;
    const char* generated;
  };
  const Row rows[] = {
      {"two number sources",
       "temp(a_b) <- source(\"/x\", Number). temp(a,b) <- source(\"/y\", Number).\n"
       "hot if temp(a_b) > 5.0. warm if temp(a,b) > 5.0.",
       "temp(a_b)", "temp(a,b)", "temp_a_b_gt_5"},
      {"a rule comparison and a grounded source comparison",
       "temp(a,b) <- source(\"/t\", Density). hot if temp(X, Y) > 5. cold if temp(a_b) > 5.", "temp(a_b)", "temp(a,b)",
       "temp_a_b_gt_5"},
      {"rule comparisons without a source", "x if g(a,b) < 1.5. y if g(a_b) < 1.5.", "g(a,b)", "g(a_b)",
       "g_a_b_lt_1_5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelStatements model = parsed(row.model);
    const Status checked = check_generated_names(model.rules, model.sources);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(checked.error().message, std::string("Atoms '") + row.first + "' and '" + row.second +
                                           "' both get the generated name '" + row.generated + "'; rename one of them");
  }
}

TEST(UnfedSourcesTest, AllButTheLastReaderOfATopicAreReported) {
  const auto unfed = [](const char* source, const char* topic) {
    return std::string("source '") + source + "' on topic '" + topic +
           "' receives no data: a later source on the same topic takes it";
  };
  struct Row {
    const char* name;
    const char* model;
    Strings expected;
  };
  const Row rows[] = {
      {"two sources", "a <- source(\"/s\", Probability). b <- source(\"/s\", Boolean).", {unfed("a", "/s")}},
      {"three sources",
       "a <- source(\"/s\", Probability). b <- source(\"/s\", Probability). c <- source(\"/s\", Boolean).",
       {unfed("a", "/s"), unfed("b", "/s")}},
      {"a categorical source registers after the others",
       "{x, y} <- source(\"/s\", Categorical). a <- source(\"/s\", Probability).",
       {unfed("a", "/s")}},
      {"two categorical sources",
       "{x, y} <- source(\"/w\", Categorical). {z} <- source(\"/w\", Categorical).",
       {unfed("{x, y}", "/w")}},
      {"the same atom on one topic twice",
       "a <- source(\"/s\", Probability). a <- source(\"/s\", Probability).",
       {unfed("a", "/s")}},
      {"distinct topics", "a <- source(\"/s\", Probability). b <- source(\"/s/b\", Probability).", {}},
      // Number and density sources take no channel of their topic.
      {"number sources share a topic",
       "t(a) <- source(\"/t\", Number). t(b) <- source(\"/t\", Density). p <- source(\"/t\", Probability).",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelStatements model = parsed(row.model);
    EXPECT_EQ(unfed_source_warnings(model.sources, model.categorical_sources), row.expected);
  }
}

}  // namespace
}  // namespace quorl
