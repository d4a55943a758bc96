// Cutting a model into statements and reading each statement into its record.
#include "language/concepts.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/text.h"
#include "language/names.h"
#include "language/pattern.h"
#include "language/statement_patterns.h"

namespace quorl {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

Error non_ascii_number(std::string_view number, std::string_view statement) {
  return Error{ErrorKind::kRuntime, "Number '" + std::string(number) + "' in statement '" + std::string(statement) +
                                        "' is not written with the ASCII digits 0 to 9"};
}

// read_number reads a number that a pattern cut out as [+-]?\d+(\.\d+)?. The patterns admit
// every Unicode decimal digit, so the ASCII digits are checked here. A magnitude beyond the
// range of a double reads as infinity, one too small for it as zero.
Result<double> read_number(std::string_view number, std::string_view statement) {
  std::string_view unsigned_part = number;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);  // from_chars takes no '+'
  }
  const std::size_t point = unsigned_part.find('.');
  const std::string_view integral = unsigned_part.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : unsigned_part.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    for (char c : digits) {
      if (!is_ascii_digit(c)) return false;
    }
    return !digits.empty();
  };
  if (!all_digits(integral) || (point != std::string_view::npos && !all_digits(fraction))) {
    return non_ascii_number(number, statement);
  }
  double value = 0.0;
  const char* end = unsigned_part.data() + unsigned_part.size();
  const auto [stop, status] = std::from_chars(unsigned_part.data(), end, value, std::chars_format::fixed);
  if (status == std::errc::result_out_of_range) {
    const bool at_least_one = integral.find_first_not_of('0') != std::string_view::npos;
    value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (status != std::errc() || stop != end) {
    panic("Number '" + std::string(number) + "' of the statement pattern was not read whole");
  }
  return negative ? -value : value;
}

// comparison_name names a comparison in a rule body: by its predicate and arguments when it
// has variables, by the whole atom otherwise.
std::string comparison_name(const Comparison& comparison) {
  if (!comparison.has_variables) {
    return ground_comparison_name(comparison.atom, comparison.op, comparison.threshold);
  }
  std::string name = variable_comparison_name(atom_predicate(comparison.atom), comparison.op, comparison.threshold);
  name += '(';
  if (const auto arguments = atom_arguments(comparison.atom)) append_joined(name, *arguments, ", ");
  name += ')';
  return name;
}

// read_comparisons reads the comparisons of a rule body into `rule` and gives the body with
// each comparison replaced by its name.
Result<std::string> read_comparisons(std::string_view body, std::string_view statement, Rule& rule) {
  Result<std::vector<Match>> matches = comparison_regex().find_all(body);
  QUORL_TRY(matches);
  std::string named_body;
  std::size_t copied = 0;
  for (const Match& match : *matches) {
    Comparison comparison;
    comparison.atom = *match.group("comp_atom");
    comparison.op = match.group("comp_op")->front();
    Result<double> threshold = read_number(*match.group("comp_threshold"), statement);
    QUORL_TRY(threshold);
    comparison.threshold = *threshold;
    comparison.has_variables = contains_variables(comparison.atom);
    comparison.name = comparison_name(comparison);
    named_body.append(body, copied, match.begin() - copied);
    named_body += comparison.name;
    copied = match.end();
    rule.comparisons.push_back(std::move(comparison));
  }
  named_body.append(body, copied);
  return named_body;
}

