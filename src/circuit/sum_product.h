// SumProduct: a target's sum-product as rows of leaf indices, each row the product of its leaves
// and the target the sum of its rows. A header of its own, so that what only names the rows
// (the Python layer's converters) need not include the whole circuit.
//
//   SumProduct rows{{rain, sprinkler}, {wet}};   // rain * sprinkler + wet
#pragma once

#include <cstdint>
#include <vector>

namespace quorl {

using SumProduct = std::vector<std::vector<std::uint32_t>>;

}  // namespace quorl
