// Cutting a model into statements and reading each statement into its record.
#include "language/concepts.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <span>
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

// What the refusal of a probability that the language does not read says it takes.
constexpr std::string_view kProbabilityForm = "write digits, a point and digits between 0 and 1, such as 1.0";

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

// is_solver_atom tells whether `text` is one atom as the solver reads it.
Result<bool> is_solver_atom(std::string_view text) {
  Result<std::optional<Match>> found = solver_atom_regex().search(text);
  QUORL_TRY(found);
  return found->has_value();
}

// read_body reads a rule body into the rule's literals and comparisons, each comparison replaced
// by its name, and tells whether the body was read whole: literals joined by commas or "and",
// each an atom, "not" and an atom, or a comparison, with nothing left over.
Result<bool> read_body(std::string_view body, std::string_view statement, Rule& rule) {
  Result<std::vector<Match>> matches = body_literal_regex().find_all(body);
  QUORL_TRY(matches);
  if (matches->empty() || !matches->back().group("last")) return false;
  for (const Match& match : *matches) {
    const std::optional<std::string_view> op = match.group("op");
    if (!op) {
      rule.literals.emplace_back(*match.group("literal"));
      continue;
    }
    Comparison comparison;
    comparison.atom = *match.group("atom");
    comparison.op = op->front();
    Result<double> threshold = read_number(*match.group("threshold"), statement);
    QUORL_TRY(threshold);
    comparison.threshold = *threshold;
    comparison.has_variables = contains_variables(comparison.atom);
    comparison.name = comparison_name(comparison);
    rule.literals.push_back(std::string(match.group("negation").value_or("")) + comparison.name);
    rule.comparisons.push_back(std::move(comparison));
  }
  return true;
}

