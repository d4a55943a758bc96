#include "common/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cancellation.h"
#include "test_child.h"
#include "test_limits.h"
#include "test_output.h"
#include "test_wait.h"

namespace quorl {
namespace {

using Args = std::vector<std::string>;

ProgramRun run_ok(const std::string& program, const Args& arguments) {
  Result<ProgramRun> run = run_program(program, arguments);
  EXPECT_TRUE(run.ok()) << run.error().message;
  return run.ok() ? *run : ProgramRun{};
}

TEST(RunProgramTest, ArgumentsArePassedAsTheyAreWithoutAShell) {
  const ProgramRun run = run_ok("printf", {"%s|", "a b", "$HOME", "*", "'q'", ";", ""});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.standard_output, "a b|$HOME|*|'q'|;||");
  EXPECT_EQ(run.standard_error, "");
}

TEST(RunProgramTest, BothStreamsAreCapturedWholeAndApart) {
  // More than a pipe holds on each stream, written in turns, so that reading one stream to its
  // end before the other would stall the child.
  const ProgramRun run = run_ok(
      "sh",
      {"-c",
       "for i in 1 2 3 4; do head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; done"});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.standard_output, std::string(400000, 'o'));
  EXPECT_EQ(run.standard_error, std::string(400000, 'e'));
}

TEST(RunProgramTest, StandardInputIsEmpty) {
  const ProgramRun run = run_ok("cat", {});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.standard_output, "");
}

