/*
 * Tests the statement parser of the model language at three levels. parse_statement reads one
 * statement into an optional Statement variant. parse_model, next_model_line, split_statements and
 * statement_spans cut raw model text into statements. parse_statements and read_statements turn a
 * whole model into a ModelStatements record of rules, sources, categorical sources, targets,
 * dropped text and refusals. Small builders make the expected variants, and most tests run tables
 * of rows through one loop so a failing row is named by SCOPED_TRACE. The tests show two outcomes
 * that differ: a statement no parser takes is a successful empty result, while unreadable digits
 * or probabilities give an error or a refusal.
 */
#include "language/concepts.h"

#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "language_printers.h"

namespace quorl {
namespace {

// Expected threshold for a comparison whose number is written with more digits than a double's
// range can hold.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The arguments follow the Comparison field order: the compared atom as written, the generated
// name that stands for it in the rule's literals, the threshold, the operator character, and
// whether the atom has variables.
Comparison comparison(std::string atom, std::string name, double threshold, char op, bool has_variables) {
  return Comparison{std::move(atom), std::move(name), threshold, op, has_variables};
}

// The rule's text is filled in by the check: it is always the whole statement.
Statement rule(std::optional<double> probability, std::string head, std::vector<std::string> literals,
               std::vector<Comparison> comparisons = {}) {
  // The text is left empty here, so rows stay short. A nullopt probability is a rule with no
  // P(...) clause, such as a fact or a plain "if" rule.
  return Rule{probability, std::move(head), std::move(literals), std::move(comparisons), ""};
}

// The atom is kept as written, including blanks inside its argument list; the row "f(a, b)"
// expects the blank to be kept.
Statement source(std::string atom, std::string topic, DataType dtype) {
  return Source{std::move(atom), std::move(topic), dtype};
}

Statement target(std::string atom, std::string topic) { return Target{std::move(atom), std::move(topic)}; }

// Categories keep the order they have between the braces.
Statement categorical(std::vector<std::string> categories, std::string topic) {
  return CategoricalSource{std::move(categories), std::move(topic)};
}

// One table row for check_statement_rows; name only labels the row in failure output.
struct StatementRow {
  const char* name;
  std::string statement;
  std::optional<Statement> expected;  // none: no parser takes the statement
};

// A parse error fails the row through ASSERT_TRUE, which also returns from this helper and skips
// the rows after it. A nullopt result is a success that means no parser took the statement.
void check_statement_rows(const std::vector<StatementRow>& rows) {
  for (const StatementRow& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::optional<Statement>> parsed = parse_statement(row.statement);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    std::optional<Statement> expected = row.expected;
    // Only the Rule alternative carries the statement text, and the check expects it to equal the
    // input exactly. Setting it on a copy here leaves the table untouched.
    if (expected && std::holds_alternative<Rule>(*expected)) std::get<Rule>(*expected).text = row.statement;
    // Compares the whole optional variant: the alternative chosen and every field must match.
    EXPECT_EQ(*parsed, expected) << "statement: " << row.statement;
  }
}

TEST(StatementTest, SourcesTargetsAndCategoricalSources) {
  // Several rows show that the parsers search for a match rather than anchoring at the start of
  // the statement. Text before the atom, or before a brace, is passed over, so "xyz burglary <-
  // ..." still yields a source for burglary. The last three rows each start with a rule "x.". They
  // show that a categorical source, source or target found anywhere in the statement is chosen
  // over that rule.
  check_statement_rows({
      {"probability source", R"(burglary <- source("/s/burglary", Probability).)",
       source("burglary", "/s/burglary", DataType::kProbability)},
      {"density source with an argument", R"(temp(kitchen) <- source("/sensors/temp", Density).)",
       source("temp(kitchen)", "/sensors/temp", DataType::kDensity)},
      {"blanks inside the atom are kept", R"(f(a, b) <- source("/n", Number).)",
       source("f(a, b)", "/n", DataType::kNumber)},
      {"boolean source, several blanks", R"(door  <-  source("/door",   Boolean).)",
       source("door", "/door", DataType::kBoolean)},
      {"text before the atom is ignored", R"(xyz burglary <- source("/s/b", Probability).)",
       source("burglary", "/s/b", DataType::kProbability)},
      {"unicode topic", R"(temp(cuisine) <- source("/capteurs/température", Number).)",
       source("temp(cuisine)", "/capteurs/température", DataType::kNumber)},
      // Every atom is one the solver reads.
      {"unicode atom", R"(température(cuisine) <- source("/capteurs/température", Number).)", std::nullopt},
      {"source atom of a variable", R"(Burglary <- source("/b", Probability).)", std::nullopt},
      {"blank inside a source argument", R"(temp(big room) <- source("/t", Number).)", std::nullopt},
      {"target atom of a number", R"(0 -> target("/t").)", std::nullopt},
      {"target atom with a keyword", R"(f(not) -> target("/t").)", std::nullopt},
      {"no blank after the comma", R"(a <- source("/a",Probability).)", std::nullopt},
      {"trailing slash in the topic", R"(q <- source("/a/", Density).)", std::nullopt},
      {"topic without a leading slash", R"(q <- source("a", Density).)", std::nullopt},
      {"dash in the topic", R"(q <- source("/a-b", Density).)", std::nullopt},
      {"lower-case data type", R"(a <- source("/a", probability).)", std::nullopt},
      {"categorical without braces", R"(a <- source("/c", Categorical).)", std::nullopt},
      {"categorical source", R"({sunny, rainy, cloudy} <- source("/weather", Categorical).)",
       categorical({"sunny", "rainy", "cloudy"}, "/weather")},
      {"empty category dropped", R"({a, b ,} <- source("/c", Categorical).)", categorical({"a", "b"}, "/c")},
      {"word before the brace ignored", R"(weather{sunny, rainy} <- source("/w", Categorical).)",
       categorical({"sunny", "rainy"}, "/w")},
      {"only commas separate categories", R"({sunny; rainy} <- source("/w", Categorical).)", std::nullopt},
      {"blank inside a category", R"({light rain, sun} <- source("/w", Categorical).)", std::nullopt},
      {"quoted category", R"({"x. y", z} <- source("/c", Categorical).)", std::nullopt},
      // No world would be possible: the statement is no categorical source.
      {"no categories left", R"({ , } <- source("/w", Categorical).)", std::nullopt},
      {"a blank between the braces", R"({ } <- source("/w", Categorical).)", std::nullopt},
      {"commas inside arguments", R"({a(x, y), b} <- source("/c", Categorical).)", categorical({"a(x, y)", "b"}, "/c")},
      {"empty braces", R"({} <- source("/w", Categorical).)", std::nullopt},
      {"target", R"(alarm -> target("/alarm").)", target("alarm", "/alarm")},
      {"target with arguments", R"(f(a,b) -> target("/x/y").)", target("f(a,b)", "/x/y")},
      {"target topic without slash", R"(alarm -> target("alarm").)", std::nullopt},
      // A match inside quoted text is passed over, whichever parser makes it.
      {"rule read out of a quoted topic", R"(x <- source("/alarm. y", Probability).)", std::nullopt},
      {"statements inside a quoted topic", R"(a <- source("/s. alarm <- P(0.9) if b. b. x", Probability).)",
       std::nullopt},
      {"target inside quotes", R"("b -> target("/t"). c" d.)", rule(std::nullopt, "d", {})},
      {"match after a closed quote", R"("q" b.)", rule(std::nullopt, "b", {})},
      // The parsers are asked in a fixed order; each of these also holds a rule "x.".
      {"categorical before rule", R"(x. {a} <- source("/c", Categorical).)", categorical({"a"}, "/c")},
      {"source before rule", R"(x. c <- source("/s", Number).)", source("c", "/s", DataType::kNumber)},
      {"target before rule", R"(x. c -> target("/t").)", target("c", "/t")},
  });
}

// The rows pin how a comparison becomes a literal. "temp(kitchen) < 1.5" becomes
// "temp_kitchen_lt_1_5": parentheses and the point turn into underscores, and the operator becomes
// lt or gt. When the atom has variables, the name gets the "quorl_" prefix and keeps the variables
// as arguments. For example, "temp(X) > 50.0" becomes "quorl_temp_gt_50(X)".
TEST(StatementTest, Rules) {
  // A 1 followed by 400 zeros, far above the largest double. The row using it expects the
  // threshold to read as infinity and the name to end in "gt_inf".
  const std::string ones_beyond_range = "1" + std::string(400, '0');
  // A value below the smallest positive double, so it reads as 0.0 and the name ends in "gt_0".
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // Thresholds are named by their shortest double form. "+007" gives 7, "50.10" gives 50_1, and
  // "-0.0" gives 0, while "-1.5" gives neg1_5. A number too long for a double is rounded to the
  // nearest double first: the 34-digit 0.1000... reads as 0.1.
  check_statement_rows({
      {"fact", "room(kitchen).", rule(std::nullopt, "room(kitchen)", {})},
      {"probabilistic fact", "alarm <- P(0.3).", rule(0.3, "alarm", {})},
      {"rule without probability", "alarm if burglary.", rule(std::nullopt, "alarm", {"burglary"})},
      {"not literal", "alarm <- P(0.9) if burglary and not earthquake.",
       rule(0.9, "alarm", {"burglary", "not earthquake"})},
      {"comma separates literals", "alarm if burglary, earthquake.",
       rule(std::nullopt, "alarm", {"burglary", "earthquake"})},
      {"comparison with a variable", "fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0.",
       rule(0.7, "fire(X)", {"room(X)", "smoke(X)", "quorl_temp_gt_50(X)"},
            {comparison("temp(X)", "quorl_temp_gt_50(X)", 50.0, '>', true)})},
      {"ground comparison", "alarm if temp(kitchen) < 1.5.",
       rule(std::nullopt, "alarm", {"temp_kitchen_lt_1_5"},
            {comparison("temp(kitchen)", "temp_kitchen_lt_1_5", 1.5, '<', false)})},
      {"arguments rejoined with comma and blank", "a if g(X,Y) > 3.",
       rule(std::nullopt, "a", {"quorl_g_gt_3(X, Y)"}, {comparison("g(X,Y)", "quorl_g_gt_3(X, Y)", 3.0, '>', true)})},
      {"variable written alone", "n if Temp > 5.", std::nullopt},
      {"negated comparison", "a if not temp(X) > 50.",
       rule(std::nullopt, "a", {"not quorl_temp_gt_50(X)"},
            {comparison("temp(X)", "quorl_temp_gt_50(X)", 50.0, '>', true)})},
      {"comparison then comma", "a if t(X) > 5, b.",
       rule(std::nullopt, "a", {"quorl_t_gt_5(X)", "b"}, {comparison("t(X)", "quorl_t_gt_5(X)", 5.0, '>', true)})},
      {"no exponent form", "a if h(a) > 1e21.", std::nullopt},
      {"negative thresholds", "a if t(x) < -1.5 and t(X) > -0.0.",
       rule(std::nullopt, "a", {"t_x_lt_neg1_5", "quorl_t_gt_0(X)"},
            {comparison("t(x)", "t_x_lt_neg1_5", -1.5, '<', false),
             comparison("t(X)", "quorl_t_gt_0(X)", 0.0, '>', true)})},
      {"plus sign, leading and trailing zeros", "a if t(x) > +007 and t(y) > 50.10.",
       rule(std::nullopt, "a", {"t_x_gt_7", "t_y_gt_50_1"},
            {comparison("t(x)", "t_x_gt_7", 7.0, '>', false), comparison("t(y)", "t_y_gt_50_1", 50.1, '>', false)})},
      {"large threshold in positional digits", "a if t(x) > 100000000000000000000000.",
       rule(std::nullopt, "a", {"t_x_gt_1" + std::string(23, '0')},
            {comparison("t(x)", "t_x_gt_1" + std::string(23, '0'), 1e23, '>', false)})},
      {"more digits than a double holds", "a if t(x) > 0.1000000000000000055511151231257827.",
       rule(std::nullopt, "a", {"t_x_gt_0_1"}, {comparison("t(x)", "t_x_gt_0_1", 0.1, '>', false)})},
      {"beyond the range reads as infinity", "a if t(x) > " + ones_beyond_range + ".",
       rule(std::nullopt, "a", {"t_x_gt_inf"}, {comparison("t(x)", "t_x_gt_inf", kInf, '>', false)})},
      {"below the range reads as zero", "a if t(x) > " + tiny + ".",
       rule(std::nullopt, "a", {"t_x_gt_0"}, {comparison("t(x)", "t_x_gt_0", 0.0, '>', false)})},
      {"operator needs blanks", "fire(X) if temp(X)>50.", std::nullopt},
      {"no >= operator", "fire(X) if temp(X) >= 50.", std::nullopt},
      {"text before the head", "xyz: alarm <- P(0.9) if burglary.", rule(0.9, "alarm", {"burglary"})},
      // The leftmost match of these is the fact 0. read from the number.
      {"number without P", "alarm <- 0.9 if burglary.", std::nullopt},
      {"P without if", "alarm <- P(0.9) burglary.", std::nullopt},
      {"no blank after the arrow", "alarm <-P(0.5) if b.", std::nullopt},
      {"blanks inside P", "alarm <- P( 0.5 ) if b.", std::nullopt},
      {"negative probability", "t <- P(-0.2) if b.", std::nullopt},
      {"misspelt if", "t <- P(0.25) iAf a.", std::nullopt},
      {"another language's probability", "0.5::t :- b.", std::nullopt},
      {"arrow without P", "alarm <- burglary.", rule(std::nullopt, "burglary", {})},
      {"probability without leading digit", "alarm <- P(.9) if burglary.", rule(std::nullopt, "burglary", {})},
      {"probability without point", "alarm <- P(1) if b.", std::nullopt},
      {"probability above one kept", "a <- P(1.5) if b.", rule(1.5, "a", {"b"})},
      {"trailing zero of probability", "a <- P(0.90) if b.", rule(0.9, "a", {"b"})},
      {"or is no separator", "a if b or c.", std::nullopt},
      {"and inside a word stays", "a if band and c.", rule(std::nullopt, "a", {"band", "c"})},
      {"blanks after not kept", "a if not  c.", rule(std::nullopt, "a", {"not  c"})},
      {"not not", "a <- P(0.5) if not not b.", std::nullopt},
      {"argument lists do not nest", "a if f(g(x)).", std::nullopt},
  });
}

// A rule is taken only when its whole body splits into literals joined by "and" or commas. One
// stray word, a keyword used as an atom, or a dangling separator makes the statement yield
// nothing, not a shorter rule. Atoms must also be ones the solver reads: an ASCII name starting in
// lower case or underscore, with no leading zeros in number arguments and no variable written
// after an underscore.
TEST(StatementTest, RuleBodiesAreReadWhole) {
  check_statement_rows({
      {"blank before the full stop", "a if b and c .", rule(std::nullopt, "a", {"b", "c"})},
      {"commas with and without blanks", "a if b,c , d.", rule(std::nullopt, "a", {"b", "c", "d"})},
      {"white space around and", "a if b\tand\u00A0c.", rule(std::nullopt, "a", {"b", "c"})},
      {"blanks and tabs inside an atom", "a if f( x ,\ty ).", rule(std::nullopt, "a", {"f( x ,\ty )"})},
      {"names with underscores and digits", "_a1 if f(_b, C_2, 0, 10).",
       rule(std::nullopt, "_a1", {"f(_b, C_2, 0, 10)"})},
      {"keyword inside a name", "notable if android and iffy.", rule(std::nullopt, "notable", {"android", "iffy"})},
      {"negated comparison", "a if not  t(x) > 5.",
       rule(std::nullopt, "a", {"not  t_x_gt_5"}, {comparison("t(x)", "t_x_gt_5", 5.0, '>', false)})},
      // Two statements joined by a missing full stop, stray words and keywords.
      {"missing full stop", "t <- P(0.5) if a and u if b.", std::nullopt},
      {"two words", "t <- P(0.5) if x a.", std::nullopt},
      {"if in the body", "alarm <- P(0.2) if ear if thquake.", std::nullopt},
      {"target in the body", R"(h if r(X,Y) and p(Y)-> target("/t" if ).)", std::nullopt},
      {"and at the end", "t if a and.", std::nullopt},
      {"comma at the end", "t if a,.", std::nullopt},
      {"comma then and", "t if a, and b.", std::nullopt},
      {"and and", "t if a and and b.", std::nullopt},
      {"empty body", "t if  .", std::nullopt},
      {"keyword as an atom", "t if if.", std::nullopt},
      {"and as an atom", "t if a and and.", std::nullopt},
      {"not alone", "t if not.", std::nullopt},
      {"not before a non-blank space", "t if not\u00A0b.", std::nullopt},
      {"keyword as an argument", "t if f(not).", std::nullopt},
      {"comparison inside arguments", "t if f(a > 5).", std::nullopt},
      {"comparison without a number", "t if a > b.", std::nullopt},
      {"operator alone", "t if a and > 5.", std::nullopt},
      {"number as a literal", "t if 5.", std::nullopt},
      // The leftmost match is the fact b; the text before it is a fragment.
      {"rule syntax of another language", "t :- b.", rule(std::nullopt, "b", {})},
      // Atoms the solver cannot read, or reads as another thing.
      {"head of a variable", "T if b.", std::nullopt},
      {"blank inside an argument", "t if f(a b).", std::nullopt},
      {"empty argument", "t if f(a,,b).", std::nullopt},
      {"leading zero", "t if f(007).", std::nullopt},
      {"number first in a name", "t if f(1a).", std::nullopt},
      {"underscore alone", "t if f(_).", std::nullopt},
      {"variable after an underscore", "t if f(_X).", std::nullopt},
      {"head that is a keyword", "not if b.", std::nullopt},
      {"accented name", "t if pièce.", std::nullopt},
  });
}

// Unicode classes decide blanks and word edges. A no-break space separates "alarm" from "if", but
// U+180E does not, so the leftmost match is then the fact burglary. A combining mark or connector
// punctuation glued to "and" keeps it from being a separator. No atom may contain a character
// outside ASCII.
TEST(StatementTest, UnicodeTextSeparatesButMakesNoAtom) {
  check_statement_rows({
      // Unicode white space and word characters decide where a statement's parts are...
      {"no-break space is white space", "alarm\u00A0if burglary.", rule(std::nullopt, "alarm", {"burglary"})},
      {"U+180E is no white space", "alarm\u180Eif burglary.", rule(std::nullopt, "burglary", {})},
      {"and before a combining mark is no separator", "a if b and\u0301 c.", std::nullopt},
      {"and after connector punctuation is no separator", "a if x\u203Fand and y.", std::nullopt},
      // ...but the solver reads no atom outside ASCII.
      {"accented atoms", "chaud(X) <- P(0.8) if pièce(X) and température(X) > 30.", std::nullopt},
      {"accented ground comparison", "chaud if température(cuisine) > 30.", std::nullopt},
      {"combining mark", "cafe\u0301 if b.", std::nullopt},
      {"joiner", "a\u200Db if c.", std::nullopt},
      {"connector punctuation", "a\u203Fb if c.", std::nullopt},
      {"other decimal digits", "a if x\u0663.", std::nullopt},
      {"letter numbers", "a if \u216B.", std::nullopt},
      {"superscript digit", "a if x\u00B2.", std::nullopt},
  });
}

// Unlike text no parser takes, a number written with digits other than ASCII 0 to 9 makes the
// parse fail with a runtime error. The message quotes the number and the whole statement.
TEST(StatementTest, NumbersWithOtherDigitsFailTheParse) {
  struct Row {
    const char* statement;
    const char* number;
  };
  // Each row pairs a statement with the exact number text the message must quote. This includes a
  // number whose integer part is ASCII and only its fraction is not.
  const Row rows[] = {
      {"a if t(x) > \u0665\u0660.", "\u0665\u0660"},  // Arabic-Indic 50
      {"a if t(x) > 5.\u0665.", "5.\u0665"},          // ASCII integer part, other fraction
      {"a <- P(0.5) if t(x) > 5.\u0665 and b.", "5.\u0665"},
      {"a <- P(0.5) if t(x) > \uFF15.", "\uFF15"},  // fullwidth 5
  };
  // Builds the exact refusal wording, which the model-level checks below reuse with a "line N: "
  // prefix.
  const auto refusal = [](const std::string& number, const std::string& statement) {
    return "Number '" + number + "' in statement '" + statement + "' is not written with the ASCII digits 0 to 9";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statement);
    Result<std::optional<Statement>> parsed = parse_statement(row.statement);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(parsed.error().message, refusal(row.number, row.statement));
  }
  // A non-ASCII digit inside P(...) gets a message of its own, without the statement text.
  Result<std::optional<Statement>> probability = parse_statement("a <- P(0.\u0665) if b.");
  ASSERT_FALSE(probability.ok());
  EXPECT_EQ(probability.error().message, "probability 0.\u0665 is not a number");
  // The whole model is read; each refusal names its line. (In a model, a full stop before a digit
  // other than ASCII ends the statement, so no probability holds such a digit.)
  const ModelStatements read = read_statements("a. b if t(x) > \u0665.\nc if t(y) < \uFF15.\nd.");
  EXPECT_EQ(read.refusals, (std::vector<std::string>{"line 1: " + refusal("\u0665", "b if t(x) > \u0665."),
                                                     "line 2: " + refusal("\uFF15", "c if t(y) < \uFF15.")}));
  // Only "a" and "d" remain; the two refused statements are left out of the rules.
  EXPECT_EQ(read.rules.size(), 2u);
  // parse_statements stops at the first refusal and returns it as the error, with the same
  // line-prefixed message.
  Result<ModelStatements> model = parse_statements("a. b if t(x) > \u0665.\nc.");
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().message, "line 1: " + refusal("\u0665", "b if t(x) > \u0665."));
}

