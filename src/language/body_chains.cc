// A chained line is read by a small reader of the rule forms the program writer makes; a line it
// does not read through goes to the solver unchanged, so the reader never decides what the
// solver accepts.
#include "language/body_chains.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/hash.h"

namespace quorl {
namespace {

// Deeper argument nesting than the program writer makes (a guard atom holds a cause atom) is
// left to the solver.
constexpr int kMaxTermDepth = 8;

// BodyLiteral: a body literal's text and its variables, by index into RuleLine::variables.
struct BodyLiteral {
  std::string_view text;
  bool positive;
  std::vector<std::uint32_t> variables;
};

// RuleLine: one rule read from a line: the blanks before it, its head (empty for a constraint),
// its body, and its distinct variables in order of first appearance.
struct RuleLine {
  std::string_view indent;
  std::string_view head;
  std::vector<std::uint32_t> head_variables;
  std::vector<BodyLiteral> body;
  std::vector<std::string_view> variables;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '\'';
}

enum class Word : std::uint8_t { kNone, kIdentifier, kVariable, kAnonymous, kNumber };

// classify tells what the solver reads a word as: a number ("0" or no leading zero), the
// anonymous variable "_", and otherwise, past leading underscores and quotes, an identifier from
// a lowercase letter or a variable from an uppercase one.
Word classify(std::string_view word) {
  if (word.empty()) return Word::kNone;
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return word.size() == 1 || word.front() != '0' ? Word::kNumber : Word::kNone;
  }
  if (word == "_") return Word::kAnonymous;
  const std::size_t first = word.find_first_not_of("_'");
  if (first == std::string_view::npos) return Word::kNone;
  if (word[first] >= 'a' && word[first] <= 'z') return Word::kIdentifier;
  if (word[first] >= 'A' && word[first] <= 'Z') return Word::kVariable;
  return Word::kNone;
}

// LineReader reads one line from left to right; every read skips the blanks before it, and a
// failed read may leave the position anywhere.
class LineReader {
 public:
  explicit LineReader(std::string_view line, RuleLine& rule) : line_(line), rule_(rule) {}

  std::size_t position() {
    skip_blanks();
    return at_;
  }
  bool at_end() { return position() == line_.size(); }
  bool take(std::string_view token) {
    if (!line_.substr(position()).starts_with(token)) return false;
    at_ += token.size();
    return true;
  }
  bool peek(char c) { return position() < line_.size() && line_[at_] == c; }

  std::string_view word() {
    const std::size_t begin = position();
    while (at_ < line_.size() && is_word_char(line_[at_])) ++at_;
    return line_.substr(begin, at_ - begin);
  }

  // atom reads a predicate and its arguments, adding their variables to `variables`.
  bool atom(std::string_view name, std::vector<std::uint32_t>& variables) {
    return name != "not" && classify(name) == Word::kIdentifier && (!peek('(') || arguments(variables, 1));
  }

  // literal reads "not" any number of times, then an atom.
  bool literal(BodyLiteral& literal) {
    std::string_view name = word();
    literal.positive = true;
    while (name == "not") {
      literal.positive = false;
      name = word();
    }
    return atom(name, literal.variables);
  }

 private:
  std::uint32_t variable_index(std::string_view variable) {
    const auto next = static_cast<std::uint32_t>(rule_.variables.size());
    const auto [found, added] = indices_.try_emplace(std::string(variable), next);
    if (added) rule_.variables.push_back(variable);
    return found->second;
  }

  void skip_blanks() {
    while (at_ < line_.size() && is_blank(line_[at_])) ++at_;
  }

  bool arguments(std::vector<std::uint32_t>& variables, int depth) {
    if (depth > kMaxTermDepth || !take("(")) return false;
    do {
      const std::string_view argument = word();
      switch (classify(argument)) {
        case Word::kIdentifier:
          if (argument == "not" || (peek('(') && !arguments(variables, depth + 1))) return false;
          break;
        case Word::kVariable: variables.push_back(variable_index(argument)); break;
        case Word::kAnonymous:
        case Word::kNumber: break;
        case Word::kNone: return false;
      }
    } while (take(","));
    return take(")");
  }

