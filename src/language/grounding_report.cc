// The solver's messages are matched to rule statements by the line they name.
#include "language/grounding_report.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "language/names.h"

namespace quorl {
namespace {

// line_count is the number of lines of a text, a last line without its line feed included.
std::size_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// message_line is the program line a solver message is about, the number after "<block>:"; 0
// when the message names none.
std::size_t message_line(std::string_view message) {
  constexpr std::string_view kBlock = "<block>:";
  if (!message.starts_with(kBlock)) return 0;
  std::size_t line = 0;
  const char* end = message.data() + message.size();
  const auto [stop, failure] = std::from_chars(message.data() + kBlock.size(), end, line);
  return failure == std::errc() && stop != end && *stop == ':' ? line : 0;
}

// rule_of_line is the rule statement whose lines hold `line`, or nullptr.
const RuleLines* rule_of_line(const std::vector<RuleLines>& rules, std::size_t line) {
  const auto after = std::upper_bound(rules.begin(), rules.end(), line,
                                      [](std::size_t at, const RuleLines& rule) { return at < rule.first; });
  if (after == rules.begin()) return nullptr;
  const RuleLines& rule = *std::prev(after);
  return line < rule.first + rule.count ? &rule : nullptr;
}

// append_unsafe_variables adds the variables that a message's notes call unsafe, each once.
void append_unsafe_variables(std::string_view message, std::vector<std::string>& variables) {
  constexpr std::string_view kNote = "note: '";
  constexpr std::string_view kUnsafe = "' is unsafe";
  for (std::size_t at = message.find(kNote); at != std::string_view::npos; at = message.find(kNote, at)) {
    at += kNote.size();
    const std::size_t end = message.find(kUnsafe, at);
    if (end == std::string_view::npos) break;
    const std::string_view variable = message.substr(at, end - at);
    if (std::find(variables.begin(), variables.end(), variable) == variables.end()) variables.emplace_back(variable);
    at = end;
  }
}

// quoted_statement is a rule statement in double quotes, cut after its first bytes, since a
// statement may run to many thousand bytes.
std::string quoted_statement(const RuleLines& lines) {
  constexpr std::size_t kShownBytes = 80;
  std::string_view statement = lines.statement;
  if (statement.size() > kShownBytes) {
    std::size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(statement[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    statement = statement.substr(0, cut);
  }
  return concatenate({"\"", statement, statement.size() < lines.statement.size() ? "...\"" : "\""});
}

// derives tells whether a line of the program derives atoms of a signature ("h/2"): whether the
// head of one of its statements (a chained line holds several, each ending with a full stop,
// which no statement holds otherwise) is such an atom, or a choice of one.
bool derives(std::string_view line, std::string_view signature) {
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = line.find('.', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view head = trim_white_space(line.substr(at, std::min(line.find(":-", at), end) - at));
    if (head.size() >= 2 && head.front() == '{' && head.back() == '}') head = head.substr(1, head.size() - 2);
    if (!head.empty() && atom_signature(head) == signature) return true;
    at = end + 1;
  }
  return false;
}

// DerivingRules: the first rule statement whose lines derive a predicate, and how many do.
struct DerivingRules {
  const RuleLines* first = nullptr;
  std::size_t count = 0;
};

DerivingRules deriving_rules(const AspProgram& program, std::string_view grounded, std::string_view predicate,
                             std::size_t arity) {
  const std::string signature = signature_key(predicate, arity);
  DerivingRules rules;
  const RuleLines* counted = nullptr;  // the statement last counted, whose other lines need no look
  std::size_t number = 1;
  for (std::size_t at = 0; at < grounded.size(); ++number) {
    std::size_t end = grounded.find('\n', at);
    if (end == std::string_view::npos) end = grounded.size();
    const RuleLines* rule = rule_of_line(program.rule_lines, number);
    if (rule != nullptr && rule != counted && derives(grounded.substr(at, end - at), signature)) {
      if (rules.first == nullptr) rules.first = rule;
      ++rules.count;
      counted = rule;
    }
    at = end + 1;
  }
  return rules;
}

// the_rule names a rule statement as "the rule \"...\" on line N".
std::string the_rule(const RuleLines& lines) {
  std::string text = concatenate({"the rule ", quoted_statement(lines)});
  if (lines.line != 0) text += concatenate({" on line ", std::to_string(lines.line)});
  return text;
}

}  // namespace

// oversized_body refuses a rule whose body is too large to ground, naming the rule statement by
// its line and its beginning, since such a statement runs to many thousand bytes.
Error oversized_body(const AspProgram& program, const OversizedBody& body) {
  std::string message = "The body of a rule";
  if (const RuleLines* lines = rule_of_line(program.rule_lines, body.line)) {
    message = lines->line != 0 ? concatenate({"line ", std::to_string(lines->line), ": the body of"}) : "The body of";
    message += concatenate({" the rule ", quoted_statement(*lines)});
  }
  message +=
      concatenate({" is too large to ground: ", std::to_string(body.literals), " literals with ",
                   std::to_string(body.variables), " variables, where a body of more than ", std::to_string(kChainLink),
                   " literals may hold at most ", std::to_string(kMaxChainedBody), " literals times variables"});
  return Error{ErrorKind::kRuntime, std::move(message)};
}

// grounding_messages puts the solver's messages about a failed grounding in the model's terms.
// The lines after the printed program are the hidden guard rules: a guard rule has the body and
// the variables of a printed choice rule, which draws the same complaint, so its messages are
// left out. Unsafe variables in the lines of a rule statement are reported once per statement, as
// the user wrote it, with its line; every other message stays as the solver wrote it.
GroundingReport grounding_messages(std::span<const std::string> messages, const AspProgram& program) {
  struct UnsafeRule {
    const RuleLines* rule;
    std::size_t entry;  // its place among the messages
    std::vector<std::string> variables;
  };
  const std::size_t printed_lines = line_count(program.text);
  std::vector<std::string> out;
  std::vector<UnsafeRule> unsafe;
  for (const std::string& message : messages) {
    const std::size_t line = message_line(message);
    if (line > printed_lines) continue;
    const RuleLines* rule = rule_of_line(program.rule_lines, line);
    if (rule == nullptr || message.find("error: unsafe variables in:") == std::string::npos) {
      out.push_back(message);
      continue;
    }
    auto found = std::find_if(unsafe.begin(), unsafe.end(), [&](const UnsafeRule& u) { return u.rule == rule; });
    if (found == unsafe.end()) {
      out.emplace_back();
      found = unsafe.insert(unsafe.end(), UnsafeRule{rule, out.size() - 1, {}});
    }
    append_unsafe_variables(message, found->variables);
  }
  for (const UnsafeRule& u : unsafe) {
    std::string& text = out[u.entry];
    if (u.rule->line != 0) text = concatenate({"line ", std::to_string(u.rule->line), ": "});
    text += concatenate({"unsafe variables in the rule \"", u.rule->statement, "\": "});
    append_joined(text, u.variables, ", ");
  }
  const bool only_unsafe_rules = !out.empty() && out.size() == unsafe.size();
  return GroundingReport{std::move(out), only_unsafe_rules};
}

Error grounding_out_of_memory(const AspProgram& program, std::string_view grounded,
                              const std::optional<GroundAtoms>& held) {
  std::string message = "Grounding the model's program ran out of memory";
  if (held && held->count > 0) {
    message += concatenate({" when the solver held ", grouped_count(held->total), " ground atoms, ",
                            grouped_count(held->count), " of them "});
    const DerivingRules rules = deriving_rules(program, grounded, held->predicate, held->arity);
    // The hidden atoms, a link of a chained body or the guard of a cause, are named by the rule
    // they were made for, never by their own names.
    if (is_link_predicate(held->predicate)) {
      message += "made for the long body of ";
      message += rules.first != nullptr ? the_rule(*rules.first) : "a rule";
    } else if (held->guards) {
      message += "made for the rule causes of ";
      message += rules.first != nullptr ? the_rule(*rules.first) : signature_key(held->predicate, held->arity);
    } else {
      message += concatenate({"of ", held->predicate, "/", std::to_string(held->arity)});
      if (rules.first != nullptr) message += concatenate({", derived by ", the_rule(*rules.first)});
    }
    if (rules.count > 1) {
      message +=
          concatenate({" and ", grouped_count(rules.count - 1), rules.count == 2 ? " other rule" : " other rules"});
    }
  }
  message +=
      ". A rule has a ground instance for every combination of values of its variables that its body allows, so "
      "their number multiplies with every variable: write rules with fewer variables, or whose variables take "
      "fewer values.";
  return Error{ErrorKind::kOutOfMemory, std::move(message)};
}

}  // namespace quorl
