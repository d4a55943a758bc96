#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <optional>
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
// child is always a real dup2, which clears close-on-exec.
Result<UniqueFd> above_standard(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return io_error(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return io_error(errno);
  Result<UniqueFd> read_end = above_standard(ends[0]);
  Result<UniqueFd> write_end = above_standard(ends[1]);
  if (!read_end) return std::move(read_end).error();
  if (!write_end) return std::move(write_end).error();
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

// ChildProcess owns a started child, the leader of a process group of its own, until it has
// been reaped; a child still running when its owner goes away (an error while draining) is
// killed with its group and reaped, never left a zombie.
class ChildProcess {
 public:
  // A pidfd of the child tells poll() when it exits. Without one (a kernel or a sandbox that
  // refuses them), exited() is asked every kExitCheckInterval instead.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the system call itself.)
  explicit ChildProcess(pid_t pid) : pid_(pid), exit_signal_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill_group();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // kill_group kills the child and its group. Until the child is reaped its id, and so its
  // group's, cannot name another process.
  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // exit_signal is a descriptor that poll() finds readable once the child has exited, or none.
  const UniqueFd& exit_signal() const { return exit_signal_; }

  // exited tells whether the child has ended, leaving it unreaped.
  Result<bool> exited() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return info.si_pid != 0;
  }

  // wait_exit waits until the child has ended, leaving it unreaped.
  Status wait_exit() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Result<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return io_error(errno);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  UniqueFd exit_signal_;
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
// a fork without exec). What the child wrote before it exited is in the pipes when its exit shows.
Status drain(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes, const ChildProcess& child) {
  char buffer[65536];
  bool exited = false;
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
      return io_error(errno);
    }
    if (ready == 0 && exited) break;  // the exited child's output is all read
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return io_error(errno);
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
      Result<bool> ended = child.exited();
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

  Result<Pipe> out = make_pipe();
  if (!out) return std::move(out).error();
  Result<Pipe> err = make_pipe();
  if (!err) return std::move(err).error();

  SpawnActions actions;
  if (int rc = ::posix_spawn_file_actions_addopen(&actions.object, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0)
    return io_error(rc);
  if (int rc = ::posix_spawn_file_actions_adddup2(&actions.object, out->write_end.get(), STDOUT_FILENO); rc != 0)
    return io_error(rc);
  if (int rc = ::posix_spawn_file_actions_adddup2(&actions.object, err->write_end.get(), STDERR_FILENO); rc != 0)
    return io_error(rc);

  // The child starts with no blocked signals, and with the default action for the signals a
  // host such as Python ignores (ignored signals would otherwise survive the exec). It leads a
  // process group of its own, so that a cancellation ends whatever it started as well, and a
  // Ctrl-C at the terminal reaches the caller, which decides, rather than the child.
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigmask(&attributes.object, &none);
  ::posix_spawnattr_setsigdefault(&attributes.object, &defaults);
  ::posix_spawnattr_setpgroup(&attributes.object, 0);
  ::posix_spawnattr_setflags(&attributes.object,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  if (cancel != nullptr && cancel->cancelled()) return Error::cancelled();
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &actions.object, &attributes.object, argv.data(), environ);
      rc != 0) {
    return io_error(rc);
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
    QUORL_TRY(drain(out->read_end, err->read_end, run.standard_output, run.standard_error, child));
    QUORL_TRY(child.wait_exit());
  }
  Result<int> status = child.wait();
  if (!status) return std::move(status).error();
  if (cancel != nullptr && cancel->cancelled()) return Error::cancelled();
  run.wait_status = *status;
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

}  // namespace quorl