TEST(StatementTest, ProbabilitiesOutsideTheUnitIntervalAreRefused) {
  const ModelStatements read = read_statements(
      "b <- source(\"/b\", Probability).\n"
      "t <- P(1.5) if b.\n"
      "u <- P(1.0) if b. v <- P(0.0).\n"
      "w <- P(1.0000000000000001) if b.\n"
      "x <- P(1.00000000000000023).\n"
      "y <- P(1.2) if b and ).\n");
  EXPECT_EQ(read.refusals, (std::vector<std::string>{"line 2: probability 1.5 is outside [0, 1]",
                                                     "line 5: probability 1.0000000000000002 is outside [0, 1]"}));
  // Refused rules are left out; the bounds and a number that reads as 1 are kept. A statement
  // that is not read as a rule at all is dropped, not refused.
  std::vector<std::string> heads;
  // Collects heads in model order to check which rules survived.
  for (const Rule& rule : read.rules) heads.push_back(rule.head);
  EXPECT_EQ(heads, (std::vector<std::string>{"u", "v", "w"}));
  EXPECT_EQ(read.dropped, (std::vector<DroppedText>{{6, "y <- P(1.2) if b and ).", DroppedKind::kStatement}}));
  Result<ModelStatements> parsed = parse_statements("a.\nt <- P(1.5) if b.");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(parsed.error().message, "line 2: probability 1.5 is outside [0, 1]");
}

