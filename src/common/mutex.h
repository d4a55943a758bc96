// Mutex<T>: a value guarded by a mutex that is poisoned when a stop unwinds through a holder.
//
// Once poisoned, every later lock() stops the taker with kPoisonedLockMessage, so a structure
// left half-changed by a stop is never used again.
//
//   Mutex<Circuit> circuit;
//   { auto guard = circuit.lock(); guard->add_leaf(...); }
#pragma once

#include <pthread.h>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "common/error.h"

namespace quorl {

// The message of every attempt to take a poisoned lock.
inline constexpr const char* kPoisonedLockMessage =
    "a previous operation failed while holding this lock; the object can no longer be used";

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // An exception that began while this guard was held means the value may be half-changed.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      pthread_mutex_unlock(&owner_->mutex_);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Mutex* owner_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {
    // Holders keep the lock briefly (one message, one query): spinning a little before
    // sleeping saves the sleep and wake-up of most contended takes.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // lock waits for the mutex; a poisoned mutex stops the caller with kPoisonedLockMessage.
  Guard lock() {
    pthread_mutex_lock(&mutex_);
    return held();
  }

  // try_lock takes the mutex only when it is free at once, never waiting; a poisoned mutex stops
  // the caller as lock() does.
  std::optional<Guard> try_lock() {
    if (pthread_mutex_trylock(&mutex_) != 0) return std::nullopt;
    return held();
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // unlocked gives the value without the mutex, for the members of T made to be read that way
  // (atomics); reading anything else through it races with the holders.
  const T& unlocked() const { return value_; }

 private:
  // held guards the mutex just taken, or lets go of it and stops when it is poisoned.
  Guard held() {
    if (poisoned_.load(std::memory_order_acquire)) {
      pthread_mutex_unlock(&mutex_);
      panic(kPoisonedLockMessage);
    }
    return Guard(this);
  }

  pthread_mutex_t mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quorl
