// UTF-8 decoding and validation against the well-formed byte sequences of the Unicode Standard
// (chapter 3, table 3-7), and the White_Space property against its list in PropList.txt.
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorl {
namespace {

// One row of table 3-7: a lead byte range, the range of the byte after it, and the sequence's
// length. Every further byte lies in 80..BF.
struct WellFormedRow {
  unsigned char lead_low, lead_high;
  unsigned char second_low, second_high;
  std::size_t length;
};

constexpr WellFormedRow kTable37[] = {
    {0x00, 0x7F, 0x00, 0x00, 1},  // U+0000..U+007F
    {0xC2, 0xDF, 0x80, 0xBF, 2},  // U+0080..U+07FF
    {0xE0, 0xE0, 0xA0, 0xBF, 3},  // U+0800..U+0FFF
    {0xE1, 0xEC, 0x80, 0xBF, 3},  // U+1000..U+CFFF
    {0xED, 0xED, 0x80, 0x9F, 3},  // U+D000..U+D7FF
    {0xEE, 0xEF, 0x80, 0xBF, 3},  // U+E000..U+FFFF
    {0xF0, 0xF0, 0x90, 0xBF, 4},  // U+10000..U+3FFFF
    {0xF1, 0xF3, 0x80, 0xBF, 4},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 0x80, 0x8F, 4},  // U+100000..U+10FFFF
};

// well_formed_by_table reads `text` row by row of table 3-7.
bool well_formed_by_table(std::string_view text) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  for (std::size_t at = 0; at < text.size();) {
    const WellFormedRow* match = nullptr;
    for (const WellFormedRow& row : kTable37) {
      if (byte(at) >= row.lead_low && byte(at) <= row.lead_high) match = &row;
    }
    if (match == nullptr || at + match->length > text.size()) return false;
    if (match->length > 1 && (byte(at + 1) < match->second_low || byte(at + 1) > match->second_high)) return false;
    for (std::size_t k = 2; k < match->length; ++k) {
      if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) return false;
    }
    at += match->length;
  }
  return true;
}

TEST(UnicodeTest, DecodesEachLengthAtItsBounds) {
  struct Row {
    std::string_view text;
    std::size_t offset;
    char32_t code_point;
    std::size_t length;
  };
  const Row rows[] = {
      {std::string_view("\0", 1), 0, 0x0, 1},
      {"A", 0, 0x41, 1},
      {"\x7F", 0, 0x7F, 1},
      {"\xC2\x80", 0, 0x80, 2},
      {"\xDF\xBF", 0, 0x7FF, 2},
      {"\xE0\xA0\x80", 0, 0x800, 3},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3},
      {"\xEE\x80\x80", 0, 0xE000, 3},
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"x\xE2\x82\xAC!", 1, 0x20AC, 3},  // from an offset, the euro sign
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto [code_point, length] = decode_utf8(row.text, row.offset);
    EXPECT_EQ(code_point, row.code_point);
    EXPECT_EQ(length, row.length);
  }
}

TEST(UnicodeTest, MalformedStructureDecodesToLengthZero) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t offset;
  };
  const Row rows[] = {
      {"stray continuation 80", "\x80", 0},
      {"stray continuation BF", "\xBF", 0},
      {"continuation after a complete character", "\xC3\xA9\xA9", 2},
      {"lead byte F8", "\xF8\x88\x80\x80\x80", 0},
      {"byte FE", "\xFE", 0},
      {"byte FF", "\xFF", 0},
      // Cut short inside a longer buffer, so that reading past the end would find a continuation.
      {"two-byte lead at the end", std::string_view("\xC2\xA9", 1), 0},
      {"three-byte lead cut after two", std::string_view("\xE2\x82\xAC", 2), 0},
      {"four-byte lead cut after three", std::string_view("\xF0\x9F\x98\x80", 3), 0},
      {"two-byte lead before ASCII", "\xC2\x41", 0},
      {"three-byte lead, ASCII third", "\xE2\x82\x41", 0},
      {"four-byte lead, lead byte fourth", "\xF0\x9F\x98\xF0", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_utf8(row.text, row.offset).second, 0u);
  }
}

TEST(UnicodeTest, ValidationFollowsTheWellFormedTable) {
  struct Row {
    const char* name;
    std::string_view text;
    bool valid;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ASCII", "temp(kitchen)", true},
      {"NUL inside", std::string_view("a\0b", 3), true},
      {"every length", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"U+D7FF before the surrogates", "\xED\x9F\xBF", true},
      {"U+E000 after the surrogates", "\xEE\x80\x80", true},
      {"overlong NUL C0 80", "\xC0\x80", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three bytes E0 9F BF", "\xE0\x9F\xBF", false},
      {"overlong four bytes F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
      {"first surrogate ED A0 80", "\xED\xA0\x80", false},
      {"last surrogate ED BF BF", "\xED\xBF\xBF", false},
      {"surrogate pair as two characters", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+110000 F4 90 80 80", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F7 BF BF BF", "\xF7\xBF\xBF\xBF", false},
      {"truncated at the end", std::string_view("ok\xE2\x82\xAC", 4), false},
      {"truncated before ASCII", "\xE2\x82!", false},
      {"stray continuation", "a\x80z", false},
      {"byte FF", "\xFF", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(well_formed_by_table(row.text), row.valid);  // the table reads them as named
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
  }
}

TEST(UnicodeTest, ValidationAgreesWithTheTableOnEveryShortSequence) {
  // Every sequence of one to three bytes, and four-byte sequences over every first and second
  // byte with the bytes around the continuation range after them.
  char bytes[4];
  int disagreements = 0;
  auto check = [&](std::size_t length) {
    const std::string_view text(bytes, length);
    if (is_valid_utf8(text) != well_formed_by_table(text) && ++disagreements <= 5) {
      std::string hex;
      for (char c : text) hex += std::to_string(static_cast<unsigned char>(c)) + " ";
      ADD_FAILURE() << "bytes (decimal) " << hex;
    }
  };
  for (int a = 0; a < 256; ++a) {
    bytes[0] = static_cast<char>(a);
    check(1);
    for (int b = 0; b < 256; ++b) {
      bytes[1] = static_cast<char>(b);
      check(2);
      for (int c = 0; c < 256; ++c) {
        bytes[2] = static_cast<char>(c);
        check(3);
      }
    }
  }
  constexpr unsigned char kEdges[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0};
  for (int a = 0xF0; a < 256; ++a) {
    bytes[0] = static_cast<char>(a);
    for (int b = 0; b < 256; ++b) {
      bytes[1] = static_cast<char>(b);
      for (unsigned char c : kEdges) {
        bytes[2] = static_cast<char>(c);
        for (unsigned char d : kEdges) {
          bytes[3] = static_cast<char>(d);
          check(4);
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  // Traps: C0 controls 1C..1F are spaces to some libraries but not White_Space; U+180E left the
  // property in Unicode 6.3; zero-width space and the byte-order mark never had it.
  const char32_t white[] = {0x09,   0x0A,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_white[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x10FFFF};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace quorl
