// Statements of a model and the records they are read into.
//
// A model text is cut into statements, and each statement is offered to the categorical-source,
// source, target and rule parsers in that order; the first that accepts it gives its record.
// What no parser takes is kept, with its line, for the compile warnings; a statement that a parser
// takes but the model may not hold (a probability outside [0, 1]), and one that holds a P( that
// the language does not read as a probability, are refused, with their lines.
//
//   ModelStatements read = read_statements(model_text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quorl {

// DataType is the kind of value a source's topic carries.
enum class DataType : std::uint8_t {
  kProbability = 0,
  kDensity = 1,
  kNumber = 2,
  kBoolean = 3,
  kCategorical = 4,
};

// data_type_name gives the word that names `type` in a model ("Probability", ...).
std::string_view data_type_name(DataType type);
// data_type_from_name reads that word, case-sensitive; anything else gives none.
std::optional<DataType> data_type_from_name(std::string_view name);

// Comparison is a threshold comparison of an atom inside a rule body.
struct Comparison {
  std::string atom;        // the compared atom, e.g. temp(X)
  std::string name;        // the atom that stands for the comparison in the rule body
  double threshold = 0.0;  // the number compared with
  char op = '>';           // '<' or '>'
  bool has_variables = false;

  bool operator==(const Comparison&) const = default;
};

// Rule is one rule statement.
struct Rule {
  std::optional<double> probability;  // the number inside P(...), when written
  std::string head;
  // The body literals in body order, each possibly beginning with "not" and the blanks after it
  // as written; comparisons are replaced by their names.
  std::vector<std::string> literals;
  std::vector<Comparison> comparisons;  // the body's comparisons, in body order
  std::string text;                     // the whole statement, final full stop included
  std::size_t line = 0;                 // the model line where the accepted text starts; 0 when parsed alone

  bool operator==(const Rule&) const = default;
};

// Source feeds an atom from a topic. Its dtype is never kCategorical.
struct Source {
  std::string atom;
  std::string topic;  // the channel path without quotes, e.g. /s/burglary
  DataType dtype = DataType::kProbability;
  std::size_t line = 0;  // as Rule::line

  bool operator==(const Source&) const = default;
};

// Target names the atom whose probability is wanted and the topic it is reported under.
struct Target {
  std::string atom;
  std::string topic;
  std::size_t line = 0;  // as Rule::line

  bool operator==(const Target&) const = default;
};

// CategoricalSource declares mutually exclusive category atoms fed from one topic.
struct CategoricalSource {
  std::vector<std::string> categories;  // in written order; a statement without any is not one
  std::string topic;
  std::size_t line = 0;  // as Rule::line

  bool operator==(const CategoricalSource&) const = default;
};

// Statement is the record of one accepted statement.
using Statement = std::variant<CategoricalSource, Source, Target, Rule>;

// DroppedKind tells what a piece of dropped model text was.
enum class DroppedKind : std::uint8_t {
  kStatement = 0,   // a statement that no parser accepts
  kFragment = 1,    // text of an accepted statement before or after its parser's match
  kUnfinished = 2,  // text after the last statement-ending full stop
  kOpenQuote = 3,   // a statement holding a double quote that its line leaves open
  kSourceKind = 4,  // a source statement that no parser accepts for its kind word, which `reason` names
};

// DroppedText is model text that no parser took: trimmed, its lines joined by single blanks as
// the statements are, with the 1-based line of the model text where it starts (for kOpenQuote,
// the line of the quote).
struct DroppedText {
  std::size_t line = 0;
  std::string text;
  DroppedKind kind = DroppedKind::kStatement;
  std::string reason{};  // for kSourceKind

  bool operator==(const DroppedText&) const = default;
};

// dropped_text_message is the one-line report of `dropped`, the same in the verbose trace and in
// the warning: "line 3: statement not understood, ignored: alarm -> target("alarm")."; a
// fragment says "text not understood", unfinished text "text after the last full stop", a
// statement with an open quote "statement with an unclosed quote", a source statement dropped for
// its kind word the reason: "line 1: unknown source kind 'Probabilty' (the kinds are Probability,
// Density, Number, Boolean and Categorical, with their capitals), ignored: b <- source(...).".
std::string dropped_text_message(const DroppedText& dropped);

