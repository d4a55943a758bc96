/*
 * Hashes byte strings with SipHash, one compression round per 8-byte word and three finalization
 * rounds; seeded_hash keys it with a key drawn once per process from std::random_device, so hashes
 * differ between processes but stay equal within one.
 */
#include "common/hash.h"

#include <bit>
#include <random>

namespace quorl {
namespace {

SipKey draw_process_key() {
  std::random_device device;
  auto draw64 = [&device] {
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  };
  return SipKey{draw64(), draw64()};
}

const SipKey& process_key() {
  static const SipKey key = draw_process_key();
  return key;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  // clang-format off
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  // clang-format on
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t word = 0;
  // Reads the bytes little-endian whatever the host's order: bytes 01 02 … 08 give
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

}  // namespace

std::uint64_t siphash13(const SipKey& key, const void* bytes, std::size_t length) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;

  const auto* p = static_cast<const unsigned char*>(bytes);
  const std::size_t full = length & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds the low byte of the length on top and the 0 to 7 tail bytes below: 11
  // bytes put 11 in the top byte and bytes 8, 9 and 10 in the low three bytes.
  std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
  for (std::size_t i = full; i < length; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - full));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;

  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t seeded_hash(const void* bytes, std::size_t length) { return siphash13(process_key(), bytes, length); }

}  // namespace quorl
