// PoolSection: a stretch of work that a thread hands to the process-wide work-stealing pool
// (oneTBB), kept apart from fork().
//
// oneTBB does not support fork(): a child inherits the pool's state (its task queues and locks,
// the workers it counts on, perhaps caught halfway through a steal) but none of its threads, so
// pool work in the child can wait for ever. The way round that oneTBB documents is to join the
// workers before forking. So a fork first waits until no section is open (sections that start
// meanwhile wait for the fork), then joins the workers, which succeeds when no other living
// thread has used the pool; the parent and the child start fresh workers at their next section.
// A child forked while the workers could not be joined refuses every section, and so do its own
// children: their callers do the work on their own thread.
//
//   PoolSection pool(worth_it);
//   if (pool.entered()) tbb::parallel_for(...); else for (...) ...;   // the same results either way
#pragma once

namespace quorl {

class PoolSection {
 public:
  // Enters a section when `wanted` and the pool can be used in this process, first waiting for a
  // fork under way to end.
  explicit PoolSection(bool wanted = true);
  ~PoolSection();
  PoolSection(const PoolSection&) = delete;
  PoolSection& operator=(const PoolSection&) = delete;

  // entered tells whether the section was entered: only then may the holder use the pool, and
  // only until the section ends.
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

}  // namespace quorl
