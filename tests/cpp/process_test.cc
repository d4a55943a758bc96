#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "test_output.h"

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

}  // namespace
}  // namespace quorl
