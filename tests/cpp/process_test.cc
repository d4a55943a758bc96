#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "common/cancellation.h"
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
    const char* message;
  };
  const Case cases[] = {
      {"quorl-no-such-program", {}, "No such file or directory"},
      {not_executable, {}, "Permission denied"},
      {"printf", {std::string("a\0b", 3)}, "argument contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<ProgramRun> run = run_program(c.program, c.arguments);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, ErrorKind::kIo);
    EXPECT_EQ(run.error().message, c.message);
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

INSTANTIATE_TEST_SUITE_P(RunProgramTest, PipeHolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Cancelled" : "Exited";
                         });

}  // namespace
}  // namespace quorl
