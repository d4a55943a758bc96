#include "common/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "common/process_stamp.h"

namespace quorl {
namespace {

// Holders keep the lock briefly (one message, one query): spinning a little before sleeping
// saves the sleep and wake-up of most contended takes. The spin only reads the word, without a
// pause instruction: with a pause in each round, four threads taking the lock for short holds
// took it half as often a second.
constexpr int kSpinRounds = 100;
// How soon a sleeping taker sees its cancellation.
constexpr timespec kCancelCheck{0, 10'000'000};  // 10 ms
// The tags cycle through the values that fit above the two flags, none of them zero.
constexpr std::uint64_t kTagCount = (std::uint64_t{1} << 30) - 1;

// The word is the futex; only this process's threads sleep on it, so the private operations
// suffice (a child's copy is its own).
std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

}  // namespace

std::uint32_t LockWord::own_tag() noexcept {
  return static_cast<std::uint32_t>(process_generation() % kTagCount + 1) << 2;
}

LockWord::Outcome LockWord::take_contended(const Cancellation* cancel) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  const std::uint32_t tag = own_tag();
  for (int round = 0; round < kSpinRounds; ++round) {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (word_.compare_exchange_weak(seen, tag | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return Outcome::kTaken;
      }
      continue;
    }
    if ((seen & kTagBits) != tag) return Outcome::kHeldAtFork;
  }
  bool slept = false;
  // give_up passes on the wake-up that a taker which has slept may have had (see the header).
  const auto give_up = [this, &slept](Outcome outcome) {
    if (slept) pass_wake_up();
    return outcome;
  };
  for (;;) {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == 0) {
      // Taken with the sleepers' flag: others may still sleep on the word, and the release wakes one.
      if (word_.compare_exchange_weak(seen, tag | kLocked | kSleepers, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return Outcome::kTaken;
      }
      continue;
    }
    if ((seen & kTagBits) != tag) return give_up(Outcome::kHeldAtFork);
    if (cancel != nullptr && cancel->cancelled()) return give_up(Outcome::kCancelled);
    if ((seen & kSleepers) == 0) {
      if (!word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) continue;
      seen |= kSleepers;
    }
    // Returns at once when the word is no longer `seen`, at a wake-up, at the timeout, or on a signal.
    ::syscall(SYS_futex, futex_address(word_), FUTEX_WAIT_PRIVATE, seen, cancel != nullptr ? &kCancelCheck : nullptr,
              nullptr, 0);
    slept = true;
  }
}

void LockWord::pass_wake_up() noexcept {
  std::uint32_t seen = word_.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == 0) {
      // Free: a sleeper that the wake-up was meant for takes it now, or sets the flag for the
      // holder that came first.
      wake_one();
      return;
    }
    if ((seen & kSleepers) != 0) return;  // the holder's release wakes the next sleeper
    if (word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) return;
  }
}

void LockWord::wake_one() noexcept {
  ::syscall(SYS_futex, futex_address(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace quorl