  std::string_view line_;
  std::size_t at_ = 0;
  RuleLine& rule_;
  HashMap<std::string, std::uint32_t> indices_;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// read_rule reads a line holding one rule with more than kChainLink body literals; none for any
// other line.
std::optional<RuleLine> read_rule(std::string_view line) {
  // A body of more than kChainLink literals has at least kChainLink commas.
  if (static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) < kChainLink) return std::nullopt;
  RuleLine rule;
  LineReader reader(line, rule);
  const std::size_t head_begin = reader.position();
  rule.indent = line.substr(0, head_begin);
  if (reader.take("{")) {
    if (!reader.atom(reader.word(), rule.head_variables) || !reader.take("}")) return std::nullopt;
  } else if (!reader.peek(':') && !reader.atom(reader.word(), rule.head_variables)) {
    return std::nullopt;
  }
  rule.head = trimmed(line.substr(head_begin, reader.position() - head_begin));
  if (!reader.take(":-")) return std::nullopt;
  do {
    BodyLiteral& literal = rule.body.emplace_back();
    const std::size_t begin = reader.position();
    if (!reader.literal(literal)) return std::nullopt;
    literal.text = trimmed(line.substr(begin, reader.position() - begin));
  } while (reader.take(","));
  if (!reader.take(".") || !reader.at_end() || rule.body.size() <= kChainLink) return std::nullopt;
  return rule;
}

// ChainWriter writes the chains of one program, numbering its links from 0.
class ChainWriter {
 public:
  // write writes `rule` as a chain: the body's positive literals first, so that every link binds
  // its variables before a negative literal uses them, in links of kChainLink literals.
  void write(const RuleLine& rule, std::string& out) {
    std::vector<const BodyLiteral*> order;
    order.reserve(rule.body.size());
    for (const BodyLiteral& literal : rule.body) {
      if (literal.positive) order.push_back(&literal);
    }
    for (const BodyLiteral& literal : rule.body) {
      if (!literal.positive) order.push_back(&literal);
    }
    const std::size_t links = (order.size() + kChainLink - 1) / kChainLink;
    // A variable is passed on past the last link that uses it only when the head uses it.
    std::vector<std::size_t> last_use(rule.variables.size(), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
      for (std::uint32_t variable : order[k]->variables) last_use[variable] = k / kChainLink;
    }
    for (std::uint32_t variable : rule.head_variables) last_use[variable] = links;
    std::vector<bool> seen(rule.variables.size(), false);
    std::vector<std::uint32_t> passed;  // the variables the previous link passes on
    std::string previous;
    out += rule.indent;
    for (std::size_t link = 0; link < links; ++link) {
      const auto begin = order.begin() + static_cast<std::ptrdiff_t>(link * kChainLink);
      const auto end = link + 1 == links ? order.end() : begin + static_cast<std::ptrdiff_t>(kChainLink);
      std::string body = previous;
      for (auto literal = begin; literal != end; ++literal) {
        if (!body.empty()) body += ", ";
        body += (*literal)->text;
        for (std::uint32_t variable : (*literal)->variables) {
          if (!seen[variable]) passed.push_back(variable);
          seen[variable] = true;
        }
      }
      if (link + 1 == links) {
        out += rule.head;
        out += rule.head.empty() ? ":- " : " :- ";
        out += body;
        out += '.';
        break;
      }
      std::erase_if(passed, [&](std::uint32_t variable) { return last_use[variable] <= link; });
      previous = link_atom(rule, passed);
      out += previous;
      out += " :- ";
      out += body;
      out += ". ";
    }
  }

 private:
  std::string link_atom(const RuleLine& rule, const std::vector<std::uint32_t>& passed) {
    std::string atom(kLinkPrefix);
    atom += std::to_string(next_link_++);
    if (passed.empty()) return atom;
    atom += '(';
    for (std::size_t k = 0; k < passed.size(); ++k) {
      if (k > 0) atom += ',';
      atom += rule.variables[passed[k]];
    }
    atom += ')';
    return atom;
  }

  std::size_t next_link_ = 0;
};

}  // namespace

ChainedProgram chain_long_bodies(std::string_view program) {
  ChainedProgram chained;
  ChainWriter writer;
  std::size_t copied = 0;  // program text before this offset is in chained.text
  std::size_t line_number = 1;
  for (std::size_t begin = 0; begin < program.size(); ++line_number) {
    const std::size_t feed = program.find('\n', begin);
    const std::size_t end = feed == std::string_view::npos ? program.size() : feed;
    const std::optional<RuleLine> rule = read_rule(program.substr(begin, end - begin));
    if (rule) {
      const std::size_t variables = rule->variables.size();
      if (rule->body.size() * variables > kMaxChainedBody) {
        return ChainedProgram{std::nullopt, OversizedBody{line_number, rule->body.size(), variables}};
      }
      if (!chained.text) chained.text.emplace().reserve(program.size() + program.size() / 4);
      chained.text->append(program.substr(copied, begin - copied));
      writer.write(*rule, *chained.text);
      copied = end;
    }
    begin = end + 1;
  }
  if (chained.text) chained.text->append(program.substr(copied));
  return chained;
}

}  // namespace quorl
