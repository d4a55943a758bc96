// TargetValues: the targets one update recomputed, each token with its value in probability
// form, in the order the update met them.
//
// An entry names its token by index into a token table that the circuit builds once per
// structure and that results share, so that an update copies no strings. The entries live in a
// buffer that the circuit hands out again on its next update once no TargetValues refers to it
// any more; each entry's value keeps its storage from one update to the next, so that a steady
// stream of updates allocates nothing. A value handle copied out of a result keeps its lanes: the
// next update then writes that entry into new storage. Lookups scan the entries.
//
// A result may be read on another thread after the circuit's lock is released (its conversion to
// Python), so the buffer changes hands in order: its count of references is read with acquire
// before the buffer is written again, which pairs with the release of the last other reference.
//
//   TargetValues values{{"/rain", Vector{0.3}}};
//   for (const auto& [token, value] : values) ...;
//   values.at("/rain");   // Vector{0.3}
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/vector.h"

namespace quorl {

class TargetValues {
 public:
  // A token with its value, as a result is built from by hand.
  using Entry = std::pair<std::string, Vector>;
  // The token table entries index into.
  using Tokens = std::vector<std::string>;
  // A stored entry: its token's index in the table, and its value.
  struct Slot {
    std::uint32_t token = 0;
    Vector value;
  };
  // What a result refers to: the entries (those past the result's size are kept for reuse) and
  // the token table they index.
  struct Buffer {
    std::vector<Slot> slots;
    std::shared_ptr<const Tokens> tokens;
    std::atomic<std::size_t> references{1};
  };
  // BufferRef: a counted reference to a Buffer, as a shared_ptr is, whose count can also be read
  // in order (sole); a shared_ptr's use_count is read relaxed.
  class BufferRef {
   public:
    BufferRef() = default;
    // make gives a new, empty buffer, referred to by this reference alone.
    static BufferRef make() { return BufferRef(std::make_unique<Buffer>().release()); }

    BufferRef(const BufferRef& other) noexcept : buffer_(other.buffer_) {
      if (buffer_ != nullptr) buffer_->references.fetch_add(1, std::memory_order_relaxed);
    }
    BufferRef(BufferRef&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    BufferRef& operator=(BufferRef other) noexcept {
      std::swap(buffer_, other.buffer_);
      return *this;
    }
    // Release: what this holder did with the buffer happens before a sole() that sees the count
    // it leaves, and before the buffer is freed.
    ~BufferRef() {
      if (buffer_ != nullptr && buffer_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::default_delete<Buffer>()(buffer_);
      }
    }

    // sole tells whether no other reference is left; when it is, whatever the other holders did
    // with the buffer happened before. Only a copy of this reference could raise the count again.
    bool sole() const { return buffer_->references.load(std::memory_order_acquire) == 1; }

    explicit operator bool() const { return buffer_ != nullptr; }
    Buffer* get() const { return buffer_; }
    Buffer* operator->() const { return buffer_; }

   private:
    explicit BufferRef(Buffer* buffer) : buffer_(buffer) {}
    Buffer* buffer_ = nullptr;
  };

  // An entry as iteration yields it: references into the result.
  using Reference = std::pair<const std::string&, const Vector&>;
  class const_iterator {
   public:
    // Entries are yielded by value: a random-access iterator to ranges, an input iterator to the
    // algorithms that want references.
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Reference;
    using difference_type = std::ptrdiff_t;
    using reference = Reference;
    // operator-> hands out the entry through a holder that lives as long as the expression.
    struct pointer {
      Reference entry;
      const Reference* operator->() const { return &entry; }
    };

    const_iterator() = default;
    const_iterator(const Buffer* buffer, std::size_t index) : buffer_(buffer), index_(index) {}

    Reference operator*() const {
      const Slot& slot = buffer_->slots[index_];
      return {(*buffer_->tokens)[slot.token], slot.value};
    }
    pointer operator->() const { return pointer{**this}; }
    Reference operator[](difference_type n) const { return *(*this + n); }

    // clang-format off
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { const_iterator old = *this; --index_; return old; }
    const_iterator& operator+=(difference_type n) { index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n); return *this; }
    // clang-format on
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    const Buffer* buffer_ = nullptr;
    std::size_t index_ = 0;
  };

  TargetValues() = default;
  TargetValues(std::initializer_list<Entry> entries);

  // reuse starts an empty result over `tokens` in `pool`'s buffer when nothing else refers to it,
  // else in a new buffer that `pool` keeps from then on.
  static TargetValues reuse(BufferRef& pool, const std::shared_ptr<const Tokens>& tokens);

  // For the one building a result from reuse, before the result is copied (they write the
  // shared buffer as it is): grow makes `count` more entries, whose values keep the storage of
  // earlier updates, and returns the index of the first; slot gives an entry to write. Entries
  // of different indices may be written by different threads at once.
  std::size_t grow(std::size_t count);
  Slot& slot(std::size_t index) { return entries_->slots[index]; }

  // emplace adds the entry unless the token has one; true when it was added.
  bool emplace(const std::string& token, Vector value);

  const_iterator begin() const { return const_iterator(entries_.get(), 0); }
  const_iterator end() const { return const_iterator(entries_.get(), size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(const std::string& token) const;
  bool contains(const std::string& token) const { return find(token) != end(); }
  // at gives the token's value; a missing token stops with std::out_of_range.
  const Vector& at(const std::string& token) const;

 private:
  BufferRef entries_;
  std::size_t size_ = 0;  // entries in use; those past it are kept for reuse
};

}  // namespace quorl