// Each of these compiled before: the rule was dropped with a warning, and its head read 0.
TEST(StatementTest, ProbabilitiesTheLanguageDoesNotReadAreRefused) {
  // Builds the refusal for a P(...) whose contents are not digits, a point and digits; the text is
  // quoted exactly as written between the parentheses.
  const auto not_read = [](int line, const std::string& text) {
    return "line " + std::to_string(line) + ": probability '" + text +
           "' is not read: write digits, a point and digits between 0 and 1, such as 1.0";
  };
  for (const char* text : {"70", "-0.7", ".7", "1e-3", "0.7 ", " 0.7", "seven", "1", "0", "2.5", "00.5", ""}) {
    SCOPED_TRACE(text);
    const ModelStatements read = read_statements("b.\nt <- P(" + std::string(text) + ") if b.\nu <- P(0.5).");
    EXPECT_EQ(read.refusals, (std::vector<std::string>{not_read(2, text)}));
    ASSERT_EQ(read.rules.size(), 2u);  // the refused rule is left out
    EXPECT_EQ(read.rules[1].head, "u");
  }
  // Without a closing parenthesis the text runs to the full stop; a P( anywhere in a statement
  // counts, as a head or in a body as well.
  EXPECT_EQ(read_statements("t <- P(0.5 if b.").refusals, (std::vector<std::string>{not_read(1, "0.5 if b")}));
  EXPECT_EQ(read_statements("a.\nt if b and P(x).").refusals, (std::vector<std::string>{not_read(2, "x")}));
  EXPECT_EQ(read_statements("alarm <- P(1) if b.").refusals, (std::vector<std::string>{not_read(1, "1")}));
  // The first unread probability of a statement is named, and every statement is refused.
  EXPECT_EQ(read_statements("t <- P(0.5) if b and P(1) and P(2).\nu <- P(.5).").refusals,
            (std::vector<std::string>{not_read(1, "1"), not_read(2, ".5")}));
  // What a probability is not: a P( that ends a longer word, or that stands inside quotes.
  for (const char* model :
       {"t if aP(1) and b.", "t if x_P(1).", "t if \u00e9P(1).", "s <- source(\"/s\", Probability) \"P(1)\"."}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(read_statements(model).refusals, std::vector<std::string>{});
  }
  // The forms the language reads are as before.
  const ModelStatements read = read_statements("a <- P(0.25). b <- P(1.0) if a. c <- P(0.000) if a.");
  EXPECT_EQ(read.refusals, std::vector<std::string>{});
  ASSERT_EQ(read.rules.size(), 3u);
  EXPECT_EQ(read.rules[0].probability, 0.25);
  EXPECT_EQ(read.rules[1].probability, 1.0);
  EXPECT_EQ(read.rules[2].probability, 0.0);
}

