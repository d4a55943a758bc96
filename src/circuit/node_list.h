// NodeList: an ascending list of distinct node indices, each stored as its distance from the one
// before in a variable-length code (7 bits a byte), so that a leaf read by many nodes of nearby
// indices holds about one byte per node. It is read forward only.
//
//   NodeList dependents{0, 5, 6};
//   dependents.insert(9);                  // appended: the greatest so far
//   for (std::uint32_t n : dependents) ...;  // 0, 5, 6, 9
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace quorl {

class NodeList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint32_t*;
    using reference = std::uint32_t;

    const_iterator() = default;
    std::uint32_t operator*() const { return value_; }
    const_iterator& operator++() {
      at_ = next_;
      if (at_ != end_) value_ += decode(next_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class NodeList;
    const_iterator(const std::uint8_t* at, const std::uint8_t* end) : at_(at), next_(at), end_(end) {
      if (at_ != end_) value_ = decode(next_);
    }

    const std::uint8_t* at_ = nullptr;    // where the current node's code starts
    const std::uint8_t* next_ = nullptr;  // where the next node's code starts
    const std::uint8_t* end_ = nullptr;
    std::uint32_t value_ = 0;
  };

  NodeList() = default;
  // The nodes must be ascending and distinct.
  NodeList(std::initializer_list<std::uint32_t> nodes) { assign(nodes.begin(), nodes.end()); }

  // assign replaces the list with ascending, distinct nodes.
  template <class It>
  void assign(It first, It last) {
    bytes_.clear();
    count_ = 0;
    for (; first != last; ++first) append(*first);
    bytes_.shrink_to_fit();
  }
  // insert adds `node` unless it is there; a node above all others is appended in place.
  void insert(std::uint32_t node);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
  const_iterator end() const {
    const std::uint8_t* end = bytes_.data() + bytes_.size();
    return {end, end};
  }
  std::vector<std::uint32_t> to_vector() const { return {begin(), end()}; }
  friend bool operator==(const NodeList& a, const NodeList& b) { return a.bytes_ == b.bytes_; }

 private:
  // decode reads one distance and moves `at` past it.
  static std::uint32_t decode(const std::uint8_t*& at) {
    std::uint32_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = *at++;
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  // append writes a node above all others.
  void append(std::uint32_t node) {
    std::uint32_t distance = count_ == 0 ? node : node - last_;
    while (distance >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(distance | 0x80));
      distance >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(distance));
    last_ = node;
    ++count_;
  }

  std::vector<std::uint8_t> bytes_;
  std::uint32_t count_ = 0;
  std::uint32_t last_ = 0;  // the greatest node, when there is one
};

}  // namespace quorl
