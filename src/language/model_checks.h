// Checks of a parsed model that the compile driver runs before it makes any leaf or thread: two
// atoms whose generated names coincide are refused, and a source that a later source on the same
// topic leaves without data is reported.
//
//   QUORL_TRY(check_generated_names(rules, sources));   // temp(a_b) > 5 and temp(a,b) > 5: refused
//   unfed_source_warnings(sources, categorical_sources);  // two sources on /s: the first warned
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "language/concepts.h"

namespace quorl {

// check_generated_names refuses a model in which two atoms that differ beyond white space get
// the same generated leaf or channel name: comparisons without variables in rule bodies and the
// comparisons grounded against density and number sources. (Causes never collide: rule_causes
// numbers them apart.) The error, of kind kRuntime, names both atoms in statement order and the name.
Status check_generated_names(const std::vector<Rule>& rules, const std::vector<Source>& sources);

// unfed_source_warnings gives one line for every source whose channel a later registration on its
// topic replaces, in registration order: probability and boolean sources in statement order,
// then categorical sources, each named by its atom or by its categories in braces.
std::vector<std::string> unfed_source_warnings(const std::vector<Source>& sources,
                                               const std::vector<CategoricalSource>& categorical_sources);

}  // namespace quorl