// One text ends its body with the byte 0xFF and the other starts with a lead byte that has no
// continuation. Both must be rejected before any parser runs.
TEST(StatementTest, InvalidUtf8IsAnError) {
  for (const char* text : {"a if b\xff.", "\xc3(x) <- source(\"/a\", Number)."}) {
    Result<std::optional<Statement>> parsed = parse_statement(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, ErrorKind::kRuntime);
    // The engine words the reason; the text before it is fixed.
    EXPECT_EQ(parsed.error().message.rfind("Model text is not valid UTF-8: ", 0), 0u) << parsed.error().message;
  }
}

// The rows pin the rules of parse_model. "#" starts a comment that runs to the line end, even
// inside quotes. A carriage return alone is no line break, so a comment hides everything after it.
// Lines are joined with one blank. A full stop ends a statement unless a digit follows it. Quotes
// protect full stops only when they close on the same line, and text after the last full stop is
// lost.
TEST(ModelTextTest, LinesCommentsAndStatementEnds) {
  struct Row {
    const char* name;
    std::string model;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"line feeds", "a.\nb.\n", {"a.", "b."}},
      {"carriage return and line feed", "a.\r\nb.\r\n", {"a.", "b."}},
      {"comment before a carriage return and line feed", "a. # c\r\nb.", {"a.", "b."}},
      {"carriage returns alone make one line", "a. # note\rb.\rc.", {"a."}},
      {"carriage return inside a line stays", "a\rb.", {"a\rb."}},
      {"carriage return ending the text", "a.\r", {"a."}},
      {"remark after a statement",
       "burglary <- source(\"/s/burglary\", Probability). # remark\n",
       {"burglary <- source(\"/s/burglary\", Probability)."}},
      {"a quote left open by a comment ends at its line",
       "a <- source(\"/x#y\", Number).\nb.",
       {"a <- source(\"/x b."}},
      {"statement over two lines", "alarm <- P(0.9)\nif burglary.", {"alarm <- P(0.9) if burglary."}},
      {"two statements on a line", "a. b.", {"a.", "b."}},
      {"text after the last stop is lost", "a. b", {"a."}},
      {"point before a digit", "alarm <- P(0.9) if b.", {"alarm <- P(0.9) if b."}},
      {"point before a letter", "a.b.", {"a.", "b."}},
      {"point before a digit after a word", "a.5 b.", {"a.5 b."}},
      {"a lone point is a statement", "a. . b.", {"a.", ".", "b."}},
      {"blank and comment lines", "\n  # only a comment\n\n a. \n   \n", {"a."}},
      {"unicode white space trimmed", "\u00A0a.\u3000\n\u2003b.\u2029", {"a.", "b."}},
      {"empty model", "", {}},
      {"only comments", "# a.\n#b.", {}},
      {"no cut inside quotes",
       "a <- source(\"/s. alarm <- P(0.9) if b. b. x\", Probability).",
       {"a <- source(\"/s. alarm <- P(0.9) if b. b. x\", Probability)."}},
      {"quotes close only on their line",
       "{\"x.\ny\", z} <- source(\"/c\", Categorical). b.",
       {"{\"x.", "y\", z} <- source(\"/c\", Categorical).", "b."}},
      {"an open quote protects no full stop", "a. \"b. c.", {"a.", "\"b.", "c."}},
      {"pairs of quotes before an open one", "a \"b.\" \"c. d.\ne.", {"a \"b.\" \"c.", "d.", "e."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_model(row.model), row.expected);
  }
}

