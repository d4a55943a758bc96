/*
 * Checks Vector's shared storage and lane arithmetic. A copy shares its lanes with the original
 * until one of them is written, and a sole owner writes in place. A combining call with a
 * mismatched lane count is refused with a kShapeMismatch status and leaves the target unchanged.
 * Reading past the end throws Panic, and a lane count whose byte size overflows throws
 * std::bad_alloc.
 */
#include "common/vector.h"

#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "test_values.h"

namespace quorl {
namespace {

using testing::LanesEqual;

TEST(VectorTest, CopySharesStorageAndWritesCopyFirst) {
  Vector a{1.0, 2.0, 3.0};
  Vector b = a;
  EXPECT_TRUE(a.shares_storage_with(b));

  // Vector{10.0} has one lane, so add_assign applies it to all three of b's lanes. Writing moves b
  // off the storage it shared with a, and a keeps its old lanes.
  ASSERT_TRUE(b.add_assign(Vector{10.0}).ok());
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_TRUE(LanesEqual(a, {1.0, 2.0, 3.0}));
  EXPECT_TRUE(LanesEqual(b, {11.0, 12.0, 13.0}));

  // A sole owner writes in place.
  const double* before = b.view().data;
  // b now owns its storage alone, so the write must not move its data pointer.
  ASSERT_TRUE(b.mul_assign(Vector{2.0, 0.5, 1.0}).ok());
  EXPECT_EQ(b.view().data, before);
  EXPECT_TRUE(LanesEqual(b, {22.0, 6.0, 13.0}));
}

TEST(VectorTest, CombiningWithItselfReadsTheOldLanes) {
  Vector a{1.0, 2.0};
  ASSERT_TRUE(a.add_assign(a).ok());
  EXPECT_TRUE(LanesEqual(a, {2.0, 4.0}));
  Vector r = a;
  // r shares a's storage, so the multiply reads r's old lanes 2 and 4 while writing a. a gets 4
  // and 16, and r keeps 2 and 4.
  ASSERT_TRUE(a.mul_assign(r).ok());
  EXPECT_TRUE(LanesEqual(a, {4.0, 16.0}));
  EXPECT_TRUE(LanesEqual(r, {2.0, 4.0}));
}

TEST(VectorTest, MismatchedLaneCountsAreRefusedAndNameBothCounts) {
  Vector a{1.0, 2.0, 3.0};
  Status status = a.add_assign(Vector{1.0, 2.0});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::kShapeMismatch);
  EXPECT_EQ(status.error().message, "shape mismatch: expected 3 lanes but the value has 2");
  // The refused add leaves a's lanes unchanged.
  EXPECT_TRUE(LanesEqual(a, {1.0, 2.0, 3.0}));
  // Unlike add_assign's one-lane Vector{10.0} above, assign refuses a one-lane value for three
  // lanes.
  EXPECT_FALSE(a.assign(Vector{1.0}).ok());
}

TEST(VectorTest, AssignCopiesIntoPrivateStorage) {
  Vector memory = Vector::filled(2, 0.0);
  Vector reader = memory;
  Vector value{0.25, 0.75};
  // assign copies value's lanes into memory's own storage. reader still holds the old zeros, and
  // memory does not end up sharing with value.
  ASSERT_TRUE(memory.assign(value).ok());
  EXPECT_TRUE(LanesEqual(memory, {0.25, 0.75}));
  EXPECT_TRUE(LanesEqual(reader, {0.0, 0.0}));
  EXPECT_FALSE(memory.shares_storage_with(value));
}

TEST(VectorTest, MapsAndCopiesMakeNewLanesInLaneOrder) {
  const Vector base{5.0, 3.0, 1.0};
  Vector doubled = base.map([](double x) { return 2.0 * x; });
  EXPECT_FALSE(doubled.shares_storage_with(base));
  EXPECT_TRUE(LanesEqual(doubled, {10.0, 6.0, 2.0}));
  EXPECT_TRUE(LanesEqual(base.copy_range(1, 3), {3.0, 1.0}));
  EXPECT_EQ(base.to_list(), (std::vector<double>{5.0, 3.0, 1.0}));
}

TEST(VectorTest, ReadsPastTheEndStopWithTheIndexMessage) {
  Vector a{1.0, 2.0};
  EXPECT_THROW(
      {
        try {
          a.at(2);
        } catch (const Panic& stop) {
          EXPECT_STREQ(stop.what(), "index out of bounds: the len is 2 but the index is 2");
          throw;
        }
      },
      Panic);
  // copy_range is half-open, as copy_range(1, 3) over three lanes gave two, so (1, 3) over two
  // lanes reaches past the end.
  EXPECT_THROW(a.copy_range(1, 3), Panic);
  EXPECT_TRUE(Vector().map([](double x) { return x; }).empty());
}

TEST(VectorTest, LaneCountsWhoseByteSizeOverflowsFailAsAllocations) {
  // 2^61 lanes are 2^64 bytes: unchecked, the byte count wraps to zero and a tiny block returns.
  for (std::size_t lanes : {std::size_t{1} << 61, Vector::kMaxLanes + 1, SIZE_MAX}) {
    SCOPED_TRACE(lanes);
    EXPECT_THROW(Vector::uninitialized(lanes), std::bad_alloc);
    EXPECT_THROW(Vector::filled(lanes, 0.0), std::bad_alloc);
  }
}

}  // namespace
}  // namespace quorl
