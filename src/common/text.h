// Text helpers: concatenate joins pieces of text; append_joined joins a list with a separator;
// number_text writes a float for messages; grouped_count writes a count in groups of three digits;
// line_rest finds a line by its start; ascii_lowercase folds the case of names.
//
//   concatenate({"temp", "_gt_", "50"})   // "temp_gt_50"
//   append_joined(out, names, ", ")        // out + "a, b, c"
//   number_text(1e-20)                     // "1e-20"
//   grouped_count(4000000)                 // "4,000,000"
//   ascii_lowercase("Normal")              // "normal"
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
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

// grouped_count writes a count with a comma between groups of three digits: 100000 gives "100,000".
inline std::string grouped_count(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) grouped += ',';
    grouped += digits[k];
  }
  return grouped;
}

// line_rest is the rest of the first line of `text` that begins with `start`; none when no line
// does. line_rest("a 1\nMemAvailable: 5 kB\n", "MemAvailable:") gives " 5 kB".
inline std::optional<std::string_view> line_rest(std::string_view text, std::string_view start) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(start)) return line.substr(start.size());
    at = end + 1;
  }
  return std::nullopt;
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
