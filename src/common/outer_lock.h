// OuterLock: a lock that a caller holds on entry and that must not be held while the core waits,
// for a lock of the system or for a child program. The Python layer passes the interpreter lock.
//
//   void work(OuterLock& outer) { OuterRelease released(outer); auto guard = mutex.lock(); ... }
#pragma once

namespace quorl {

// Both calls run on the calling thread; reacquire runs also when a stop unwinds, so it throws
// nothing of its own. It may end the thread, though, by a forced unwind (an exiting interpreter
// ends a thread that waits for its lock that way), so neither it nor any scope around it is
// noexcept.
class OuterLock {
 public:
  virtual ~OuterLock() = default;
  virtual void release() = 0;
  virtual void reacquire() = 0;
};

// NoOuterLock is the OuterLock of a caller that holds none, such as work on a thread of its own.
class NoOuterLock final : public OuterLock {
 public:
  void release() override {}
  void reacquire() override {}
};

// OuterRelease keeps the caller's outer lock released for its lifetime; it is taken back also
// when a stop unwinds.
class OuterRelease {
 public:
  explicit OuterRelease(OuterLock& outer) : outer_(outer) { outer_.release(); }
  ~OuterRelease() noexcept(false) { outer_.reacquire(); }
  OuterRelease(const OuterRelease&) = delete;
  OuterRelease& operator=(const OuterRelease&) = delete;

 private:
  OuterLock& outer_;
};

}  // namespace quorl
