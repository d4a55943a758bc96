// Forks beside a thread inside the solver: the fork waits for the solver's section, or passes at
// its next step, and a child forked while a section stayed open refuses the solver, as do its
// children. The children solve without starting threads.
#include "language/solver_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "language/solve.h"
#include "test_child.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::child_succeeds;
using testing::eventually;

// alarm_solved tells whether the alarm program's 7 stable models are found.
bool alarm_solved() {
  const AspProgram program{
      "{burglary}.\n{earthquake}.\n{alarm_cause_0}.\nalarm :- alarm_cause_0, burglary.\n{alarm_cause_1}.\n"
      "alarm :- alarm_cause_1, earthquake.\n:- not alarm.\n",
      {},
      {},
      {},
      {}};
  Result<SolvedModels> solved = solve_asp(
      program, false, [](std::string_view) { return true; }, RepeatedChoices::kRefused);
  return solved.ok() && solved->models.size() == 7;
}

// solver_refused tells whether solving is refused as a child of an open section is.
bool solver_refused() {
  Result<SolvedModels> solved = solve_asp(
      AspProgram{"{a}.\n", {}, {}, {}, {}}, false, [](std::string_view) { return true; }, RepeatedChoices::kRefused);
  return !solved.ok() && solved.error().kind == ErrorKind::kRuntime &&
         solved.error().message == kInheritedSolverMessage && !SolverSection().entered();
}

// Holder: a thread that opens a section and then does what the test says, until released; it
// waits for its release asleep, and leaves the section only through `body`.
class Holder {
 public:
  template <class Body>
  explicit Holder(Body body)
      : thread_([this, body] {
          {
            SolverSection section;
            opened_.store(section.entered());
            body(section, release_);
          }
          closed_.store(true);
          eventually([this] { return ended_.load(); });
        }) {
    eventually([this] { return opened_.load(); });
  }
  ~Holder() {
    release_.store(true);
    ended_.store(true);
    thread_.join();
  }
  bool opened() const { return opened_.load(); }
  bool closed() const { return closed_.load(); }
  void release() { release_.store(true); }

 private:
  std::atomic<bool> opened_{false}, closed_{false}, release_{false}, ended_{false};
  std::thread thread_;
};

TEST(SolverSectionTest, AForkWaitsForAnOpenSectionAndItsChildSolves) {
  const Holder holder(
      [](SolverSection&, std::atomic<bool>&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  ASSERT_TRUE(holder.opened());
  EXPECT_TRUE(child_succeeds([] { return alarm_solved(); }));
  EXPECT_TRUE(holder.closed());  // the fork waited for it
  EXPECT_TRUE(alarm_solved());
}

TEST(SolverSectionTest, AnOpenSectionLetsAForkPassBetweenTwoStepsAndGoesOn) {
  std::atomic<int> steps{0};
  Holder holder([&steps](SolverSection& section, std::atomic<bool>& release) {
    while (!release.load()) {
      section.let_fork_pass();
      steps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  ASSERT_TRUE(holder.opened());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child_succeeds([] { return alarm_solved(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSolverForkWait);
  const int before = steps.load();
  EXPECT_TRUE(eventually([&] { return steps.load() > before; }));  // back in its section
  EXPECT_FALSE(holder.closed());
  holder.release();
  EXPECT_TRUE(eventually([&] { return holder.closed(); }));
}

TEST(SolverSectionTest, AChildForkedWhileASectionStaysOpenRefusesTheSolverAsDoItsChildren) {
  Holder holder([](SolverSection&, std::atomic<bool>& release) { eventually([&] { return release.load(); }); });
  ASSERT_TRUE(holder.opened());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child_succeeds([] { return solver_refused() && child_succeeds([] { return solver_refused(); }); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSolverForkWait);
  holder.release();
  EXPECT_TRUE(eventually([&] { return holder.closed(); }));
  EXPECT_TRUE(alarm_solved());
  EXPECT_TRUE(child_succeeds([] { return alarm_solved(); }));  // no section open now
}

}  // namespace
}  // namespace quorl
