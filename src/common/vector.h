// Vector: a shared, copy-on-write array of 64-bit floats, one entry per lane.
//
// Copying a Vector shares its storage; writing through a handle whose storage is shared first
// gives that handle private storage, so the other holders never see the write. The lanes are
// one contiguous array in lane order.
//
//   Vector p{0.25, 0.5};
//   Vector q = p.map([](double x) { return 1.0 - x; });   // [0.75, 0.5], p unchanged
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace quorl {

// LaneView is a read-only view of lanes: `lanes` values at data[0], data[1], ...
struct LaneView {
  const double* data = nullptr;
  std::size_t lanes = 0;

  double operator[](std::size_t lane) const { return data[lane]; }
};

class Vector {
 public:
  // A Vector without lanes.
  Vector() = default;
  Vector(std::initializer_list<double> lanes);
  explicit Vector(std::span<const double> lanes);

  // filled returns `lanes` lanes all holding `value`.
  static Vector filled(std::size_t lanes, double value);
  // The most lanes one Vector can hold: its byte size must fit in a signed size.
  static constexpr std::size_t kMaxLanes = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
  // uninitialized returns `lanes` contiguous lanes whose values the caller must all write; more
  // than kMaxLanes throw std::bad_alloc, as any failed allocation does.
  static Vector uninitialized(std::size_t lanes);

  std::size_t size() const { return lanes_; }
  bool empty() const { return lanes_ == 0; }

  // Lane `lane`, which must be below size().
  double operator[](std::size_t lane) const { return storage_.get()[lane]; }
  // at is the checked read: a lane past the end stops with the index-out-of-range error.
  double at(std::size_t lane) const;

  LaneView view() const { return LaneView{storage_.get(), lanes_}; }

  // map returns a new Vector with lane i = f(lane i).
  template <class F>
  Vector map(F f) const {
    Vector out = uninitialized(lanes_);
    double* dst = out.storage_.get();
    const double* src = storage_.get();
    for (std::size_t i = 0; i < lanes_; ++i) dst[i] = f(src[i]);
    return out;
  }

  // copy_range returns lanes [begin, end) as a new Vector; the range must lie inside.
  Vector copy_range(std::size_t begin, std::size_t end) const;
  // to_list copies the lanes out in lane order.
  std::vector<double> to_list() const;

  // add_assign and mul_assign combine `other` into this Vector lane by lane, in place. `other`
  // has the same lane count, or exactly one lane, which then stands for every lane; any other
  // count is a shape mismatch and changes nothing.
  Status add_assign(const Vector& other);
  Status mul_assign(const Vector& other);
  // assign copies the lanes of `other` into this Vector's own storage; the counts must match.
  Status assign(const Vector& other);

  // mutable_data gives write access to the lanes, first giving this handle private storage when
  // its storage is shared.
  double* mutable_data();

  // shares_storage_with says whether both handles view the same storage.
  bool shares_storage_with(const Vector& other) const { return storage_ != nullptr && storage_ == other.storage_; }

 private:
  Vector(std::shared_ptr<double[]> storage, std::size_t lanes) : storage_(std::move(storage)), lanes_(lanes) {}

  template <class Op>
  Status combine_assign(const Vector& other, Op op);

  std::shared_ptr<double[]> storage_;
  std::size_t lanes_ = 0;
};

}  // namespace quorl
