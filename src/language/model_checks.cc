// The checks of a parsed model before compiling: generated names keyed by what they stand for,
// channel registrations replayed in the compile's order.
#include "language/model_checks.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "language/names.h"
#include "language/source_leaves.h"

namespace quorl {
namespace {

// NameOwners records, per generated name, the atom that first got it and the key under which two
// atoms count as the same.
class NameOwners {
 public:
  Status claim(const std::string& name, std::string key, std::string_view atom) {
    const auto found = owners_.find(name);
    if (found == owners_.end()) {
      owners_.emplace(name, Owner{std::move(key), std::string(atom)});
      return {};
    }
    if (found->second.key == key) return {};
    return Error{ErrorKind::kRuntime, concatenate({"Atoms '", found->second.atom, "' and '", atom,
                                                   "' both get the generated name '", name, "'; rename one of them"})};
  }

 private:
  struct Owner {
    std::string key;
    std::string atom;
  };
  HashMap<std::string, Owner> owners_;
};

bool registers_topic(DataType dtype) { return dtype == DataType::kProbability || dtype == DataType::kBoolean; }

}  // namespace

Status check_generated_names(const std::vector<Rule>& rules, const std::vector<Source>& sources) {
  NameOwners comparisons;
  for (const Rule& rule : rules) {
    for (const Comparison& comparison : rule.comparisons) {
      if (comparison.has_variables) continue;
      QUORL_TRY(comparisons.claim(comparison.name, canonical_atom(comparison.atom), comparison.atom));
    }
  }
  for (const Source& source : sources) {
    if (registers_topic(source.dtype)) continue;
    for (const Comparison& comparison : source_comparisons(rules, source.atom)) {
      QUORL_TRY(comparisons.claim(comparison.name, canonical_atom(source.atom), source.atom));
    }
  }
  return {};
}

std::vector<std::string> unfed_source_warnings(const std::vector<Source>& sources,
                                               const std::vector<CategoricalSource>& categorical_sources) {
  struct Reader {
    std::string_view topic;
    std::string name;
  };
  std::vector<Reader> readers;  // in the order the compile registers their channels
  for (const Source& source : sources) {
    if (registers_topic(source.dtype)) readers.push_back(Reader{source.topic, source.atom});
  }
  for (const CategoricalSource& source : categorical_sources) {
    std::string name = "{";
    append_joined(name, source.categories, ", ");
    name += "}";
    readers.push_back(Reader{source.topic, std::move(name)});
  }
  HashMap<std::string, std::size_t> last_reader;
  for (std::size_t k = 0; k < readers.size(); ++k) last_reader[std::string(readers[k].topic)] = k;
  std::vector<std::string> warnings;
  for (std::size_t k = 0; k < readers.size(); ++k) {
    if (last_reader.find(readers[k].topic)->second == k) continue;
    warnings.push_back(concatenate({"source '", readers[k].name, "' on topic '", readers[k].topic,
                                    "' receives no data: a later source on the same topic takes it"}));
  }
  return warnings;
}

}  // namespace quorl