// Accepted is a statement's record and the bytes of the statement that its parser's match covers.
struct Accepted {
  Statement record;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// accept_with gives none when `pattern` does not match `statement`, else what `read` makes of
// the first match (none when the match holds what its form does not take), with the match's
// range.
template <class Record, class Read>
Result<std::optional<Accepted>> accept_with(const Pattern& pattern, std::string_view statement, Read read) {
  Result<std::optional<Match>> found = pattern.search(statement);
  QUORL_TRY(found);
  if (!*found) return std::optional<Accepted>();
  Result<std::optional<Record>> record = read(**found);
  QUORL_TRY(record);
  if (!*record) return std::optional<Accepted>();
  return std::optional<Accepted>(
      Accepted{Statement(std::in_place_type<Record>, std::move(**record)), (*found)->begin(), (*found)->end()});
}

// all_solver_atoms tells whether every text of `atoms` is a solver atom.
template <class Atoms>
Result<bool> all_solver_atoms(const Atoms& atoms) {
  for (std::string_view atom : atoms) {
    Result<bool> readable = is_solver_atom(atom);
    if (!readable || !*readable) return readable;
  }
  return true;
}

Result<std::optional<Accepted>> accept_categorical_source(std::string_view statement) {
  return accept_with<CategoricalSource>(
      categorical_regex(), statement, [](const Match& match) -> Result<std::optional<CategoricalSource>> {
        CategoricalSource source;
        // Categories are atoms: a comma inside an argument list does not end one.
        for (std::string_view category : split_outside_parentheses(*match.group("categories"), ',')) {
          if (!category.empty()) source.categories.emplace_back(category);
        }
        // Without a category no world would be possible, and every target would read 0.
        if (source.categories.empty()) return std::optional<CategoricalSource>();
        Result<bool> readable = all_solver_atoms(source.categories);
        QUORL_TRY(readable);
        if (!*readable) return std::optional<CategoricalSource>();
        source.topic = *match.group("topic");
        return std::optional<CategoricalSource>(std::move(source));
      });
}

Result<std::optional<Accepted>> accept_source(std::string_view statement) {
  return accept_with<Source>(source_regex(), statement, [](const Match& match) -> Result<std::optional<Source>> {
    const std::optional<DataType> dtype = data_type_from_name(*match.group("dtype"));
    if (!dtype) panic("Source pattern admitted an unknown data type");
    Result<bool> readable = is_solver_atom(*match.group("atom"));
    QUORL_TRY(readable);
    if (!*readable) return std::optional<Source>();
    return std::optional<Source>(Source{
        .atom = std::string(*match.group("atom")),
        .topic = std::string(*match.group("topic")),
        .dtype = *dtype,
    });
  });
}

Result<std::optional<Accepted>> accept_target(std::string_view statement) {
  return accept_with<Target>(target_regex(), statement, [](const Match& match) -> Result<std::optional<Target>> {
    Result<bool> readable = is_solver_atom(*match.group("atom"));
    QUORL_TRY(readable);
    if (!*readable) return std::optional<Target>();
    return std::optional<Target>(Target{
        .atom = std::string(*match.group("atom")),
        .topic = std::string(*match.group("topic")),
    });
  });
}

Result<std::optional<Accepted>> accept_rule(std::string_view statement) {
  return accept_with<Rule>(rule_regex(), statement, [statement](const Match& match) -> Result<std::optional<Rule>> {
    Rule rule;
    rule.head = *match.group("atom");
    Result<bool> readable = is_solver_atom(rule.head);
    QUORL_TRY(readable);
    if (!*readable) return std::optional<Rule>();
    if (const auto body = match.group("body")) {
      Result<bool> whole = read_body(*body, statement, rule);
      QUORL_TRY(whole);
      if (!*whole) return std::optional<Rule>();
    }
    if (const auto probability = match.group("probability")) {
      Result<double> value = read_number(*probability, statement);
      if (!value) {
        return Error{ErrorKind::kRuntime, concatenate({"probability ", *probability, " is not a number"})};
      }
      rule.probability = *value;
    }
    rule.text = statement;
    return std::optional<Rule>(std::move(rule));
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

// unread_probability gives the text inside the first P( ... ) of `statement`, outside quotes and
// not ending a longer word, that the language does not read as a probability: a 0 or a 1, a point
// and digits. Without a closing parenthesis the text runs to the statement's full stop.
Result<std::optional<std::string_view>> unread_probability(std::string_view statement) {
  Result<std::vector<Match>> calls = probability_call_regex().find_all(statement);
  QUORL_TRY(calls);
  for (const Match& call : *calls) {
    if (inside_quotes(statement, call.begin())) continue;
    std::string_view text = statement.substr(call.end());
    const std::size_t close = text.find(')');
    text = close == std::string_view::npos ? text.substr(0, text.size() - (text.ends_with('.') ? 1 : 0))
                                           : text.substr(0, close);
    const bool read = text.size() > 2 && (text[0] == '0' || text[0] == '1') && text[1] == '.' &&
                      std::all_of(text.begin() + 2, text.end(), is_ascii_digit);
    if (!read) return std::optional<std::string_view>(text);
  }
  return std::optional<std::string_view>();
}

// JoinedModel: the surviving lines of a model joined by single blanks, and for each of them its
// offset in the joined text and its 1-based line in the model.
struct JoinedModel {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> line_starts;

  // offsets gives the offsets of the lines after the first, where statement_spans wants them.
  std::vector<std::size_t> offsets() const {
    std::vector<std::size_t> starts;
    for (std::size_t k = 1; k < line_starts.size(); ++k) starts.push_back(line_starts[k].first);
    return starts;
  }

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

std::vector<StatementSpan> statement_spans(std::string_view text, std::span<const std::size_t> line_starts) {
  // The quotes that their lines leave open, in text order: the last quote of a line that holds an
  // odd number of them.
  std::vector<std::size_t> open_quotes;
  for (std::size_t k = 0; k <= line_starts.size(); ++k) {
    const std::size_t begin = k == 0 ? 0 : line_starts[k - 1];
    const std::size_t end = k == line_starts.size() ? text.size() : line_starts[k];
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t at = begin; at < end; ++at) {
      if (text[at] == '"') {
        ++count;
        last = at;
      }
    }
    if (count % 2 != 0) open_quotes.push_back(last);
  }
  std::vector<StatementSpan> spans;
  const auto add = [&](std::size_t begin, std::size_t end, bool finished) {
    const std::string_view piece = trim_white_space(text.substr(begin, end - begin));
    if (piece.empty()) return;
    const std::size_t piece_begin = static_cast<std::size_t>(piece.data() - text.data());
    StatementSpan span{piece_begin, piece_begin + piece.size(), finished, std::nullopt};
    const auto open = std::lower_bound(open_quotes.begin(), open_quotes.end(), span.begin);
    if (open != open_quotes.end() && *open < span.end) span.open_quote = *open;
    spans.push_back(span);
  };
  std::size_t begin = 0;
  bool quoted = false;
  auto next_open = open_quotes.begin();
  // Byte by byte: '.', '"' and the ASCII digits never occur inside a multi-byte UTF-8 character.
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '"') {
      if (next_open != open_quotes.end() && *next_open == k) {
        ++next_open;  // a quote its line leaves open protects nothing
      } else {
        quoted = !quoted;
      }
    }
    if (text[k] != '.' || quoted || (k + 1 < text.size() && is_ascii_digit(text[k + 1]))) continue;
    add(begin, k + 1, true);
    begin = k + 1;
  }
  add(begin, text.size(), false);
  return spans;
}

std::vector<std::string> split_statements(std::string_view text, std::span<const std::size_t> line_starts) {
  std::vector<std::string> statements;
  for (const StatementSpan& span : statement_spans(text, line_starts)) {
    if (span.finished) statements.emplace_back(text.substr(span.begin, span.end - span.begin));
  }
  return statements;
}

std::vector<std::string> parse_model(std::string_view model) {
  const JoinedModel joined = join_model_lines(model);
  return split_statements(joined.text, joined.offsets());
}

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
  if (dropped.kind == DroppedKind::kOpenQuote) what = "statement with an unclosed quote";
  if (dropped.kind == DroppedKind::kSourceKind) what = dropped.reason;
  return concatenate({"line ", std::to_string(dropped.line), ": ", what, ", ignored: ", dropped.text});
}

namespace {

// source_kind_reason says why a statement that no parser took is not read when its kind word is
// to blame: a source call whose kind names none of the kinds (case matters), Categorical for an
// atom, or another kind for categories in braces. None for any other statement, including one
// whose kind fits its form, which fails on something else.
std::optional<std::string> source_kind_reason(std::string_view statement) {
  Result<std::optional<Match>> found = source_kind_regex().search(statement);
  if (!found || !*found) return std::nullopt;
  const std::string_view kind = (*found)->group("kind").value_or("");
  const bool braces = (*found)->group("braces").has_value();
  const std::optional<DataType> type = data_type_from_name(kind);
  if (!type) {
    return concatenate(
        {"unknown source kind '", kind,
         "' (the kinds are Probability, Density, Number, Boolean and Categorical, with their capitals)"});
  }
  if (*type == DataType::kCategorical && !braces) {
    return std::string("the kind Categorical takes its categories in braces, such as {sunny, rainy}");
  }
  if (*type != DataType::kCategorical && braces) {
    return concatenate({"categories in braces take the kind Categorical, not ", kind});
  }
  return std::nullopt;
}

}  // namespace

ModelStatements read_statements(std::string_view model) {
  const JoinedModel joined = join_model_lines(model);
  ModelStatements statements;
  // Every piece is a view into the joined text, whose offsets give the model lines.
  const auto line_of = [&](std::string_view piece) {
    return joined.line_at(static_cast<std::size_t>(piece.data() - joined.text.data()));
  };
  const auto drop = [&](std::string_view piece, DroppedKind kind) {
    piece = trim_white_space(piece);
    if (!piece.empty()) statements.dropped.push_back(DroppedText{line_of(piece), std::string(piece), kind});
  };
  const auto refuse = [&](std::string_view statement, std::string_view why) {
    statements.refusals.push_back(concatenate({"line ", std::to_string(line_of(statement)), ": ", why}));
  };
  for (const StatementSpan& span : statement_spans(joined.text, joined.offsets())) {
    const std::string_view statement = std::string_view(joined.text).substr(span.begin, span.end - span.begin);
    if (span.open_quote) {
      statements.dropped.push_back(
          DroppedText{joined.line_at(*span.open_quote), std::string(statement), DroppedKind::kOpenQuote});
      continue;
    }
    if (!span.finished) {
      drop(statement, DroppedKind::kUnfinished);
      continue;
    }
    Result<std::optional<std::string_view>> unread = unread_probability(statement);
    if (!unread || *unread) {
      refuse(statement, unread ? concatenate({"probability '", **unread, "' is not read: ", kProbabilityForm})
                               : unread.error().message);
      continue;
    }
    Result<std::optional<Accepted>> accepted = accept_statement(statement);
    if (!accepted) {
      refuse(statement, accepted.error().message);
      continue;
    }
    if (!*accepted) {
      if (std::optional<std::string> reason = source_kind_reason(statement)) {
        statements.dropped.push_back(
            DroppedText{line_of(statement), std::string(statement), DroppedKind::kSourceKind, std::move(*reason)});
      } else {
        drop(statement, DroppedKind::kStatement);
      }
      continue;
    }
    drop(statement.substr(0, (*accepted)->begin), DroppedKind::kFragment);
    drop(statement.substr((*accepted)->end), DroppedKind::kFragment);
    const std::size_t line = joined.line_at(span.begin + (*accepted)->begin);
    std::visit(
        [&]<class Record>(Record&& record) {
          record.line = line;
          if constexpr (std::is_same_v<std::decay_t<Record>, Rule>) {
            if (record.probability && !(*record.probability >= 0.0 && *record.probability <= 1.0)) {
              refuse(statement, concatenate({"probability ", number_text(*record.probability), " is outside [0, 1]"}));
              return;
            }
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

Result<ModelStatements> parse_statements(std::string_view model) {
  ModelStatements statements = read_statements(model);
  if (!statements.refusals.empty()) return Error{ErrorKind::kRuntime, statements.refusals.front()};
  return statements;
}

}  // namespace quorl
