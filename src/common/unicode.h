// UTF-8 decoding and the Unicode properties the atom texts are read by.
//
//   auto [code_point, length] = decode_utf8("\u00a0x", 0);   // {0xA0, 2}
//   is_white_space(code_point);                                 // true
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace quorl {

// decode_utf8 reads the UTF-8 character starting at `offset` (< text.size()): its code point and
// byte length, or a length of 0 for a malformed sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t offset);

// is_white_space: the Unicode White_Space property, stable since Unicode 6.3.
bool is_white_space(char32_t c);

// is_valid_utf8 holds when `text` is well-formed UTF-8: no overlong form, no surrogate, nothing
// past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quorl
