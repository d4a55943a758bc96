/*
 * Checks the error text for an out-of-range index, both as a value and as a thrown Panic, and that
 * QUORL_TRY hands the first failing Result back to the caller unchanged.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(ErrorTest, IndexOutOfRangeTextGivesTheLengthThenTheIndex) {
  EXPECT_EQ(Error::index_out_of_range(3, 7).message, "index out of bounds: the len is 3 but the index is 7");
  EXPECT_EQ(Error::index_out_of_range(3, 7).kind, ErrorKind::kIndexOutOfRange);
  try {
    panic_index_out_of_bounds(0, 4294967295u);
    FAIL();
  } catch (const Panic& stop) {
    EXPECT_STREQ(stop.what(), "index out of bounds: the len is 0 but the index is 4294967295");
  }
}

Result<int> half(int x) {
  if (x % 2 != 0) return Error{ErrorKind::kValue, "odd"};
  return x / 2;
}

Result<int> quarter(int x) {
  Result<int> h = half(x);
  // If h holds an error, QUORL_TRY returns it from quarter, so the second half is never reached.
  QUORL_TRY(h);
  return half(*h);
}

TEST(ErrorTest, TryPassesTheFirstErrorOn) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, which is odd, so the second half fails with "odd".
  Result<int> failed = quarter(6);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "odd");
  EXPECT_EQ(failed.error().kind, ErrorKind::kValue);
}

}  // namespace
}  // namespace quorl