// Accepted is a statement's record and the bytes of the statement that its parser's match covers.
struct Accepted {
  Statement record;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// accept_with gives none when `pattern` does not match `statement`, else what `read` makes of
// the first match, with the match's range.
template <class Record, class Read>
Result<std::optional<Accepted>> accept_with(const Pattern& pattern, std::string_view statement, Read read) {
  Result<std::optional<Match>> found = pattern.search(statement);
  QUORL_TRY(found);
  if (!*found) return std::optional<Accepted>();
  Result<Record> record = read(**found);
  QUORL_TRY(record);
  return std::optional<Accepted>(
      Accepted{Statement(std::in_place_type<Record>, std::move(record).value()), (*found)->begin(), (*found)->end()});
}

Result<std::optional<Accepted>> accept_categorical_source(std::string_view statement) {
  return accept_with<CategoricalSource>(categorical_regex(), statement, [](const Match& match) {
    CategoricalSource source;
    // Categories are atoms: a comma inside an argument list does not end one.
    for (std::string_view category : split_outside_parentheses(*match.group("categories"), ',')) {
      if (!category.empty()) source.categories.emplace_back(category);
    }
    source.topic = *match.group("topic");
    return Result<CategoricalSource>(std::move(source));
  });
}

Result<std::optional<Accepted>> accept_source(std::string_view statement) {
  return accept_with<Source>(source_regex(), statement, [](const Match& match) {
    const std::optional<DataType> dtype = data_type_from_name(*match.group("dtype"));
    if (!dtype) panic("Source pattern admitted an unknown data type");
    return Result<Source>(Source{
        .atom = std::string(*match.group("atom")),
        .topic = std::string(*match.group("topic")),
        .dtype = *dtype,
    });
  });
}

Result<std::optional<Accepted>> accept_target(std::string_view statement) {
  return accept_with<Target>(target_regex(), statement, [](const Match& match) {
    return Result<Target>(Target{
        .atom = std::string(*match.group("atom")),
        .topic = std::string(*match.group("topic")),
    });
  });
}

Result<std::optional<Accepted>> accept_rule(std::string_view statement) {
  return accept_with<Rule>(rule_regex(), statement, [statement](const Match& match) -> Result<Rule> {
    Rule rule;
    Result<std::string> named_body = read_comparisons(match.group("body").value_or(""), statement, rule);
    QUORL_TRY(named_body);
    Result<std::string> separated = and_regex().replace_all(*named_body, " ");
    QUORL_TRY(separated);
    Result<std::vector<Match>> literals = literal_regex().find_all(*separated);
    QUORL_TRY(literals);
    for (const Match& literal : *literals) rule.literals.emplace_back(literal.text());
    if (const auto probability = match.group("probability")) {
      Result<double> value = read_number(*probability, statement);
      QUORL_TRY(value);
      rule.probability = *value;
    }
    rule.head = *match.group("atom");
    rule.text = statement;
    return rule;
  });
}

// inside_quotes tells whether byte `offset` of `text` lies inside quoted text: after an odd
// number of '"'.
bool inside_quotes(std::string_view text, std::size_t offset) {
  return std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '"') % 2 != 0;
}

// accept_statement offers `statement` to the parsers in their order. A match that begins or
// ends inside quotes is passed over: a rule could otherwise be read out of a quoted topic.
Result<std::optional<Accepted>> accept_statement(std::string_view statement) {
  using Parser = Result<std::optional<Accepted>> (*)(std::string_view);
  for (Parser parser : {&accept_categorical_source, &accept_source, &accept_target, &accept_rule}) {
    Result<std::optional<Accepted>> accepted = parser(statement);
    if (!accepted) return accepted;
    if (*accepted && !inside_quotes(statement, (*accepted)->begin) && !inside_quotes(statement, (*accepted)->end)) {
      return accepted;
    }
  }
  return std::optional<Accepted>();
}

// JoinedModel: the surviving lines of a model joined by single blanks, and for each of them its
// offset in the joined text and its 1-based line in the model.
struct JoinedModel {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> line_starts;

  // line_at gives the model line of the joined text's byte `offset`.
  std::size_t line_at(std::size_t offset) const {
    const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset,
                                        [](std::size_t value, const auto& start) { return value < start.first; });
    return after == line_starts.begin() ? 1 : std::prev(after)->second;
  }
};

