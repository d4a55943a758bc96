// ProcessStamp: which process made an object, so that a child made by fork() can tell the
// copies it inherited from what it made itself. The parent's threads are not copied into the
// child, so whatever they served (their handles, the locks and channels they held) is of no use
// there.
//
//   ProcessStamp made;                  // in the parent
//   if (fork() == 0) made.current();    // false in the child
#pragma once

#include <cstdint>

namespace quorl {

class ProcessStamp {
 public:
  // A stamp of the calling process.
  ProcessStamp();

  // current holds in the process that made the stamp, and in no child forked from it since.
  bool current() const;

 private:
  std::uint64_t generation_;
};

}  // namespace quorl
