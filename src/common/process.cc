#include "common/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file.h"

extern char** environ;

namespace quorl {
namespace {

// Pipe ends are kept above the three standard descriptors, so that placing them there in the
// child is always a real dup2, which clears close-on-exec. A failure gives its errno.
Result<UniqueFd> above_standard(int fd, std::string_view doing) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error::system_call_failed(errno, doing);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe(std::string_view doing) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::system_call_failed(errno, doing);
  Result<UniqueFd> read_end = above_standard(ends[0], doing);
  Result<UniqueFd> write_end = above_standard(ends[1], doing);
  if (!read_end) return std::move(read_end).error();
  if (!write_end) return std::move(write_end).error();
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

// PIDFD_SIGNAL_PROCESS_GROUP of <linux/pidfd.h> (Linux 6.9), which glibc 2.36's headers lack:
// pidfd_send_signal then signals the process group that the pidfd's process leads.
constexpr unsigned int kSignalProcessGroup = 1u << 2;

// wait_status_of is the status that waitpid would have given for what waitid reported.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_DUMPED: return info.si_status | WCOREFLAG;
    default: return info.si_status;  // killed by the signal
  }
}

// ChildProcess owns a started child, the leader of a process group of its own, until it has
// been reaped; a child still running when its owner goes away (an error while draining) is
// killed with its group and reaped, never left a zombie.
//
// Another waiter may reap the child first: a thread of the host calling waitpid(-1), or the
// kernel itself when SIGCHLD is ignored. From then on its process id, and so its group's, may
// name another process, so the child is never signalled by id once that may have happened; its
// pidfd still names it alone.
class ChildProcess {
 public:
  // A pidfd of the child tells poll() when it exits, and waits for it and signals it exactly.
  // Without one (a kernel or a sandbox that refuses them, no descriptor left), exited() is asked
  // every kExitCheckInterval instead. A pidfd is taken only for a child still unreaped once it is
  // open, as only then can it not name a process that took over the id.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the system calls themselves.)
  explicit ChildProcess(pid_t pid) : pid_(pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      if (errno == ESRCH) status_lost_ = true;  // it has exited and been reaped already
      return;
    }
    UniqueFd owned(pidfd);
    siginfo_t info{};
    int failed;
    while ((failed = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (failed == 0) {
      exit_signal_ = std::move(owned);
    } else if (errno == ECHILD) {
      status_lost_ = true;
    }  // else a kernel that cannot wait on a pidfd (before 5.4): the child is asked by id
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill_group();
    if (status_lost_) return;
    siginfo_t info{};
    static_cast<void>(wait_id(info, WEXITED));  // ECHILD when another waiter reaped it meanwhile
  }

  // kill_group kills the child and its group. Through the pidfd the signal reaches this child's
  // own group only, also after another waiter reaped the child. Without that (no pidfd, or a
  // kernel before 6.9) the group is signalled by id, and only once a look has found the child
  // unreaped: until it is reaped its id, and so its group's, cannot name another process. A
  // waiter that reaps it between that look and the signal, and a new process that takes over its
  // id and leads a group of its own in that moment, are not guarded against.
  void kill_group() const {
    if (exit_signal_) {
      // ESRCH: nothing is left in the group; EINVAL: a kernel before 6.9.
      const bool group_signalled =
          ::syscall(SYS_pidfd_send_signal, exit_signal_.get(), SIGKILL, nullptr, kSignalProcessGroup) == 0 ||
          errno == ESRCH;
      // The child itself as well, should it have left its group.
      ::syscall(SYS_pidfd_send_signal, exit_signal_.get(), SIGKILL, nullptr, 0);
      if (group_signalled) return;
    }
    if (status_lost_.load(std::memory_order_acquire)) return;
    siginfo_t info{};
    if (wait_id(info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    ::kill(-pid_, SIGKILL);
  }

  // exit_signal is a descriptor that poll() finds readable once the child has exited, or none.
  const UniqueFd& exit_signal() const { return exit_signal_; }

  // status_lost tells whether another waiter has reaped the child, which has then exited.
  bool status_lost() const { return status_lost_.load(std::memory_order_acquire); }

  // exited tells whether the child has ended, leaving it unreaped, or was reaped by another
  // waiter.
  Result<bool> exited(std::string_view doing) {
    siginfo_t info{};
    QUORL_TRY(checked_wait(info, WEXITED | WNOHANG | WNOWAIT, doing));
    return status_lost() || info.si_pid != 0;
  }

  // wait_exit waits until the child has ended, leaving it unreaped.
  Status wait_exit(std::string_view doing) {
    siginfo_t info{};
    return checked_wait(info, WEXITED | WNOWAIT, doing);
  }

  // wait reaps the child and returns its wait status; 0 when another waiter reaped it.
  Result<int> wait(std::string_view doing) {
    siginfo_t info{};
    QUORL_TRY(checked_wait(info, WEXITED, doing));
    pid_ = -1;
    return status_lost() ? 0 : wait_status_of(info);
  }

 private:
  // wait_id is waitid on the child, through its pidfd when it has one; the errno of a failure.
  int wait_id(siginfo_t& info, int options) const {
    const idtype_t type = exit_signal_ ? P_PIDFD : P_PID;
    const id_t id = static_cast<id_t>(exit_signal_ ? exit_signal_.get() : pid_);
    while (::waitid(type, id, &info, options) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  // checked_wait is wait_id, where ECHILD says that another waiter reaped the child, which has
  // exited then; any other failure is an error of `doing`.
  Status checked_wait(siginfo_t& info, int options, std::string_view doing) {
    if (status_lost()) return {};
    const int failed = wait_id(info, options);
    if (failed == ECHILD) {
      status_lost_.store(true, std::memory_order_release);
      return {};
    }
    if (failed != 0) return Error::system_call_failed(failed, doing);
    return {};
  }

  pid_t pid_;
  UniqueFd exit_signal_;
  // Set by the running thread, read by a cancellation's kill on another.
  std::atomic<bool> status_lost_{false};
};

// PosixObject owns one posix_spawn configuration object from init to destroy.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct PosixObject {
  T object;
  PosixObject() { Init(&object); }
  ~PosixObject() { Destroy(&object); }
  PosixObject(const PosixObject&) = delete;
  PosixObject& operator=(const PosixObject&) = delete;
};
using SpawnActions =
    PosixObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = PosixObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// How often a child without a pidfd is asked whether it has exited while its pipes stay open.
constexpr int kExitCheckInterval = 10;  // milliseconds

// drain reads both pipes until each reports end of file, or until the child has exited: then it
// takes what the pipes still hold, without waiting, and stops. End of file alone could come much
// later: a process forked by another thread between the pipes' creation and the closing of this
// process's write ends keeps copies of them, for as long as it lives (close-on-exec does not help
// a fork without exec). What the child wrote before it exited is in the pipes when its exit shows,
// also when another waiter has reaped it. A failure is an error of `doing`.
Status drain(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes, ChildProcess& child,
             std::string_view doing) {
  char buffer[65536];
  bool exited = child.status_lost();
  while (out || err) {
    pollfd fds[3];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    for (auto [fd, sink] : {std::pair{&out, &out_bytes}, std::pair{&err, &err_bytes}}) {
      if (!*fd) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      owners[count] = fd;
      sinks[count] = sink;
      ++count;
    }
    const nfds_t pipes = count;
    if (!exited && child.exit_signal()) fds[count++] = pollfd{child.exit_signal().get(), POLLIN, 0};
    const int timeout = exited ? 0 : child.exit_signal() ? -1 : kExitCheckInterval;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::system_call_failed(errno, doing);
    }
    if (ready == 0 && exited) break;  // the exited child's output is all read
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::system_call_failed(errno, doing);
      }
      if (got == 0) {
        owners[i]->reset();
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (exited) continue;
    if (pipes < count) {
      exited = fds[pipes].revents != 0;  // a pidfd is readable once its process has exited
    } else if (ready == 0) {
      Result<bool> ended = child.exited(doing);
      if (!ended) return std::move(ended).error();
      exited = *ended;
    }
  }
  return {};
}

}  // namespace

bool ProgramRun::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProgramRun::describe_status() const {
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

namespace {

Result<ProgramRun> run_child(const std::string& program, std::span<const std::string> arguments,
                             const Cancellation* cancel) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return Error{ErrorKind::kIo, "argument contains a NUL byte"};
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  if (program.find('\0') != std::string::npos) return Error{ErrorKind::kIo, "program name contains a NUL byte"};

  const std::string starting = "could not start " + program;
  Result<Pipe> out = make_pipe(starting);
  if (!out) return std::move(out).error();
  Result<Pipe> err = make_pipe(starting);
  if (!err) return std::move(err).error();

  SpawnActions actions;
  if (int rc = ::posix_spawn_file_actions_addopen(&actions.object, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0)
    return Error::system_call_failed(rc, starting);
  if (int rc = ::posix_spawn_file_actions_adddup2(&actions.object, out->write_end.get(), STDOUT_FILENO); rc != 0)
    return Error::system_call_failed(rc, starting);
  if (int rc = ::posix_spawn_file_actions_adddup2(&actions.object, err->write_end.get(), STDERR_FILENO); rc != 0)
    return Error::system_call_failed(rc, starting);

  // The child starts with no blocked signals, and with the default action for the signals a
  // host such as Python ignores (ignored signals would otherwise survive the exec): a host that
  // ignores SIGCHLD would have the program's own children reaped behind its back. It leads a
  // process group of its own, so that a cancellation ends whatever it started as well, and a
  // Ctrl-C at the terminal reaches the caller, which decides, rather than the child.
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attributes.object, &none);
  ::posix_spawnattr_setsigdefault(&attributes.object, &defaults);
  ::posix_spawnattr_setpgroup(&attributes.object, 0);
  ::posix_spawnattr_setflags(&attributes.object,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  if (cancel != nullptr && cancel->cancelled()) return Error::cancelled();
  pid_t pid = -1;
  // glibc starts the child on a stack of its own, mapped for the call: ENOMEM when the address
  // space has no room for it.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &actions.object, &attributes.object, argv.data(), environ);
      rc != 0) {
    return Error::system_call_failed(rc, starting);
  }
  ChildProcess child(pid);
  // Only the child may hold the write ends now, so that its exit ends the reads.
  out->write_end.reset();
  err->write_end.reset();

  ProgramRun run;
  {
    // Registered until the child has ended but is not yet reaped, so that the kill can only
    // reach the child's own group.
    std::optional<Cancellation::Interrupt> interrupt;
    if (cancel != nullptr) interrupt.emplace(*cancel, [&child] { child.kill_group(); });
    QUORL_TRY(drain(out->read_end, err->read_end, run.standard_output, run.standard_error, child,
                    "could not read the output of " + program));
    QUORL_TRY(child.wait_exit("could not wait for " + program));
  }
  Result<int> status = child.wait("could not wait for " + program);
  if (!status) return std::move(status).error();
  if (cancel != nullptr && cancel->cancelled()) return Error::cancelled();
  run.wait_status = *status;
  run.status_lost = child.status_lost();
  return run;
}

}  // namespace

Result<ProgramRun> run_program(const std::string& program, std::span<const std::string> arguments) {
  return run_child(program, arguments, nullptr);
}

Result<ProgramRun> run_program(const std::string& program, std::span<const std::string> arguments,
                               const Cancellation& cancel) {
  return run_child(program, arguments, &cancel);
}

bool program_cannot_run(const Error& error) {
  if (error.kind != ErrorKind::kIo) return false;
  switch (error.system_errno) {
    case ENOENT:        // not on the search path
    case ENOTDIR:       // a search path entry that is no directory
    case EACCES:        // not executable, or on a file system mounted without execution
    case EPERM:         // refused by a security policy
    case ENOEXEC:       // not a format the system executes
    case ELIBBAD:       // a broken program interpreter
    case ELOOP:         // a loop of symbolic links
    case ENAMETOOLONG:  // a path longer than the system takes
    case EISDIR: return true;
    default: return false;
  }
}

}  // namespace quorl