TEST(RunProgramTest, HowTheProgramEndedIsReported) {
  struct Case {
    const char* script;
    bool succeeded;
    const char* status;
  };
  const Case cases[] = {
      {"exit 0", true, "exit status 0"},
      {"echo oops >&2; exit 3", false, "exit status 3"},
      {"kill -9 $$", false, "signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = run_ok("sh", {"-c", c.script});
    EXPECT_EQ(run.succeeded(), c.succeeded);
    EXPECT_EQ(run.describe_status(), c.status);
  }
}

TEST(RunProgramTest, ProgramsThatCannotStartAreErrors) {
  testing::ScratchDir dir;
  const std::string not_executable = dir.file("plain");
  ASSERT_EQ(::close(::open(not_executable.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  struct Case {
    std::string program;
    Args arguments;
    std::string message;
    int system_errno;
  };
  const Case cases[] = {
      {"quorl-no-such-program", {}, "could not start quorl-no-such-program: No such file or directory", ENOENT},
      {not_executable, {}, "could not start " + not_executable + ": Permission denied", EACCES},
      {"printf", {std::string("a\0b", 3)}, "argument contains a NUL byte", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<ProgramRun> run = run_program(c.program, c.arguments);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, ErrorKind::kIo);
    EXPECT_EQ(run.error().message, c.message);
    EXPECT_EQ(run.error().system_errno, c.system_errno);
    EXPECT_EQ(program_cannot_run(run.error()), c.system_errno != 0);
  }
}

// refused_start runs printf in a forked child under `limit` and checks that the start is refused
// with `kind`, `system_errno` and `message`, which no later attempt is told to be hopeless of.
template <class Limit>
::testing::AssertionResult refused_start(Limit limit, ErrorKind kind, int system_errno, const std::string& message) {
  return testing::child_succeeds([&] {
    const Args arguments{"ran"};
    if (!run_program("printf", arguments).ok() || !limit()) return false;  // the first run warms the allocator
    Result<ProgramRun> run = run_program("printf", arguments);
    const bool refused = !run.ok() && run.error().kind == kind && run.error().system_errno == system_errno &&
                         run.error().message == message && !program_cannot_run(run.error());
    if (!refused)
      std::fprintf(stderr, "got: %s\n", run.ok() ? run->standard_output.c_str() : run.error().message.c_str());
    return refused;
  });
}

TEST(RunProgramTest, AStartTheSystemRefusesForTheMomentCarriesItsErrno) {
  if (testing::kDescriptorsMayRunOut) {
    EXPECT_TRUE(refused_start([] { return testing::leave_descriptors(1); }, ErrorKind::kIo, EMFILE,
                              "could not start printf: Too many open files"));
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer ends the process instead
  // glibc maps a stack for the child, which the full address space has no room for.
  EXPECT_TRUE(refused_start([] { return testing::limit_address_space(0); }, ErrorKind::kOutOfMemory, ENOMEM,
                            "could not start printf: Cannot allocate memory"));
#endif
}

TEST(RunProgramTest, OnlyFailuresThatNoMomentMendsSayTheProgramCannotRun) {
  struct Case {
    ErrorKind kind;
    int system_errno;
    bool cannot_run;
  };
  const Case cases[] = {
      {ErrorKind::kIo, ENOENT, true},  {ErrorKind::kIo, EACCES, true},   {ErrorKind::kIo, ENOEXEC, true},
      {ErrorKind::kIo, ENOTDIR, true}, {ErrorKind::kIo, EAGAIN, false},  {ErrorKind::kIo, EMFILE, false},
      {ErrorKind::kIo, ENFILE, false}, {ErrorKind::kIo, ETXTBSY, false}, {ErrorKind::kOutOfMemory, ENOMEM, false},
      {ErrorKind::kIo, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_errno);
    Error error = Error::system_call_failed(c.system_errno, "could not start dot");
    error.kind = c.kind;
    EXPECT_EQ(program_cannot_run(error), c.cannot_run);
  }
}

TEST(RunProgramTest, TheChildStartsWithoutTheSignalsItsHostIgnores) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const ProgramRun run = run_ok("sh", {"-c", "grep SigIgn /proc/$$/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(run.standard_output.substr(0, 7), "SigIgn:");
  const unsigned long long ignored = std::stoull(run.standard_output.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunProgramTest, ACancellationKillsTheProgramAndWhatItStartedInItsGroup) {
  using namespace std::chrono_literals;
  testing::ScratchDir dir;
  const std::string started = dir.file("started"), grandchild = dir.file("grandchild");
  // The program leads a process group of its own (its group id is its process id), and its
  // background sleep holds the output pipe open: the run ends only when the group is killed.
  const std::string script = "set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo $3 $$ > " + started +
                             "; sleep 60 & echo $! > " + grandchild + "; wait";
  Cancellation cancel;
  std::thread canceller([&] {
    if (testing::eventually([&] { return testing::holds_a_line(grandchild); })) cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<ProgramRun> run = run_program("sh", Args{"-c", script}, cancel);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the sleep would hold the pipe for 60 s
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, ErrorKind::kCancelled);
  const std::string group_and_pid = testing::read_file(started);
  const std::size_t space = group_and_pid.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(group_and_pid.substr(0, space) + "\n", group_and_pid.substr(space + 1));
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::process_ended(static_cast<pid_t>(std::stol(testing::read_file(grandchild)))); }));
}

TEST(RunProgramTest, NothingStartsOnceCancelled) {
  testing::ScratchDir dir;
  Cancellation cancel;
  cancel.cancel();
  Result<ProgramRun> run = run_program("sh", Args{"-c", "touch " + dir.file("ran")}, cancel);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(testing::read_file(dir.file("ran")), "<missing>");

  // A cancellation that nothing requests changes nothing of a run.
  const Cancellation idle;
  Result<ProgramRun> finished = run_program("printf", Args{"done"}, idle);
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(finished->succeeded());
  EXPECT_EQ(finished->standard_output, "done");
}

// A process that keeps copies of a program's pipes, as a fork of another thread may take them:
// here the program's own background sleep, in a session of its own, which a cancellation of the
// program's group does not reach either.
class PipeHolderTest : public ::testing::TestWithParam<bool> {};

TEST_P(PipeHolderTest, TheRunEndsWhenTheProgramExitsWithAllItWrote) {
  using namespace std::chrono_literals;
  const bool cancelled = GetParam();
  testing::ScratchDir dir;
  const std::string holder = dir.file("holder"), written = dir.file("written");
  // 300,000 bytes fill the pipe several times over, so the program exits only once most are read.
  // The holder names itself once it has left the program's group, which the program waits for:
  // a cancellation would otherwise reach it when it comes first.
  const std::string script = "setsid sh -c 'echo $$ > " + holder + ".new; mv " + holder + ".new " + holder +
                             "; exec sleep 60' & until [ -s " + holder + " ]; do sleep 0.001; done" +
                             "; head -c 300000 /dev/zero; echo err >&2; touch " + written +
                             (cancelled ? "; sleep 60" : "");
  Cancellation cancel;
  std::thread canceller([&] {
    if (cancelled && testing::eventually([&] { return testing::read_file(written) != "<missing>"; })) cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<ProgramRun> run = run_program("sh", Args{"-c", script}, cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  const std::string held = testing::read_file(holder);
  ASSERT_NE(held, "<missing>");
  const pid_t holder_pid = static_cast<pid_t>(std::stol(held));
  EXPECT_FALSE(testing::process_ended(holder_pid));  // it held the pipes throughout
  ::kill(holder_pid, SIGKILL);
  EXPECT_LT(took, 20s);  // the holder would keep the pipes open for 60 s
  if (cancelled) {
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, ErrorKind::kCancelled);
  } else {
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(run->standard_output, std::string(300000, '\0'));
    EXPECT_EQ(run->standard_error, "err\n");
  }
}

// Another waiter takes the program's exit status first: the kernel, when SIGCHLD is ignored, or a
// thread that reaps every child, as a pre-fork server's does. The run is followed through the
// program's pidfd, or, with no descriptor left for one, by asking for its exit by process id.
struct OtherWaiterCase {
  const char* name;
  bool reaping_thread;  // else SIGCHLD is ignored
  bool pidfd;
};

class OtherWaiterTest : public ::testing::TestWithParam<OtherWaiterCase> {};

TEST_P(OtherWaiterTest, TheRunEndsWithAllTheProgramWroteAndSignalsNothing) {
  const OtherWaiterCase c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.reaping_thread) GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
  if (!c.pidfd && !testing::kDescriptorsMayRunOut) GTEST_SKIP() << "UBSan needs descriptors of its own";
  testing::ScratchDir dir;
  const std::string left = dir.file("left");
  EXPECT_TRUE(testing::child_succeeds([&] {
    std::atomic<bool> stop{false};
    std::thread reaper;
    if (c.reaping_thread) {
      reaper = std::thread([&] {
        while (!stop.load()) ::waitpid(-1, nullptr, WNOHANG);
      });
    } else {
      std::signal(SIGCHLD, SIG_IGN);
    }
    // The pipes take four descriptors, and the program's standard input replaces its own.
    if (!c.pidfd && !testing::leave_descriptors(4)) return false;
    // More than a pipe holds, so that the program exits only once most of it is read.
    const std::string expected(300000, '0');
    bool whole = true;
    for (int i = 0; i < 20 && whole; ++i) {
      Result<ProgramRun> run = run_program("printf", Args{"%0300000d", "0"});
      whole = run.ok() && run->succeeded() && run->standard_output == expected && run->standard_error.empty() &&
              (c.reaping_thread || run->status_lost);
      if (!whole)
        std::fprintf(stderr, "run %d: %s\n", i,
                     run.ok() ? run->describe_status().c_str() : run.error().message.c_str());
    }
    // A process the program leaves in its group lives on: nothing signals a reaped program's id.
    // The program inherits the descriptor limit, and the shell saves what it redirects at
    // descriptor 10 or above: it lifts the limit first. Its output tells that it got that far,
    // as an exit status taken by the other waiter cannot.
    Result<ProgramRun> leaving = run_program(
        "sh", Args{"-c", "ulimit -S -n \"$(ulimit -H -n)\" && { sleep 60 </dev/null >/dev/null 2>&1 & echo $!; }"});
    stop.store(true);
    if (reaper.joinable()) reaper.join();
    if (!leaving.ok() || !leaving->succeeded() || leaving->standard_output.empty()) return false;
    std::ofstream(left) << leaving->standard_output;
    return whole;
  }));
  const std::string sleeper = testing::read_file(left);
  ASSERT_NE(sleeper, "<missing>");
  const pid_t pid = static_cast<pid_t>(std::stol(sleeper));
  EXPECT_FALSE(testing::process_ended(pid));
  ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(RunProgramTest, OtherWaiterTest,
                         ::testing::Values(OtherWaiterCase{"SigchldIgnored", false, true},
                                           OtherWaiterCase{"SigchldIgnoredPolled", false, false},
                                           OtherWaiterCase{"ReapingThread", true, true},
                                           OtherWaiterCase{"ReapingThreadPolled", true, false}),
                         [](const ::testing::TestParamInfo<OtherWaiterCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(RunProgramTest, PipeHolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Cancelled" : "Exited";
                         });

}  // namespace
}  // namespace quorl
