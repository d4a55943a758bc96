// NodeMarks: the set of nodes an update has to evaluate.
//
// A flag per node index and the list of the marked ones, so that marking, the emptiness test and
// clearing cost no hashing, and a circuit whose structure stays the same marks and clears without
// allocating. Iteration follows the order of marking. Whether any node is marked can be read
// without the lock that guards the set (marked()).
//
//   NodeMarks marks;
//   marks.insert(7);
//   marks.contains(7);   // true
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/hash.h"
#include "common/published_flag.h"

namespace quorl {

class NodeMarks {
 public:
  using value_type = std::uint32_t;
  using iterator = std::vector<std::uint32_t>::const_iterator;
  using const_iterator = iterator;

  NodeMarks() = default;
  NodeMarks(std::initializer_list<std::uint32_t> nodes) { insert(nodes.begin(), nodes.end()); }

  // insert marks the node; false when it was marked already.
  bool insert(std::uint32_t node) {
    if (node >= flags_.size()) flags_.resize(static_cast<std::size_t>(node) + 1, 0);
    if (flags_[node] != 0) return false;
    flags_[node] = 1;
    list_.push_back(node);
    if (list_.size() == 1) marked_.set(true);
    return true;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  // make_room_for readies the set to mark `node` without allocating, so that the insert of an
  // edit's last, committing step cannot fail; the marks stay as they are.
  void make_room_for(std::uint32_t node) {
    if (node >= flags_.size()) flags_.resize(static_cast<std::size_t>(node) + 1, 0);
    if (list_.size() == list_.capacity()) list_.reserve(std::max<std::size_t>(8, 2 * list_.capacity()));
  }

  bool contains(std::uint32_t node) const { return node < flags_.size() && flags_[node] != 0; }
  bool empty() const { return list_.empty(); }
  // marked is !empty() for a reader that does not hold the set's lock: it sees the set as it was
  // before or after any one change.
  bool marked() const { return marked_.get(); }
  std::size_t size() const { return list_.size(); }
  iterator begin() const { return list_.begin(); }
  iterator end() const { return list_.end(); }

  // clear unmarks every node and keeps the storage.
  void clear() {
    for (std::uint32_t node : list_) flags_[node] = 0;
    list_.clear();
    marked_.set(false);
  }
  void swap(NodeMarks& other) noexcept {
    flags_.swap(other.flags_);
    list_.swap(other.list_);
    marked_.set(!list_.empty());
    other.marked_.set(!other.list_.empty());
  }

  // Equality of the marked sets, whatever the order of marking.
  friend bool operator==(const NodeMarks& a, const NodeMarks& b) { return a.same_as(b); }
  friend bool operator==(const NodeMarks& a, const HashSet<std::uint32_t>& b) { return a.same_as(b); }

 private:
  template <class Set>
  bool same_as(const Set& other) const {
    if (size() != other.size()) return false;
    for (std::uint32_t node : list_) {
      if (!other.contains(node)) return false;
    }
    return true;
  }

  std::vector<std::uint8_t> flags_;  // per node index, 1 when marked
  std::vector<std::uint32_t> list_;  // the marked nodes, each once
  PublishedFlag marked_;             // !list_.empty(), for readers without the lock
};

}  // namespace quorl