// The first line holds only a comment and is skipped. The second, " a b # x\r\n", is returned as
// "a b" with its comment, blanks and carriage return removed.
TEST(ModelTextTest, NextModelLineSkipsEmptyLines) {
  const std::string model = "  # c\n a b # x\r\n\n\t c\r\n";
  std::size_t position = 0;
  EXPECT_EQ(next_model_line(model, position), "a b");
  // After a line is returned, position stops just past its line feed, which here is the start of
  // the empty third line. The following empty line is skipped by the next call, not this one.
  EXPECT_EQ(position, model.find("\n\n") + 1);
  EXPECT_EQ(next_model_line(model, position), "c");
  EXPECT_EQ(position, model.size());
  // Once position reaches the end, the function returns nullopt rather than an empty line.
  EXPECT_EQ(next_model_line(model, position), std::nullopt);
}

TEST(ModelTextTest, SplitStatementsDiscardsTheUnfinishedTail) {
  // The point in "b(1.5)" is followed by a digit, so it does not end the statement; the tail " c"
  // has no full stop and is dropped.
  EXPECT_EQ(split_statements("  a.  b(1.5). c"), (std::vector<std::string>{"a.", "b(1.5)."}));
  EXPECT_EQ(split_statements("x"), std::vector<std::string>{});
}

