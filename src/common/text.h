// Text helpers: concatenate joins pieces of text; append_joined joins a list with a separator;
// number_text writes a float for messages; ascii_lowercase folds the case of names.
//
//   concatenate({"temp", "_gt_", "50"})   // "temp_gt_50"
//   append_joined(out, names, ", ")        // out + "a, b, c"
//   number_text(1e-20)                     // "1e-20"
//   ascii_lowercase("Normal")              // "normal"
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

// append_joined appends the texts of `pieces` to `out`, `separator` between each two.
template <class Pieces>
void append_joined(std::string& out, const Pieces& pieces, std::string_view separator) {
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
}

// number_text gives the shortest text that reads back as `value` ("0.5", "-0", "1e+300",
// "-inf"), whatever the locale; every NaN is "nan".
inline std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[32];  // the longest shortest form, -2.2250738585072014e-308, takes 24
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// ascii_lowercase turns A to Z into a to z and leaves every other byte, so a name written with
// other letters (fullwidth, accented) is never folded into one of the accepted names.
inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorl
