// Statements of a model and the records they are read into.
//
// A model text is cut into statements, and each statement is offered to the categorical-source,
// source, target and rule parsers in that order; the first that accepts it gives its record.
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

  bool operator==(const Rule&) const = default;
};

// Source feeds an atom from a topic. Its dtype is never kCategorical.
struct Source {
  std::string atom;
  std::string topic;  // the channel path without quotes, e.g. /s/burglary
  DataType dtype = DataType::kProbability;

  bool operator==(const Source&) const = default;
};

// Target names the atom whose probability is wanted and the topic it is reported under.
struct Target {
  std::string atom;
  std::string topic;

  bool operator==(const Target&) const = default;
};

// CategoricalSource declares mutually exclusive category atoms fed from one topic.
struct CategoricalSource {
  std::vector<std::string> categories;  // in written order; may be empty
  std::string topic;

  bool operator==(const CategoricalSource&) const = default;
};

// Statement is the record of one accepted statement.
using Statement = std::variant<CategoricalSource, Source, Target, Rule>;

// ModelStatements holds the records of a whole model, each list in statement order.
struct ModelStatements {
  std::vector<Rule> rules;
  std::vector<Source> sources;
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;

  bool operator==(const ModelStatements&) const = default;
};

// next_model_line gives the next line of `model` at or after byte `position` that is not empty
// once its comment ('#' to the line end) and its surrounding white space are removed, and moves
// `position` past that line; gives none at the end of the text. Lines end at a line feed, which
// takes a carriage return directly before it along.
std::optional<std::string_view> next_model_line(std::string_view model, std::size_t& position);

// split_statements cuts `text` after every '.' that is not followed by an ASCII digit, trims the
// pieces and gives the non-empty ones; text after the last such '.' is discarded.
std::vector<std::string> split_statements(std::string_view text);

// parse_model gives the statements of a model: its surviving lines joined by single blanks,
// then split into statements, each ending with its full stop.
std::vector<std::string> parse_model(std::string_view model);

// The statement parsers give their record, or none when their pattern does not match the
// statement. Errors: text that is not valid UTF-8, a statement too complex for the matcher, and
// (rules only) a number written with digits other than ASCII 0-9.
Result<std::optional<CategoricalSource>> parse_categorical_source(std::string_view statement);
Result<std::optional<Source>> parse_source(std::string_view statement);
Result<std::optional<Target>> parse_target(std::string_view statement);
Result<std::optional<Rule>> parse_rule(std::string_view statement);

// parse_statement offers `statement` to the four parsers in the order above; none when no
// parser accepts it.
Result<std::optional<Statement>> parse_statement(std::string_view statement);

// parse_statements parses every statement of `model`, dropping those that no parser accepts.
Result<ModelStatements> parse_statements(std::string_view model);

}  // namespace quorl
