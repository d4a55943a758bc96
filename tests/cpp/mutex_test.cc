#include "common/mutex.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancellation.h"
#include "test_child.h"
#include "test_wait.h"

namespace quorl {
namespace {

TEST(MutexTest, NormalReleaseKeepsTheLockUsable) {
  Mutex<int> guarded(1);
  { *guarded.lock() += 1; }
  EXPECT_EQ(*guarded.lock(), 2);
  EXPECT_FALSE(guarded.is_poisoned());
}

TEST(MutexTest, AStopWhileHeldPoisonsForEveryLaterTaker) {
  Mutex<std::vector<int>> guarded;
  EXPECT_THROW(
      {
        auto held = guarded.lock();
        held->push_back(1);
        panic("half-way");
      },
      Panic);
  EXPECT_TRUE(guarded.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      auto again = guarded.lock();
      FAIL() << "a poisoned lock was taken";
    } catch (const Panic& stop) {
      EXPECT_STREQ(stop.what(), kPoisonedLockMessage);
    }
    try {
      auto again = guarded.try_lock();
      FAIL() << "a poisoned lock was taken without waiting";
    } catch (const Panic& stop) {
      EXPECT_STREQ(stop.what(), kPoisonedLockMessage);
    }
  }
}

TEST(MutexTest, TryLockTakesOnlyAFreeLock) {
  Mutex<int> guarded(3);
  {
    auto held = guarded.lock();
    int refused = 0;
    std::thread other([&] { refused = guarded.try_lock().has_value() ? 0 : 1; });
    other.join();
    EXPECT_EQ(refused, 1);
  }
  std::optional<Mutex<int>::Guard> taken = guarded.try_lock();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(**taken, 3);
}

TEST(MutexTest, AnExceptionCaughtInsideTheHoldDoesNotPoison) {
  Mutex<int> guarded(0);
  {
    auto held = guarded.lock();
    try {
      panic("handled");
    } catch (const Panic&) {
    }
    *held = 5;
  }
  EXPECT_FALSE(guarded.is_poisoned());
  EXPECT_EQ(*guarded.lock(), 5);
}

TEST(MutexTest, ExcludesConcurrentHolders) {
  Mutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

// --- Waits that end without the lock: a cancellation, a holder left behind by fork() ---------

// LockHolder: a thread that takes a lock and keeps it, asleep, until released (or for the bound of
// testing::eventually).
template <class T>
class LockHolder {
 public:
  explicit LockHolder(Mutex<T>& mutex)
      : thread_([this, &mutex] {
          auto guard = mutex.lock();
          taken_.store(true);
          testing::eventually([this] { return released_.load(); });
        }) {
    testing::eventually([this] { return taken_.load(); });
  }
  ~LockHolder() {
    release();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release() { released_.store(true); }

 private:
  std::atomic<bool> taken_{false}, released_{false};
  std::thread thread_;
};

// asleep tells whether the thread `tid` of this process is asleep in the kernel.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// A value that says whether it was destroyed.
struct Tracked {
  static inline std::atomic<bool> destroyed{false};
  ~Tracked() { destroyed.store(true); }
};

// A value whose lock words its own refusal.
struct Named {
  static constexpr const char* kHeldAtForkMessage = "this named value was in use when the process forked";
};

template <class T>
bool refused_at_fork(Mutex<T>& guarded, const std::string& message) {
  Result<typename Mutex<T>::Guard> taken = guarded.lock_or_refuse();
  return !taken.ok() && taken.error().kind == ErrorKind::kRuntime && taken.error().message == message;
}

TEST(MutexWaitTest, AWaitForTheLockEndsWhenItsCancellationIsRequested) {
  using namespace std::chrono_literals;
  Mutex<int> guarded(1);
  LockHolder holder(guarded);
  Cancellation before;
  before.cancel();
  Result<Mutex<int>::Guard> early = guarded.lock_or_refuse(&before);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, ErrorKind::kCancelled);

  Cancellation cancel;
  const pid_t waiter = gettid();
  std::chrono::steady_clock::time_point requested;
  std::thread canceller([&] {
    testing::eventually([&] { return asleep(waiter); });  // asleep waiting for the lock
    requested = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  Result<Mutex<int>::Guard> taken = guarded.lock_or_refuse(&cancel);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, ErrorKind::kCancelled);
  EXPECT_LT(ended - requested, 1s);
  holder.release();
  // The holder goes on as before, and the lock is taken as usual once it is free.
  Cancellation idle;
  Result<Mutex<int>::Guard> after = guarded.lock_or_refuse(&idle);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(**after, 1);
  EXPECT_FALSE(guarded.is_poisoned());
}

// wake_sleepers wakes every thread asleep on a free `word`: a thread of its own sleeps on it, so
// that the flag is set, and the release then wakes the others one after another.
void wake_sleepers(LockWord& word) {
  ASSERT_TRUE(word.try_take());
  std::atomic<pid_t> waker{0};
  std::thread wake([&] {
    waker.store(gettid());
    if (word.take(nullptr) == LockWord::Outcome::kTaken) word.release();
  });
  testing::eventually([&] { return waker.load() != 0 && asleep(waker.load()); });
  word.release();
  wake.join();
}

TEST(LockWordTest, ATakerThatGivesUpAfterAWakeUpPassesItOnToTheNextSleeper) {
  // H (this thread) holds the word; B, cancellable, sleeps on it, and C sleeps behind B. B is
  // cancelled, and H's release wakes B while H takes the word again at once, before B looks: B
  // returns cancelled, and the wake-up it had must reach C once H lets go again.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LockWord word;
    ASSERT_TRUE(word.try_take());
    Cancellation cancel;
    std::atomic<pid_t> b_id{0}, c_id{0};
    std::atomic<bool> b_returned{false}, c_taken{false};
    std::thread b([&] {
      b_id.store(gettid());
      if (word.take(&cancel) == LockWord::Outcome::kTaken) word.release();
      b_returned.store(true);
    });
    ASSERT_TRUE(testing::eventually([&] { return b_id.load() != 0 && asleep(b_id.load()); }));
    std::thread c([&] {
      c_id.store(gettid());
      if (word.take(nullptr) == LockWord::Outcome::kTaken) {
        c_taken.store(true);
        word.release();
      }
    });
    ASSERT_TRUE(testing::eventually([&] { return c_id.load() != 0 && asleep(c_id.load()); }));
    cancel.cancel();
    word.release();
    const bool retaken = word.try_take();
    EXPECT_TRUE(testing::eventually([&] { return b_returned.load(); }));
    b.join();
    if (retaken) word.release();
    const bool reached = testing::eventually([&] { return c_taken.load(); });
    if (!reached) wake_sleepers(word);
    c.join();
    ASSERT_TRUE(reached) << "C slept on while the word was free";
  }
}

TEST(MutexForkTest, AChildRefusesALockThatAThreadOfItsParentHeldAtOnceAndLeavesTheValue) {
  using namespace std::chrono_literals;
  auto guarded = std::make_unique<Mutex<Tracked>>();
  Mutex<Named> named;
  LockHolder holder(*guarded);
  LockHolder named_holder(named);
  EXPECT_FALSE(guarded->held_at_fork());  // held by a thread of this process
  const auto refuses = [&] {
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
      auto taken = guarded->lock();
    } catch (const Panic& stop) {
      stopped = std::string(stop.what()) == kHeldAtForkMessage;
    }
    Cancellation idle;
    Result<Mutex<Tracked>::Guard> cancellable = guarded->lock_or_refuse(&idle);
    return refused_at_fork(*guarded, kHeldAtForkMessage) && refused_at_fork(named, Named::kHeldAtForkMessage) &&
           stopped && !cancellable.ok() && cancellable.error().message == kHeldAtForkMessage &&
           !guarded->try_lock().has_value() && guarded->held_at_fork() && !guarded->is_poisoned() &&
           std::chrono::steady_clock::now() - start < 1s;
  };
  // So does a child of the child, which inherits the same lock.
  EXPECT_TRUE(testing::child_succeeds([&] {
    const bool refused = refuses() && testing::child_succeeds(refuses);
    guarded.reset();  // the value that the parent's thread held is not destroyed
    return refused && !Tracked::destroyed.load();
  }));
  holder.release();
  named_holder.release();
  EXPECT_TRUE(testing::eventually([&] { return guarded->try_lock().has_value(); }));
  guarded.reset();
  EXPECT_TRUE(Tracked::destroyed.load());
}

TEST(MutexForkTest, AChildWaitsForTheLockHeldByAThreadOfItsOwn) {
  // The parent forks with the lock free and without other threads; the child's own thread holds it
  // until the child's main thread sleeps waiting for it.
  Mutex<int> guarded(4);
  *guarded.lock() += 1;
  EXPECT_TRUE(testing::child_succeeds([&] {
    const pid_t waiter = gettid();
    std::atomic<bool> taken{false};
    std::thread holder([&] {
      auto guard = guarded.lock();
      taken.store(true);
      testing::eventually([&] { return asleep(waiter); });
      *guard += 1;
    });
    testing::eventually([&] { return taken.load(); });
    bool waited = false;
    {
      Result<Mutex<int>::Guard> mine = guarded.lock_or_refuse();
      waited = mine.ok() && **mine == 6 && !guarded.held_at_fork();
    }
    holder.join();
    return waited;
  }));
}

}  // namespace
}  // namespace quorl
