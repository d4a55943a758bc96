// A clingo call that fails for want of memory throws std::bad_alloc, as any failed allocation
// does; every other failure stops with the caller's fixed text and clingo's description.
#include "language/clingo_session.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "common/error.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::panic_text;

constexpr const char* kGroundFailed = "Failed to ground the ASP with Clingo.";

TEST(ClingoSessionTest, AFailureForWantOfMemoryIsABadAllocAndAnyOtherAStop) {
  const char* const arguments[] = {"--models=0"};
  const ClingoControl control(arguments, "Failed creating Clingo control.");
  clingo_set_error(clingo_error_bad_alloc, "bad_alloc");
  EXPECT_THROW(control.check(false, kGroundFailed, "clingo_control_ground"), std::bad_alloc);
  clingo_set_error(clingo_error_bad_alloc, "bad_alloc");
  EXPECT_THROW(control.fail_with_messages(kGroundFailed, "clingo_control_ground", {}), std::bad_alloc);
  const struct {
    clingo_error_t code;
    const char* name;
  } others[] = {{clingo_error_runtime, "Runtime"}, {clingo_error_logic, "Logic"}, {clingo_error_unknown, "Unknown"}};
  for (const auto& other : others) {
    clingo_set_error(other.code, "what went wrong");
    EXPECT_EQ(
        panic_text([&] { control.check(false, kGroundFailed, "clingo_control_ground"); }),
        std::string(kGroundFailed) + ": Call to clingo_control_ground() failed (" + other.name + "): what went wrong");
  }
  // A call that succeeded is no failure, whatever error an earlier call left behind.
  clingo_set_error(clingo_error_bad_alloc, "bad_alloc");
  EXPECT_NO_THROW(control.check(true, kGroundFailed, "clingo_control_ground"));
}

}  // namespace
}  // namespace quorl
