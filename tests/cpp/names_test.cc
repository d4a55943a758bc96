// Atom texts and generated names: thresholds, comparison and cause names, sanitizing, white
// space, arguments, variables, grounding, user atoms and answer-set program lines.
#include "language/names.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "language_printers.h"

namespace quorl {
namespace {

// Used for the rows that need positive and negative infinity as thresholds.
constexpr double kInf = std::numeric_limits<double>::infinity();

// actual is computed when the row is built, so every call in a table runs before any row is
// compared.
struct TextRow {
  const char* name;
  std::string actual;
  std::string expected;
};

void check_text_rows(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// threshold_text writes a number in full decimal without an exponent, with an underscore for the
// point and neg for the minus sign, so it fits inside an atom name: 1.5 gives 1_5, and -50.0 gives
// neg50. The digits are the shortest that read back as the same double, so 0.1 + 0.2 gives
// 0_30000000000000004. Both zeros give 0, and infinities and NaN are written as words.
TEST(NameTest, ThresholdText) {
  const std::pair<double, std::string> rows[] = {
      {50.0, "50"},
      {1.5, "1_5"},
      {0.1, "0_1"},
      {0.5, "0_5"},
      {100.25, "100_25"},
      {123456.789, "123456_789"},
      {1e-7, "0_0000001"},
      {2.5e-3, "0_0025"},
      {0.1 + 0.2, "0_30000000000000004"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0_" + std::string(323, '0') + "5"},
      {0.0, "0"},
      {-0.0, "0"},
      {kInf, "inf"},
      {-1.5, "neg1_5"},
      {-50.0, "neg50"},
      {-1e23, "neg1" + std::string(23, '0')},
      {-kInf, "neginf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [threshold, expected] : rows) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(threshold_text(threshold), expected);
  }
}

// Ground comparison names drop blanks, turn parentheses and commas into underscores, trim
// underscores at the ends, then add lt or gt and the threshold; any operator other than '<' is
// written gt. Variable comparison names use the predicate as given, with the quorl_ prefix and no
// sanitizing. cause_name keeps the blank after a comma as a second underscore, so f(a, b) gives
// f_a__b_cause_12, while predicate_cause_name drops the arguments.
TEST(NameTest, ComparisonAndCauseNames) {
  check_text_rows({
      {"ground, lt", ground_comparison_name("temp(kitchen)", '<', 1.5), "temp_kitchen_lt_1_5"},
      {"ground, gt", ground_comparison_name("temp(kitchen)", '>', 50.0), "temp_kitchen_gt_50"},
      {"ground, blanks left out", ground_comparison_name("g(a, b)", '<', 2.0), "g_a_b_lt_2"},
      {"ground, blanks inside the parentheses", ground_comparison_name("temp( kitchen )", '>', 50.0),
       "temp_kitchen_gt_50"},
      {"ground, comma only", ground_comparison_name("f(a,b)", '<', 2.0), "f_a_b_lt_2"},
      {"ground, underscores trimmed", ground_comparison_name("_x_", '>', 1.0), "x_gt_1"},
      {"ground, any other operator", ground_comparison_name("t", '=', 1.0), "t_gt_1"},
      {"ground, negative", ground_comparison_name("t(x)", '<', -0.5), "t_x_lt_neg0_5"},
      {"ground, unicode", ground_comparison_name("température(cuisine)", '>', 30.0), "température_cuisine_gt_30"},
      {"variable", variable_comparison_name("temp", '>', 50.0), "quorl_temp_gt_50"},
      {"variable, predicate unsanitized", variable_comparison_name("Temp", '>', 5.0), "quorl_Temp_gt_5"},
      {"variable, no sanitizing at all", variable_comparison_name("a-b", '<', 1.0), "quorl_a-b_lt_1"},
      {"cause", cause_name("alarm", 1), "alarm_cause_1"},
      {"cause of a ground atom", cause_name("alarm(h1)", 0), "alarm_h1_cause_0"},
      {"cause, blank and comma", cause_name("f(a, b)", 12), "f_a__b_cause_12"},
      {"predicate cause", predicate_cause_name("fire(X)", 0), "fire_cause_0"},
      {"predicate cause without arguments", predicate_cause_name("alarm", 3), "alarm_cause_3"},
      {"predicate cause trimmed", predicate_cause_name("_f_(X)", 0), "f_cause_0"},
  });
}

// sanitize_name appends to its output rather than replacing it: "k_" plus "a b" gives k_a_b.
// Non-ASCII letters, digits and letter numbers stay, while ASCII punctuation and blanks each
// become one underscore. trim_underscores cuts only the ends.
TEST(NameTest, SanitizeAndTrim) {
  const auto sanitized_trimmed = [](std::string_view text) {
    std::string out;
    sanitize_name(text, out);
    return std::string(trim_underscores(out));
  };
  std::string appended = "k_";
  sanitize_name("a b", appended);
  check_text_rows({
      {"comma and blank", sanitized_trimmed("f(a, b)"), "f_a__b"},
      {"underscores at the ends", sanitized_trimmed("_x_"), "x"},
      {"accented letters stay", sanitized_trimmed("température(cuisine)"), "température_cuisine"},
      {"superscript digit stays", sanitized_trimmed("x\u00B2"), "x\u00B2"},
      {"letter numbers and ideographs stay", sanitized_trimmed("\u216B(\u65E5\u672C)"), "\u216B_\u65E5\u672C"},
      {"punctuation", sanitized_trimmed("a-b.c"), "a_b_c"},
      {"only underscores", sanitized_trimmed("__"), ""},
      {"sanitize appends", appended, "k_a_b"},
      {"trim keeps inner underscores", std::string(trim_underscores("__a_b__")), "a_b"},
      {"trim of nothing", std::string(trim_underscores("")), ""},
  });
}

// Unicode white space such as the no-break space, the ideographic space and the paragraph
// separator is trimmed, but the zero width space and U+180E are not, and bytes that are not valid
// UTF-8 are left as they are.
TEST(NameTest, TrimWhiteSpace) {
  check_text_rows({
      {"ascii", std::string(trim_white_space(" \t a b \n")), "a b"},
      {"unicode", std::string(trim_white_space("\u00A0x\u3000\u2029")), "x"},
      {"zero width space is no white space", std::string(trim_white_space("\u200Bx")), "\u200Bx"},
      {"U+180E is no white space", std::string(trim_white_space("x\u180E")), "x\u180E"},
      {"malformed bytes stay", std::string(trim_white_space(" \xff \x82")), "\xff \x82"},
  });
}

// atom_arguments gives nullopt for an atom without parentheses; otherwise it splits on commas and
// trims each piece, so empty arguments survive: f( ) has one empty argument and f(a,,b) has three.
TEST(NameTest, PredicatesAndArguments) {
  using Arguments = std::optional<std::vector<std::string_view>>;
  // clang-format off
  const std::pair<const char*, Arguments> rows[] = {
      {"alarm", std::nullopt},
      {"f(a, b)", Arguments({"a", "b"})},
      {"f(a,,b)", Arguments({"a", "", "b"})},
      {"f( )", Arguments({""})},
      {"f( x ,\u00A0y )", Arguments({"x", "y"})},
      {"temp(kitchen)", Arguments({"kitchen"})},
  };
  // clang-format on
  for (const auto& [atom, expected] : rows) {
    SCOPED_TRACE(atom);
    EXPECT_EQ(atom_arguments(atom), expected);
  }
  EXPECT_EQ(atom_predicate("temp(X)"), "temp");
  EXPECT_EQ(atom_predicate("alarm"), "alarm");
  // The predicate ends at the first opening parenthesis, whatever follows.
  EXPECT_EQ(atom_predicate("f(a)(b)"), "f");
}

// An atom has variables when the bare atom or any argument starts with an uppercase character,
// including the non-ASCII capitals in the rows; an underscore, a digit or a lowercase start does
// not count, and an empty argument beside X does not hide X.
TEST(NameTest, ContainsVariables) {
  // clang-format off
  const std::pair<const char*, bool> rows[] = {
      {"temp(X)", true},      {"temp(kitchen)", false}, {"f(a, Y)", true},    {"Temp", true},
      {"temp", false},        {"f(_x)", false},         {"f(\u00C9cu)", true}, {"\u00C9cu", true},
      {"", false},            {"f( , X)", true},        {"f(1A)", false},     {"f(aB)", false},
      {"f(\u24B6)", true},    {"f(\u216B)", true},
  };
  // clang-format on
  for (const auto& [atom, expected] : rows) {
    SCOPED_TRACE(atom);
    EXPECT_EQ(contains_variables(atom), expected);
  }
}

// ground_comparison matches a comparison with variables against a ground atom: the predicate and
// the argument count must agree and constant arguments must be equal. The result keeps the ground
// text as written and takes its name without blanks. f(X, X) still matches f(a, b) here. A
// comparison without variables, or a lone variable with no arguments, gives nullopt.
TEST(NameTest, GroundComparison) {
  const Comparison temp_x{"temp(X)", "quorl_temp_gt_50(X)", 50.0, '>', true};
  const Comparison f_x_b{"f(X, b)", "quorl_f_lt_2(X, b)", 2.0, '<', true};
  const Comparison f_x_x{"f(X, X)", "quorl_f_lt_2(X, X)", 2.0, '<', true};
  const Comparison ground{"temp(kitchen)", "temp_kitchen_gt_50", 50.0, '>', false};
  const Comparison alone{"Temp", "quorl_Temp_gt_5()", 5.0, '>', true};
  struct Row {
    const char* name;
    // A reference to the named comparisons above, which outlive the rows.
    const Comparison& comparison;
    const char* ground_atom;
    std::optional<Comparison> expected;
  };
  const Row rows[] = {
      {"matching argument", temp_x, "temp(kitchen)",
       Comparison{"temp(kitchen)", "temp_kitchen_gt_50", 50.0, '>', false}},
      {"argument count differs", temp_x, "temp(kitchen, hall)", std::nullopt},
      {"predicate differs", temp_x, "heat(kitchen)", std::nullopt},
      {"ground atom without arguments", temp_x, "temp", std::nullopt},
      {"constant argument equal", f_x_b, "f(a,b)", Comparison{"f(a,b)", "f_a_b_lt_2", 2.0, '<', false}},
      {"name follows the ground text without blanks", f_x_b, "f(a, b)",
       Comparison{"f(a, b)", "f_a_b_lt_2", 2.0, '<', false}},
      {"constant argument differs", f_x_b, "f(a, c)", std::nullopt},
      {"repeated variable meets different arguments", f_x_x, "f(a, b)",
       Comparison{"f(a, b)", "f_a_b_lt_2", 2.0, '<', false}},
      {"no variables", ground, "temp(kitchen)", std::nullopt},
      {"variable alone has no arguments", alone, "Temp", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ground_comparison(row.comparison, row.ground_atom), row.expected);
  }
}

// Only the lowercase word not followed by one space, tab, carriage return or newline is removed,
// together with that one blank, and this repeats: not not b gives b, but not followed by two
// spaces keeps one. A vertical tab does not count, and a bare not stays.
TEST(NameTest, StripNotPrefix) {
  const std::pair<const char*, const char*> rows[] = {
      {"not earthquake", "earthquake"},
      {"not not b", "b"},
      {"not  room(X)", " room(X)"},
      // Any blank after "not", as a rule body may write it; further blanks stay.
      {"not\tb", "b"},
      {"not\rb", "b"},
      {"not\nb", "b"},
      {"not\t \tb", " \tb"},
      {"not\tnot b", "b"},
      {"not\vb", "not\vb"},
      {"notable", "notable"},
      {"not", "not"},
      {"not ", ""},
      {"Not b", "Not b"},
  };
  for (const auto& [literal, expected] : rows) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(strip_not_prefix(literal), expected);
  }
}

// atom_signature writes name/arity with blanks trimmed. f() and f( ) both have arity 0, unlike
// atom_arguments, which gives f( ) one empty argument, and f(a,,b) has arity 3.
TEST(NameTest, AtomSignatures) {
  const std::pair<const char*, const char*> rows[] = {
      {"alarm", "alarm/0"},
      {"f(a, b)", "f/2"},
      {"f( a ,b )", "f/2"},
      {"s(X)", "s/1"},
      {"f()", "f/0"},
      {"f( )", "f/0"},
      {"f(a,,b)", "f/3"},
      {"temp(kitchen)", "temp/1"},
      {" room ( k ) ", "room/1"},
  };
  for (const auto& [atom, expected] : rows) {
    SCOPED_TRACE(atom);
    EXPECT_EQ(atom_signature(atom), expected);
  }
  EXPECT_EQ(atom_arity("g(a, b, c)"), 3u);
  EXPECT_EQ(signature_key("g", 3), "g/3");
}

// collect_source_signatures records each source's name/arity once, so the two temp sources give
// one temp/1. is_user_atom strips a leading not and is then false for a source signature or a name
// starting with quorl_ in lowercase.
TEST(NameTest, UserAtomsAndSourceSignatures) {
  const std::vector<Source> sources = {
      Source{"temp(kitchen)", "/t/k", DataType::kNumber},
      Source{"smoke(X)", "/s", DataType::kProbability},
      Source{"temp(hall)", "/t/h", DataType::kDensity},
      Source{"s", "/s0", DataType::kBoolean},
  };
  SourceSignatures signatures;
  collect_source_signatures(sources, signatures);
  EXPECT_EQ(signatures, (SourceSignatures{"temp/1", "smoke/1", "s/0"}));

  const SourceSignatures none;
  struct Row {
    const SourceSignatures& set;
    const char* literal;
    bool expected;
  };
  const Row rows[] = {
      {signatures, "smoke(X)", false},
      {signatures, "not smoke(X)", false},
      {signatures, "room(X)", true},
      {signatures, "not room(X)", true},
      {signatures, "quorl_temp_gt_50(X)", false},
      {signatures, "not quorl_temp_gt_50(X)", false},
      {signatures, "temp", true},  // temp/0 is no source: sources are told apart by arity
      {signatures, "s(X)", true},  // nor is s/1 beside the source s
      {signatures, "s", false},
      {signatures, "smoke(X, Y)", true},
      {signatures, "not  smoke(X)", false},  // blanks after not are no part of the atom
      {none, "smoke(X)", true},
      {none, "quorl_x", false},
      {none, "not quorl_x", false},
      {none, "Quorl_x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    EXPECT_EQ(is_user_atom(row.set, row.literal), row.expected);
  }
}

// A rule with a probability becomes a choice over its head in braces, and the probability itself
// is not written. Body literals are joined with a comma and a space exactly as stored, so the
// extra blanks after not stay.
TEST(NameTest, RuleToAsp) {
  check_text_rows({
      {"fact", rule_to_asp(Rule{std::nullopt, "room(kitchen)", {}, {}, "room(kitchen)."}), "room(kitchen).\n"},
      {"rule", rule_to_asp(Rule{std::nullopt, "alarm", {"burglary", "not earthquake"}, {}, ""}),
       "alarm :- burglary, not earthquake.\n"},
      {"with probability", rule_to_asp(Rule{0.9, "alarm", {"burglary"}, {}, ""}), "{alarm} :- burglary.\n"},
      {"probabilistic fact", rule_to_asp(Rule{0.3, "alarm", {}, {}, ""}), "{alarm}.\n"},
      {"literals as stored", rule_to_asp(Rule{std::nullopt, "fire(X)", {"room(X)", "not  quorl_t_gt_5(X)"}, {}, ""}),
       "fire(X) :- room(X), not  quorl_t_gt_5(X).\n"},
  });
}

}  // namespace
}  // namespace quorl