// statement_spans returns byte ranges [begin, end) into the text, trimmed of blanks. Each span
// records whether it ends in a full stop and the offset of a quote left open within it.
// line_starts gives the offsets where joined lines begin, so a quote cannot pair with one on
// another line.
TEST(ModelTextTest, StatementSpansKeepTheUnfinishedTail) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::size_t> line_starts;
    std::vector<StatementSpan> expected;
  };
  // Most expected spans are finished with no open quote, so those are the defaults.
  const auto span = [](std::size_t begin, std::size_t end, bool finished = true,
                       std::optional<std::size_t> open_quote = std::nullopt) {
    return StatementSpan{begin, end, finished, open_quote};
  };
  // In the first row "  a.  b(1.5). c ", "a." covers offsets 2 to 4 and "b(1.5)." covers 6 to 13.
  // The tail "c" covers 14 to 15 and is unfinished, with its trailing blank excluded.
  const Row rows[] = {
      {"statements and a tail", "  a.  b(1.5). c ", {}, {span(2, 4), span(6, 13), span(14, 15, false)}},
      {"blank tail", "a. ", {}, {span(0, 2)}},
      {"only a tail", "x", {}, {span(0, 1, false)}},
      {"quoted full stop", "a \"b.\" c. d", {}, {span(0, 9), span(10, 11, false)}},
      {"open quote", "a. \"b. c.", {}, {span(0, 2), span(3, 6, true, 3), span(7, 9)}},
      {"open quote in the tail", "a. \"b", {}, {span(0, 2), span(3, 5, false, 3)}},
      // The lines "a \"b." and "c\". d." joined: each line's quote is open.
      {"quote open across lines", "a \"b. c\". d.", {6}, {span(0, 5, true, 2), span(6, 9, true, 7), span(10, 12)}},
      // The lines "a \"b" and "c\" d.": as one line, the pair protects nothing but blanks.
      {"one line pairs the quotes", "a \"b c\" d.", {}, {span(0, 10)}},
      {"empty", "", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(statement_spans(row.text, row.line_starts), row.expected);
  }
}

// Names are case-sensitive in both directions, and the numeric value of kCategorical is pinned at
// 4.
TEST(DataTypeTest, NamesRoundTrip) {
  const std::pair<DataType, const char*> rows[] = {
      {DataType::kProbability, "Probability"}, {DataType::kDensity, "Density"},         {DataType::kNumber, "Number"},
      {DataType::kBoolean, "Boolean"},         {DataType::kCategorical, "Categorical"},
  };
  for (const auto& [type, name] : rows) {
    EXPECT_EQ(data_type_name(type), name);
    EXPECT_EQ(data_type_from_name(name), type);
  }
  EXPECT_EQ(data_type_from_name("probability"), std::nullopt);
  EXPECT_EQ(static_cast<int>(DataType::kCategorical), 4);
}

// A model of every kind of statement, written as the language documents it; nothing is dropped.
const char* const kValidModel =
    "smoke(kitchen) <- source(\"/smoke\", Probability).\n"
    "temp(kitchen) <- source(\"/temp\", Density).\n"
    "door <- source(\"/door\", Boolean).\n"
    "{sunny, rainy} <- source(\"/weather\", Categorical).\n"
    "room(kitchen). alarm if door and not sunny.\n"
    "fire(X) <- P(0.7) if room(X) and smoke(X)\n"
    "    and temp(X) > 50.0. # degrees\n"
    "alarm <- P(0.3).\n"
    "alarm <- P(0.9) if fire(kitchen), temp(kitchen) < -1.5.\n"
    "alarm -> target(\"/alarm\").\n";

