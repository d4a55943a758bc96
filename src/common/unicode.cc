/*
 * decode_utf8 reads one character from its lead byte's length and the continuation bytes after it;
 * is_valid_utf8 walks the text with it and also refuses what decoding alone lets through: overlong
 * forms, surrogates and values past U+10FFFF.
 */
#include "common/unicode.h"

namespace quorl {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length;
  char32_t code_point;
  if (lead < 0x80) return {lead, 1};
  // Example: lead 0xC3 masks to 0xC0, so two bytes; 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    // Continuation bytes (10xxxxxx) and bytes 0xF8 and above start no character.
    return {0, 0};
  }
  // A sequence cut off by the end of the text is malformed rather than read past it.
  if (offset + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[offset + k]);
    if ((byte & 0xC0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  // The smallest code point that needs each length; anything below it is an overlong form.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = decode_utf8(text, at);
    if (length == 0 || code_point < kSmallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

}  // namespace quorl
