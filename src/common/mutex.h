// Mutex<T>: a value guarded by a lock that is poisoned when a stop unwinds through a holder, and
// that knows the process of the thread holding it.
//
// Once poisoned, every later lock() stops the taker with kPoisonedLockMessage, so a structure
// left half-changed by a stop is never used again.
//
// A child made by fork() inherits the lock as the parent's threads left it, but none of those
// threads: a lock that one of them held is never released there. So the lock word records the
// fork generation (ProcessStamp) of its holder's process, and a taker that finds it held by a
// thread of another process, which can only be an ancestor, is refused at once instead of waiting
// for ever. A lock held by a thread of the taker's own process is waited for as usual.
//
//   Mutex<Circuit> circuit;
//   { auto guard = circuit.lock(); guard->add_leaf(...); }
//   Result<Mutex<Circuit>::Guard> taken = circuit.lock_or_refuse(&cancel);   // refusals as values
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/cancellation.h"
#include "common/error.h"

namespace quorl {

// The message of every attempt to take a poisoned lock.
inline constexpr const char* kPoisonedLockMessage =
    "a previous operation failed while holding this lock; the object can no longer be used";

// The refusal of a lock that a thread of the parent process held when this process was forked. A
// guarded type words it for its own objects with a static member kHeldAtForkMessage.
inline constexpr const char* kHeldAtForkMessage =
    "this object was in use by another thread when the process forked; make it again in the child";

// LockWord is the lock itself: one word, zero when free, else the holder's process tag and
// whether other threads may be asleep on it (a futex).
//
// The protocol, which keeps every sleeper reachable by a wake-up:
// - A taker sleeps only after it has set the sleepers' flag on the word it sleeps on, so that the
//   release of that hold wakes one sleeper.
// - A release clears the word and, when the flag was set, wakes one sleeper. The flag is gone
//   with the hold, so the woken thread owes the others their next wake-up: once it has slept, it
//   takes the lock with the flag set, or sets the flag again before it sleeps again.
// - A taker that has slept and then gives up (its cancellation, a holder left by fork()) may have
//   had that wake-up: it passes it on, setting the flag on a held word or waking one sleeper on a
//   free one. A spurious wake-up costs a sleeper a look at the word; a lost one strands it.
class LockWord {
 public:
  enum class Outcome { kTaken, kCancelled, kHeldAtFork };

  LockWord() = default;
  LockWord(const LockWord&) = delete;
  LockWord& operator=(const LockWord&) = delete;

  // try_take takes the lock only when it is free at once.
  bool try_take() noexcept {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, own_tag() | kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // take waits for the lock. It gives up when `cancel`, if given, is requested (seen within
  // kCancelCheck), and at once when a thread of another process holds the lock.
  Outcome take(const Cancellation* cancel) noexcept { return try_take() ? Outcome::kTaken : take_contended(cancel); }
  void release() noexcept {
    if ((word_.exchange(0, std::memory_order_release) & kSleepers) != 0) wake_one();
  }
  // held_at_fork tells whether a thread of another process holds the lock: in a child, one of the
  // threads of its parent (or of an earlier ancestor) that held it when the process forked.
  bool held_at_fork() const noexcept {
    const std::uint32_t seen = word_.load(std::memory_order_relaxed);
    return seen != 0 && (seen & kTagBits) != own_tag();
  }

 private:
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kSleepers = 2;
  static constexpr std::uint32_t kTagBits = ~(kLocked | kSleepers);

  // own_tag is the calling process's tag, never zero: its fork generation in the bits above the
  // two flags.
  static std::uint32_t own_tag() noexcept;
  Outcome take_contended(const Cancellation* cancel) noexcept;
  // pass_wake_up hands on the wake-up of a taker that slept and gives up.
  void pass_wake_up() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> word_{0};
};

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
      owner_->word_.release();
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
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  // A value whose lock a thread of the parent held at the fork is left as it is: that thread may
  // have been changing it. Its memory is this process's copy of the parent's.
  ~Mutex() {
    if (!word_.held_at_fork()) std::destroy_at(&value_);
  }

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // lock waits for the mutex. A poisoned mutex stops the caller with kPoisonedLockMessage, and one
  // that a thread of the parent held at the fork with the held-at-fork message.
  Guard lock() {
    if (word_.take(nullptr) == LockWord::Outcome::kHeldAtFork) panic(held_at_fork_message());
    return held();
  }

  // lock_or_refuse waits for the mutex as lock() does, but gives up when `cancel`, if given, is
  // requested (Error::cancelled()) and refuses a mutex that a thread of the parent held at the
  // fork (a runtime error with the held-at-fork message). A poisoned mutex stops as in lock().
  Result<Guard> lock_or_refuse(const Cancellation* cancel = nullptr) {
    switch (word_.take(cancel)) {
      case LockWord::Outcome::kTaken: break;
      case LockWord::Outcome::kCancelled: return Error::cancelled();
      case LockWord::Outcome::kHeldAtFork: return Error{ErrorKind::kRuntime, held_at_fork_message()};
    }
    return held();
  }

  // try_lock takes the mutex only when it is free at once, never waiting; a poisoned mutex stops
  // the caller as lock() does.
  std::optional<Guard> try_lock() {
    if (!word_.try_take()) return std::nullopt;
    return held();
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // held_at_fork tells whether a thread of the parent held the mutex when this process forked.
  bool held_at_fork() const { return word_.held_at_fork(); }

  // unlocked gives the value without the mutex, for the members of T made to be read that way
  // (atomics); reading anything else through it races with the holders.
  const T& unlocked() const { return value_; }

 private:
  static constexpr const char* held_at_fork_message() {
    if constexpr (requires { T::kHeldAtForkMessage; }) {
      return T::kHeldAtForkMessage;
    } else {
      return kHeldAtForkMessage;
    }
  }

  // held guards the mutex just taken, or lets go of it and stops when it is poisoned.
  Guard held() {
    if (poisoned_.load(std::memory_order_acquire)) {
      word_.release();
      panic(kPoisonedLockMessage);
    }
    return Guard(this);
  }

  LockWord word_;
  std::atomic<bool> poisoned_{false};
  union {
    T value_;  // destroyed by ~Mutex, unless held at the fork
  };
};

}  // namespace quorl