// A model with every kind of statement, a dropped one and an unfinished tail, and its records.
const char* const kModel =
    "# kitchen\n"
    "smoke(kitchen) <- source(\"/smoke\", Probability).\r\n"
    "temp(kitchen) <- source(\"/temp\", Number). # degrees\n"
    "{sunny, rainy} <- source(\"/weather\", Categorical).\n"
    "a <- source(\"/a\",Probability).\n"
    "room(kitchen).\n"
    "fire(X) <- P(0.7) if room(X) and smoke(X)\n"
    "    and temp(X) > 50.0.\n"
    "alarm <- P(0.9) if fire(kitchen) and not sunny.\n"
    "alarm -> target(\"/alarm\").\n"
    "unfinished";

// The records parse_statements must make from kModel, with the line where each record's text
// starts. Rules keep their text with line breaks joined into one blank.
ModelStatements expected_model() {
  ModelStatements expected;
  // The fire rule's comparison becomes a literal in place, after the two plain literals it follows
  // in the body.
  expected.rules = {
      Rule{std::nullopt, "room(kitchen)", {}, {}, "room(kitchen)."},
      Rule{0.7,
           "fire(X)",
           {"room(X)", "smoke(X)", "quorl_temp_gt_50(X)"},
           {Comparison{"temp(X)", "quorl_temp_gt_50(X)", 50.0, '>', true}},
           "fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0."},
      Rule{0.9, "alarm", {"fire(kitchen)", "not sunny"}, {}, "alarm <- P(0.9) if fire(kitchen) and not sunny."},
  };
  expected.sources = {
      Source{"smoke(kitchen)", "/smoke", DataType::kProbability},
      Source{"temp(kitchen)", "/temp", DataType::kNumber},
  };
  expected.categorical_sources = {CategoricalSource{{"sunny", "rainy"}, "/weather"}};
  expected.targets = {Target{"alarm", "/alarm"}};
  expected.dropped = {
      DroppedText{5, "a <- source(\"/a\",Probability).", DroppedKind::kStatement},
      DroppedText{11, "unfinished", DroppedKind::kUnfinished},
  };
  // The line where each record's text starts.
  expected.rules[0].line = 6;
  expected.rules[1].line = 7;
  expected.rules[2].line = 9;
  expected.sources[0].line = 2;
  expected.sources[1].line = 3;
  expected.categorical_sources[0].line = 4;
  expected.targets[0].line = 10;
  return expected;
}

TEST(ParseStatementsTest, FillsEachListInStatementOrder) {
  Result<ModelStatements> parsed = parse_statements(kModel);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // Each list is compared on its own, so a failure names the list that differs.
  EXPECT_EQ(parsed->rules, expected_model().rules);
  EXPECT_EQ(parsed->sources, expected_model().sources);
  EXPECT_EQ(parsed->categorical_sources, expected_model().categorical_sources);
  EXPECT_EQ(parsed->targets, expected_model().targets);
  EXPECT_EQ(parsed->dropped, expected_model().dropped);
}

// Short names for the dropped-text kinds used in the tables below.
constexpr DroppedKind kWhole = DroppedKind::kStatement;
constexpr DroppedKind kFragment = DroppedKind::kFragment;
constexpr DroppedKind kUnfinished = DroppedKind::kUnfinished;
constexpr DroppedKind kOpenQuote = DroppedKind::kOpenQuote;
constexpr DroppedKind kSourceKind = DroppedKind::kSourceKind;

// The reason of a source statement dropped for a kind word that names no kind.
std::string unknown_kind(std::string_view kind) {
  return "unknown source kind '" + std::string(kind) +
         "' (the kinds are Probability, Density, Number, Boolean and Categorical, with their capitals)";
}

// Dropped text comes in kinds. A whole statement no parser takes is one kind. Text left beside a
// match is a fragment, and text after the last full stop is unfinished. A statement with an
// unclosed quote is another kind, and a source whose kind word is wrong carries a reason. A
// statement with several problems is reported once. "xyz alarm. 5" yields the fragment "xyz"
// before the fact and the unfinished "5" after it.
TEST(ParseStatementsTest, ReportsWhatNoParserTakesWithItsLine) {
  struct Row {
    const char* name;
    std::string model;
    std::vector<DroppedText> expected;
  };
  const Row rows[] = {
      {"misspelt data type",
       R"(burglary <- source("/b", Probabilty).)",
       {{1, R"(burglary <- source("/b", Probabilty).)", kSourceKind, unknown_kind("Probabilty")}}},
      {"topic without slash",
       "a.\n"
       R"(alarm -> target("alarm").)",
       {{2, R"(alarm -> target("alarm").)", kWhole}}},
      {"missing full stop merges two statements",
       R"(alarm <- P(0.9) if burglary alarm -> target("/al").)",
       {{1, "alarm <- P(0.9) if burglary", kFragment}}},
      {"text before the atom", R"(xyz burglary <- source("/s/b", Probability).)", {{1, "xyz", kFragment}}},
      {"text after the match", "a.5 b.", {{1, "5 b.", kFragment}}},
      {"text on both sides", "xyz alarm. 5", {{1, "xyz", kFragment}, {1, "5", kUnfinished}}},
      {"number read as an atom", "alarm <- 0.9 if burglary.", {{1, "alarm <- 0.9 if burglary.", kWhole}}},
      {"body not read whole", "a.\nt <- P(0.5) if a and\nu if b.\nc.", {{2, "t <- P(0.5) if a and u if b.", kWhole}}},
      {"unclosed quote",
       "b <- source(\"/b, Probability).\n"
       "t if b.\n"
       "t -> target(\"/t\").",
       {{1, "b <- source(\"/b, Probability).", kOpenQuote}}},
      {"unclosed quote named by its line",
       "t <- P(0.5)\n"
       "  if \"b.\n"
       "u \"x\" \"y.",
       {{2, "t <- P(0.5) if \"b.", kOpenQuote}, {3, "u \"x\" \"y.", kOpenQuote}}},
      {"last statement without full stop", "a.\n\nb <- P(0.5)", {{3, "b <- P(0.5)", kUnfinished}}},
      {"full stops inside quotes",
       R"(a <- source("/s. alarm <- P(0.9) if b. b. x", Probability).)",
       {{1, R"(a <- source("/s. alarm <- P(0.9) if b. b. x", Probability).)", kWhole}}},
      {"a stray full stop", "a. . b.", {{1, ".", kWhole}}},
      {"lines of statements and fragments",
       "# comment\n"
       "\n"
       "burglary <- source(\"/b\", Probabilty). # typo\r\n"
       "alarm <- P(0.9)\n"
       "  if burglary\n"
       "alarm -> target(\"/al\").\n"
       "room(kitchen). x\n"
       "  y. z\n",
       {{3, R"(burglary <- source("/b", Probabilty).)", kSourceKind, unknown_kind("Probabilty")},
        {4, "alarm <- P(0.9) if burglary", kFragment},
        {7, "x", kFragment},
        {8, "z", kUnfinished}}},
      {"blank lines, comments and valid statements", "\n  # a note\n\n" + std::string(kValidModel), {}},
  };
  // Only the dropped list is checked here; every row must still parse without error.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<ModelStatements> parsed = parse_statements(row.model);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->dropped, row.expected);
  }
}

