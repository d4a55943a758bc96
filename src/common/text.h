// concatenate: one string made of several pieces of text, joined in order without separators.
//
//   concatenate({"temp", "_gt_", "50"})   // "temp_gt_50"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorl {

inline std::string concatenate(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace quorl
