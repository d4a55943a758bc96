// ParameterGroups: the cause leaves of a runtime's rules filed by group key, the unit that a
// fitting step moves together. A header of its own, so that what only reads the groups (the
// Python layer's results) need not include the runtime.
//
//   ParameterGroups groups;
//   group_names(groups, "alarm#0").push_back("alarm_cause_0");   // {"alarm#0": ["alarm_cause_0"]}
#pragma once

#include <string>
#include <vector>

namespace quorl {

// ParameterGroup: the cause leaf names filed under one group key ("{head predicate}#{n}"), in the
// order the compile adds them.
struct ParameterGroup {
  std::string key;
  std::vector<std::string> names;
  friend bool operator==(const ParameterGroup&, const ParameterGroup&) = default;
};

// ParameterGroups keeps the groups in the order the compile makes them, so that everything that
// walks them (fitting applies its steps in this order) does the same in every run.
using ParameterGroups = std::vector<ParameterGroup>;

// group_names gives the names of the group `key`, appending an empty group when there is none.
std::vector<std::string>& group_names(ParameterGroups& groups, const std::string& key);

}  // namespace quorl