// Every message has the form "line N: <reason>, ignored: <text>". The kSourceKind reason is taken
// from the record rather than a fixed phrase.
TEST(ParseStatementsTest, DroppedTextMessages) {
  EXPECT_EQ(dropped_text_message({3, R"(alarm -> target("alarm").)", kWhole}),
            R"(line 3: statement not understood, ignored: alarm -> target("alarm").)");
  EXPECT_EQ(dropped_text_message({1, "alarm <- P(.9) if", kFragment}),
            "line 1: text not understood, ignored: alarm <- P(.9) if");
  EXPECT_EQ(dropped_text_message({12, "b", kUnfinished}), "line 12: text after the last full stop, ignored: b");
  EXPECT_EQ(dropped_text_message({2, R"(a <- source("/a, Number).)", kOpenQuote}),
            R"(line 2: statement with an unclosed quote, ignored: a <- source("/a, Number).)");
  EXPECT_EQ(dropped_text_message({4, R"(a <- source("/a", Numbr).)", kSourceKind, unknown_kind("Numbr")}),
            "line 4: " + unknown_kind("Numbr") + R"(, ignored: a <- source("/a", Numbr).)");
}

TEST(ParseStatementsTest, ASourceStatementDroppedForItsKindWordSaysWhy) {
  struct Row {
    const char* statement;
    // The reason of the dropped record when the kind word is at fault.
    std::optional<std::string> reason;  // none: not understood, for another cause
  };
  // A kind reason is given only when the rest of the statement has the source form: a quoted topic
  // with a leading slash, a blank after the comma and one kind word. Blanks around the
  // parentheses, comma and full stop are allowed there, and words before the atom are ignored. A
  // misspelt kind with an unquoted topic is dropped as a whole statement without a reason.
  const Row rows[] = {
      {R"(b <- source("/b", Probabilty).)", unknown_kind("Probabilty")},
      {R"(b <- source("/b", probability).)", unknown_kind("probability")},
      {R"(b <- source("/b", BOOLEAN).)", unknown_kind("BOOLEAN")},
      {R"(temp(k, h) <- source( "/t" ,Numbr ) .)", unknown_kind("Numbr")},
      {R"(x b <- source("/b", Bool).)", unknown_kind("Bool")},
      {R"({a, b} <- source("/w", Categoricl).)", unknown_kind("Categoricl")},
      {R"({a, b} <- source("/w", Probability).)", "categories in braces take the kind Categorical, not Probability"},
      {R"(b <- source("/b", Categorical).)",
       "the kind Categorical takes its categories in braces, such as {sunny, rainy}"},
      // A kind that fits its form: the statement fails on something else.
      {R"(b <- source("b", Probability).)", std::nullopt},
      {R"(b <- source("/b",Probability).)", std::nullopt},
      {R"({a, b} <- source("w", Categorical).)", std::nullopt},
      {R"(b <- source("/b", Probability, Number).)", std::nullopt},
      {R"(b <- source(/b, Probabilty).)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statement);
    Result<ModelStatements> parsed = parse_statements(row.statement);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const DroppedText expected =
        row.reason ? DroppedText{1, row.statement, kSourceKind, *row.reason} : DroppedText{1, row.statement, kWhole};
    EXPECT_EQ(parsed->dropped, std::vector<DroppedText>{expected});
    // A statement dropped for its kind word adds no source of either sort.
    EXPECT_TRUE(parsed->sources.empty());
    EXPECT_TRUE(parsed->categorical_sources.empty());
  }
}

// Eight threads each parse kModel forty times, and every result must equal the records one thread
// gets alone.
TEST(ParseStatementsTest, ThreadsParsingAtOnceGetTheSameRecords) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 40;
  const ModelStatements expected = expected_model();
  std::vector<std::vector<ModelStatements>> results(kThreads);
  // Every thread waits at the latch until all eight have arrived, so their first parses start
  // together.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // Each thread writes only to results[t], its own vector, so the threads share no written data
    // and need no lock.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();  // the first searches, which build the patterns, overlap
      for (std::size_t round = 0; round < kRounds; ++round) {
        Result<ModelStatements> parsed = parse_statements(kModel);
        // A failed parse is stored as an empty record, so it fails the comparison below instead of
        // ending the thread.
        results[t].push_back(parsed.ok() ? std::move(parsed).value() : ModelStatements{});
      }
    });
  }
  // All threads are joined before any result is read.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), kRounds);
    for (const ModelStatements& parsed : results[t]) EXPECT_EQ(parsed, expected) << "thread " << t;
  }
}

}  // namespace
}  // namespace quorl
