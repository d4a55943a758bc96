// SipHash-1-3 against known answers: published outputs where they exist, and otherwise a second
// implementation written here from the algorithm's definition, itself checked against the
// published SipHash-2-4 vectors.
#include "common/hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

void reference_round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = rotate_left(v[1], 13) ^ v[0];
  v[0] = rotate_left(v[0], 32);
  v[2] += v[3];
  v[3] = rotate_left(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = rotate_left(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = rotate_left(v[1], 17) ^ v[2];
  v[2] = rotate_left(v[2], 32);
}

// little_endian reads bytes [at, at + 8) of `bytes` as one word, least significant byte first.
std::uint64_t little_endian(const Bytes& bytes, std::size_t at) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
  return word;
}

// reference_siphash is SipHash-c-d as its definition states it: the message is padded with zero
// bytes to one less than a multiple of 8 and ends with a byte holding its length modulo 256; each
// 8-byte word is XORed into v3, mixed by c rounds, and XORed into v0; then v2 ^= 0xff, d rounds,
// and the XOR of the four words.
std::uint64_t reference_siphash(int c, int d, const Bytes& key, Bytes message) {
  const std::uint64_t k0 = little_endian(key, 0), k1 = little_endian(key, 8);
  std::array<std::uint64_t, 4> v = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                                    k1 ^ 0x7465646279746573ULL};
  const auto length_byte = static_cast<unsigned char>(message.size() % 256);
  while (message.size() % 8 != 7) message.push_back(0);
  message.push_back(length_byte);
  for (std::size_t at = 0; at < message.size(); at += 8) {
    const std::uint64_t m = little_endian(message, at);
    v[3] ^= m;
    for (int i = 0; i < c; ++i) reference_round(v);
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int i = 0; i < d; ++i) reference_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// counting(n) is the bytes 0, 1, ..., n - 1, the key and messages of the published vectors.
Bytes counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

std::uint64_t hash_under(const SipKey& key, const Bytes& message) {
  return siphash13(key, message.data(), message.size());
}

const SipKey kCountingKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};  // the bytes 00 .. 0f

TEST(SipHashTest, TheReferenceMatchesThePublishedSipHash24Vectors) {
  // From the SipHash paper (Aumasson and Bernstein, appendix A) and the first entry of the
  // reference implementation's 64-bit vectors, under the key 00 .. 0f.
  EXPECT_EQ(reference_siphash(2, 4, counting(16), counting(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(reference_siphash(2, 4, counting(16), counting(0)), 0x726fdb47dd0e0e31ULL);
}

TEST(SipHashTest, MatchesCPythonsSipHash13UnderTheZeroKey) {
  // CPython 3.11 hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key all zeros. Each
  // value is hash(b"...") printed as an unsigned 64-bit number. The lengths straddle the 8-byte
  // word boundaries.
  struct Row {
    std::string_view message;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"smoke(kitchen)", 0x508dc8390be6716aULL},
      {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
  };
  const SipKey zero{0, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message));
    const Bytes message(row.message.begin(), row.message.end());
    EXPECT_EQ(siphash13(zero, row.message.data(), row.message.size()), row.expected);
    EXPECT_EQ(reference_siphash(1, 3, Bytes(16, 0), message), row.expected);
  }
  EXPECT_EQ(hash_under(zero, counting(64)), 0x75e05fd5bbc870c6ULL);
}

TEST(SipHashTest, MatchesTheReferenceOnEveryLengthUpTo64) {
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(hash_under(kCountingKey, counting(n)), reference_siphash(1, 3, counting(16), counting(n)));
  }
}

}  // namespace
}  // namespace quorl
