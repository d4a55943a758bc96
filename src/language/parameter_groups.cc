/*
 * Finds a group by key with a linear scan, appending a new empty group last, so groups keep
 * first-use order.
 */
#include "language/parameter_groups.h"

namespace quorl {

std::vector<std::string>& group_names(ParameterGroups& groups, const std::string& key) {
  for (ParameterGroup& group : groups) {
    if (group.key == key) return group.names;
  }
  // The returned reference points into the vector, so appending another new key may invalidate it.
  return groups.emplace_back(ParameterGroup{key, {}}).names;
}

}  // namespace quorl
