// Hash maps and sets keyed from a per-process random seed, so that their iteration order and
// their collisions cannot be predicted or provoked from outside.
//
//   HashMap<std::string, std::uint32_t> target_nodes;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace quorl {

// SipKey is a 128-bit SipHash key: k0 holds key bytes 0 to 7 and k1 bytes 8 to 15, each read
// little-endian.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// siphash13 is SipHash-1-3 of `bytes` under `key`.
std::uint64_t siphash13(const SipKey& key, const void* bytes, std::size_t length);

// seeded_hash is SipHash-1-3 of `bytes` under the process's random key.
std::uint64_t seeded_hash(const void* bytes, std::size_t length);

template <class K>
struct SeededHash;

template <class K>
requires std::is_integral_v<K>
struct SeededHash<K> {
  std::size_t operator()(K key) const { return static_cast<std::size_t>(seeded_hash(&key, sizeof key)); }
};

template <>
struct SeededHash<std::string> {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    return static_cast<std::size_t>(seeded_hash(key.data(), key.size()));
  }
};

// Lookups by std::string_view work on string-keyed containers without building a string.
struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class K>
struct KeyEqual {
  using type = std::equal_to<K>;
};
template <>
struct KeyEqual<std::string> {
  using type = StringEqual;
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, SeededHash<K>, typename KeyEqual<K>::type>;

template <class K>
using HashSet = std::unordered_set<K, SeededHash<K>, typename KeyEqual<K>::type>;

}  // namespace quorl
