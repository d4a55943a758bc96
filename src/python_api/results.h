// Python results built from C++ values, after every lock of the system is released. A failed
// Python call while building throws ResultError (see errors.h).
//
//   return target_values_dict(values, self.state.token_texts);   // {token: [lane, ...]}
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/named_gradients.h"
#include "circuit/target_values.h"
#include "common/vector.h"
#include "language/parameter_groups.h"
#include "python_api/ref.h"

namespace quorl::python {

// float_list: the lanes as a list of floats, in lane order.
Ref float_list(const Vector& lanes);

// float_list: the numbers as a list of floats, in order.
Ref float_list(std::span<const double> numbers);

// float_lists: one list of floats per entry, in order.
Ref float_lists(const std::vector<std::vector<double>>& rows);

// text_list: the texts as a list of str, in order.
Ref text_list(const std::vector<std::string>& texts);

// float_dict: {name: float}, inserted in order (a repeated name keeps its last value).
Ref float_dict(const std::vector<std::pair<std::string, double>>& entries);

// parameter_groups_dict: {group key: list of its leaf names}, in group order.
Ref parameter_groups_dict(const ParameterGroups& groups);

// size_int: an unsigned size as an int.
Ref size_int(std::size_t value);

// TokenTexts keeps, per position of a result, the text last seen there and its str.
using TokenTexts = std::vector<std::pair<std::string, Ref>>;

// cached_text: the str of `value` for position `i` of `texts`, the one kept there when the same
// text stood there last time; otherwise a new one, which is kept.
Ref cached_text(TokenTexts& texts, std::size_t i, const std::string& value);

// GradientTexts: the strs that the gradient results of one handle reuse: the two keys, the
// target tokens and the leaf names.
struct GradientTexts {
  TokenTexts keys, tokens, leaves;
};

// target_values_dict: {target token: list of its lanes}; a token's str comes from `texts` when
// the same token stood at the same position of the last result, and is kept there otherwise.
Ref target_values_dict(const TargetValues& values, TokenTexts& texts);

// gradient_result_dict: {target token: {"probability": float, "gradients": {leaf name: float}}}.
// The strs come from `texts` as in target_values_dict.
Ref gradient_result_dict(const GradientResult& result, GradientTexts& texts);

}  // namespace quorl::python
