#include "language/rule_causes.h"

#include <utility>

#include "common/hash.h"
#include "language/names.h"

namespace quorl {
namespace {

std::string numbered_cause_name(const Rule& rule, std::size_t n) {
  return contains_variables(rule.head) ? predicate_cause_name(rule.head, n) : cause_name(rule.head, n);
}

// CauseNames: names of causes, heads with and without variables apart.
struct CauseNames {
  HashSet<std::string> sets[2];
  HashSet<std::string>& of(const Rule& rule) { return sets[contains_variables(rule.head) ? 1 : 0]; }
};

}  // namespace

std::string parameter_group_key(std::string_view head, std::size_t n) {
  std::string key(atom_predicate(head));
  key += '#';
  key += std::to_string(n);
  return key;
}

std::vector<std::optional<RuleCause>> rule_causes(std::span<const Rule> rules) {
  // The numbers that counting per head text gives, and every name they make.
  std::vector<std::size_t> numbers(rules.size());
  CauseNames counted;
  HashMap<std::string, std::size_t> rule_counts;
  for (std::size_t k = 0; k < rules.size(); ++k) {
    if (!rules[k].probability) continue;
    numbers[k] = rule_counts[rules[k].head]++;
    counted.of(rules[k]).insert(numbered_cause_name(rules[k], numbers[k]));
  }
  // The first rule of a name keeps it; a later one moves past every name counted or taken, so
  // that no rule whose name was its own alone changes.
  std::vector<std::optional<RuleCause>> causes(rules.size());
  CauseNames taken;
  for (std::size_t k = 0; k < rules.size(); ++k) {
    const Rule& rule = rules[k];
    if (!rule.probability) continue;
    std::size_t n = numbers[k];
    std::string name = numbered_cause_name(rule, n);
    HashSet<std::string>& names = taken.of(rule);
    if (names.contains(name)) {
      do {
        name = numbered_cause_name(rule, ++n);
      } while (names.contains(name) || counted.of(rule).contains(name));
    }
    names.insert(name);
    causes[k] = RuleCause{std::move(name), parameter_group_key(rule.head, n)};
  }
  return causes;
}

}  // namespace quorl
