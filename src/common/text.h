// Text helpers: concatenate joins pieces of text; number_text writes a float for messages.
//
//   concatenate({"temp", "_gt_", "50"})   // "temp_gt_50"
//   number_text(1e-20)                     // "1e-20"
#pragma once

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorl {

inline std::string concatenate(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

// number_text gives the shortest text that reads back as `value` ("0.5", "-0", "1e+300",
// "-inf"), whatever the locale; every NaN is "nan".
inline std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[32];  // the longest shortest form, -2.2250738585072014e-308, takes 24
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

}  // namespace quorl
