// Python results built from C++ values, after every lock of the system is released. A failed
// Python call while building throws ResultError (see errors.h).
//
//   return target_values_dict(values);   // {token: [lane, ...]}
#pragma once

#include <cstddef>

#include "circuit/fitting.h"
#include "circuit/reactive.h"
#include "common/vector.h"
#include "python_api/ref.h"

namespace quorl::python {

// float_list: the lanes as a list of floats, in lane order.
Ref float_list(const Vector& lanes);

// size_int: an unsigned size as an int.
Ref size_int(std::size_t value);

// target_values_dict: {target token: list of its lanes}.
Ref target_values_dict(const TargetValues& values);

// gradient_result_dict: {target token: {"probability": float, "gradients": {leaf name: float}}}.
Ref gradient_result_dict(const GradientResult& result);

}  // namespace quorl::python
