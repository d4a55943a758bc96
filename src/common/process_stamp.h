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

// process_generation is the number of forks between the first process that loaded the library and
// the calling one: the same in every thread of a process, and different in a child from any of
// its ancestors.
std::uint64_t process_generation();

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