// ModelStatements holds the records of a whole model, each list in statement order, the text
// that no parser took, in model order, and the statements refused, in model order, each as
// "line 2: probability 1.5 is outside [0, 1]".
struct ModelStatements {
  std::vector<Rule> rules;
  std::vector<Source> sources;
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;
  std::vector<DroppedText> dropped;
  std::vector<std::string> refusals;

  bool operator==(const ModelStatements&) const = default;
};

// next_model_line gives the next line of `model` at or after byte `position` that is not empty
// once its comment ('#' to the line end) and its surrounding white space are removed, and moves
// `position` past that line; gives none at the end of the text. Lines end at a line feed, which
// takes a carriage return directly before it along.
std::optional<std::string_view> next_model_line(std::string_view model, std::size_t& position);

// StatementSpan is the byte range [begin, end) of one trimmed, non-empty piece of a text;
// `finished` is false only for the text after the last statement-ending full stop; `open_quote`
// is the offset of the first double quote in the piece that its line leaves open.
struct StatementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool finished = true;
  std::optional<std::size_t> open_quote;

  bool operator==(const StatementSpan&) const = default;
};

// statement_spans cuts `text`, lines joined by single blanks with the lines after the first
// beginning at `line_starts` (ascending offsets), after every '.' that is neither followed by an
// ASCII digit nor inside double quotes, trims the pieces and gives the non-empty ones in order,
// the text after the last cut last and unfinished. The quotes of a line pair up in order; when a
// line holds an odd number of them, its last quote is open and protects no full stop, so that it
// costs only the statement it stands in.
std::vector<StatementSpan> statement_spans(std::string_view text, std::span<const std::size_t> line_starts = {});

// split_statements gives the texts of the finished statement_spans of `text`; text after the
// last statement-ending '.' is left out.
std::vector<std::string> split_statements(std::string_view text, std::span<const std::size_t> line_starts = {});

// parse_model gives the statements of a model: its surviving lines joined by single blanks,
// then split into statements, each ending with its full stop.
std::vector<std::string> parse_model(std::string_view model);

// parse_statement offers `statement` to the categorical-source, source, target and rule parsers
// in that order and gives the record of the first that accepts it, or none. A match that begins
// or ends inside double quotes is no acceptance: quoted text never becomes a statement of its
// own. Nor is a match that holds what its form does not take: an atom that is no solver atom
// (statement_patterns.h), a categorical source without a category ({ , }), or a rule body that is
// not read whole (literals joined by commas or "and", each an atom, "not" and an atom, or a
// comparison). Errors: text that is not valid UTF-8, a statement too complex for the matcher, and
// (rules only) a number written with digits other than ASCII 0-9 ("probability 0.٥ is not a
// number" for the probability).
Result<std::optional<Statement>> parse_statement(std::string_view statement);

// read_statements reads every statement of `model` as parse_model cuts it. It records in
// ModelStatements::dropped each statement with an open quote, each other statement that
// parse_statement does not accept (as kSourceKind where it is a source statement whose kind word
// is unknown, Categorical for an atom, or another kind for categories in braces), the non-blank
// text before or after the match of one that it accepts, and the non-blank text after the last
// statement; and in ModelStatements::refusals,
// each prefixed with the statement's line, the errors of parse_statement, every rule whose
// probability lies outside [0, 1], and every statement holding a P( (outside quotes, not ending a
// longer word) followed by text that is not a 0 or a 1, a point and ASCII digits, up to the next
// ")" or the full stop: "line 2: probability '1' is not read: write digits, a point and digits
// between 0 and 1, such as 1.0". A refused statement's record is left out.
ModelStatements read_statements(std::string_view model);

// parse_statements is read_statements, failing with its first refusal.
Result<ModelStatements> parse_statements(std::string_view model);

}  // namespace quorl
