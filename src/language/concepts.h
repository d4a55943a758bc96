// Statements of a model and the records they are read into.
//
// A model text is cut into statements, and each statement is offered to the categorical-source,
// source, target and rule parsers in that order; the first that accepts it gives its record.
// What no parser takes is kept, with its line, for the compile warnings.
//
//   Result<ModelStatements> parsed = parse_statements(model_text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  std::vector<std::string> categories;  // in written order; may be empty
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
};

// DroppedText is model text that no parser took: trimmed, its lines joined by single blanks as
// the statements are, with the 1-based line of the model text where it starts.
struct DroppedText {
  std::size_t line = 0;
  std::string text;
  DroppedKind kind = DroppedKind::kStatement;

  bool operator==(const DroppedText&) const = default;
};

// dropped_text_message is the one-line report of `dropped`, the same in the verbose trace and in
// the warning: "line 3: statement not understood, ignored: alarm -> target("alarm")."; a
// fragment says "text not understood", unfinished text "text after the last full stop".
std::string dropped_text_message(const DroppedText& dropped);

// ModelStatements holds the records of a whole model, each list in statement order, and the
// text that no parser took, in model order.
struct ModelStatements {
  std::vector<Rule> rules;
  std::vector<Source> sources;
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;
  std::vector<DroppedText> dropped;

  bool operator==(const ModelStatements&) const = default;
};

// next_model_line gives the next line of `model` at or after byte `position` that is not empty
// once its comment ('#' to the line end) and its surrounding white space are removed, and moves
// `position` past that line; gives none at the end of the text. Lines end at a line feed, which
// takes a carriage return directly before it along.
std::optional<std::string_view> next_model_line(std::string_view model, std::size_t& position);

// StatementSpan is the byte range [begin, end) of one trimmed, non-empty piece of a text;
// `finished` is false only for the text after the last statement-ending full stop.
struct StatementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool finished = true;

  bool operator==(const StatementSpan&) const = default;
};

// statement_spans cuts `text` after every '.' that is neither followed by an ASCII digit nor
// inside double quotes (each '"' opens or closes quoted text), trims the pieces and gives the
// non-empty ones in order, the text after the last cut last and unfinished.
std::vector<StatementSpan> statement_spans(std::string_view text);

// split_statements gives the texts of the finished statement_spans of `text`; text after the
// last statement-ending '.' is left out.
std::vector<std::string> split_statements(std::string_view text);

// parse_model gives the statements of a model: its surviving lines joined by single blanks,
// then split into statements, each ending with its full stop.
std::vector<std::string> parse_model(std::string_view model);

// parse_statement offers `statement` to the categorical-source, source, target and rule parsers
// in that order and gives the record of the first that accepts it, or none. A match that begins
// or ends inside double quotes is no acceptance: quoted text never becomes a statement of its
// own. Errors: text that is not valid UTF-8, a statement too complex for the matcher, and (rules
// only) a number written with digits other than ASCII 0-9.
Result<std::optional<Statement>> parse_statement(std::string_view statement);

// parse_statements parses every statement of `model` as parse_model cuts it, and records in
// ModelStatements::dropped each statement that parse_statement does not accept, the non-blank
// text before or after the match of one that it accepts, and the non-blank text after the last
// statement.
Result<ModelStatements> parse_statements(std::string_view model);

}  // namespace quorl
