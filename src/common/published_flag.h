// PublishedFlag: a truth value that its owner writes under a lock and that other threads may read
// without taking it, seeing the value before or after any one write.
//
// It copies and moves as its value, so that the objects holding one stay copyable and movable.
//
//   PublishedFlag settled;
//   settled.set(true);     // under the owner's lock
//   settled.get();         // from anywhere
#pragma once

#include <atomic>

namespace quorl {

class PublishedFlag {
 public:
  explicit PublishedFlag(bool value = false) : value_(value) {}
  PublishedFlag(const PublishedFlag& other) : value_(other.get()) {}
  PublishedFlag& operator=(const PublishedFlag& other) {
    set(other.get());
    return *this;
  }

  bool get() const { return value_.load(std::memory_order_acquire); }
  void set(bool value) { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<bool> value_;
};

}  // namespace quorl