JoinedModel join_model_lines(std::string_view model) {
  JoinedModel joined;
  std::size_t position = 0;
  std::size_t counted = 0;  // line feeds are counted up to here
  std::size_t line = 1;
  while (const auto surviving = next_model_line(model, position)) {
    const std::size_t begin = static_cast<std::size_t>(surviving->data() - model.data());
    line += static_cast<std::size_t>(std::count(model.begin() + static_cast<std::ptrdiff_t>(counted),
                                                model.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
    counted = begin;
    if (!joined.text.empty()) joined.text += ' ';
    joined.line_starts.emplace_back(joined.text.size(), line);
    joined.text += *surviving;
  }
  return joined;
}

}  // namespace

std::string_view data_type_name(DataType type) {
  switch (type) {
    case DataType::kProbability: return "Probability";
    case DataType::kDensity: return "Density";
    case DataType::kNumber: return "Number";
    case DataType::kBoolean: return "Boolean";
    case DataType::kCategorical: return "Categorical";
  }
  panic("DataType out of range");
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  for (DataType type :
       {DataType::kProbability, DataType::kDensity, DataType::kNumber, DataType::kBoolean, DataType::kCategorical}) {
    if (data_type_name(type) == name) return type;
  }
  return std::nullopt;
}

std::optional<std::string_view> next_model_line(std::string_view model, std::size_t& position) {
  while (position < model.size()) {
    const std::size_t feed = model.find('\n', position);
    std::string_view line = model.substr(position, feed == std::string_view::npos ? feed : feed - position);
    position = feed == std::string_view::npos ? model.size() : feed + 1;
    // A carriage return goes with the line feed right after it; any other stays in the line.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line.substr(0, line.find('#')));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::vector<StatementSpan> statement_spans(std::string_view text) {
  std::vector<StatementSpan> spans;
  const auto add = [&](std::size_t begin, std::size_t end, bool finished) {
    const std::string_view piece = trim_white_space(text.substr(begin, end - begin));
    if (piece.empty()) return;
    const std::size_t piece_begin = static_cast<std::size_t>(piece.data() - text.data());
    spans.push_back(StatementSpan{piece_begin, piece_begin + piece.size(), finished});
  };
  std::size_t begin = 0;
  bool quoted = false;
  // Byte by byte: '.', '"' and the ASCII digits never occur inside a multi-byte UTF-8 character.
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '"') quoted = !quoted;
    if (text[k] != '.' || quoted || (k + 1 < text.size() && is_ascii_digit(text[k + 1]))) continue;
    add(begin, k + 1, true);
    begin = k + 1;
  }
  add(begin, text.size(), false);
  return spans;
}

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> statements;
  for (const StatementSpan& span : statement_spans(text)) {
    if (span.finished) statements.emplace_back(text.substr(span.begin, span.end - span.begin));
  }
  return statements;
}

std::vector<std::string> parse_model(std::string_view model) { return split_statements(join_model_lines(model).text); }

Result<std::optional<Statement>> parse_statement(std::string_view statement) {
  Result<std::optional<Accepted>> accepted = accept_statement(statement);
  QUORL_TRY(accepted);
  if (!*accepted) return std::optional<Statement>();
  return std::optional<Statement>(std::move((*accepted)->record));
}

std::string dropped_text_message(const DroppedText& dropped) {
  std::string_view what = "statement not understood";
  if (dropped.kind == DroppedKind::kFragment) what = "text not understood";
  if (dropped.kind == DroppedKind::kUnfinished) what = "text after the last full stop";
  return concatenate({"line ", std::to_string(dropped.line), ": ", what, ", ignored: ", dropped.text});
}

Result<ModelStatements> parse_statements(std::string_view model) {
  const JoinedModel joined = join_model_lines(model);
  ModelStatements statements;
  // Every piece is a view into the joined text, whose offsets give the model lines.
  const auto drop = [&](std::string_view piece, DroppedKind kind) {
    piece = trim_white_space(piece);
    if (piece.empty()) return;
    const std::size_t offset = static_cast<std::size_t>(piece.data() - joined.text.data());
    statements.dropped.push_back(DroppedText{joined.line_at(offset), std::string(piece), kind});
  };
  for (const StatementSpan& span : statement_spans(joined.text)) {
    const std::string_view statement = std::string_view(joined.text).substr(span.begin, span.end - span.begin);
    if (!span.finished) {
      drop(statement, DroppedKind::kUnfinished);
      continue;
    }
    Result<std::optional<Accepted>> accepted = accept_statement(statement);
    QUORL_TRY(accepted);
    if (!*accepted) {
      drop(statement, DroppedKind::kStatement);
      continue;
    }
    drop(statement.substr(0, (*accepted)->begin), DroppedKind::kFragment);
    drop(statement.substr((*accepted)->end), DroppedKind::kFragment);
    const std::size_t line = joined.line_at(span.begin + (*accepted)->begin);
    std::visit(
        [&statements, line]<class Record>(Record&& record) {
          record.line = line;
          if constexpr (std::is_same_v<std::decay_t<Record>, Rule>) {
            statements.rules.push_back(std::move(record));
          } else if constexpr (std::is_same_v<std::decay_t<Record>, Source>) {
            statements.sources.push_back(std::move(record));
          } else if constexpr (std::is_same_v<std::decay_t<Record>, CategoricalSource>) {
            statements.categorical_sources.push_back(std::move(record));
          } else {
            statements.targets.push_back(std::move(record));
          }
        },
        std::move((*accepted)->record));
  }
  return statements;
}

}  // namespace quorl
