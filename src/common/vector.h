// Vector: a shared, copy-on-write array of 64-bit floats, one entry per lane.
//
// Copying a Vector shares its storage; writing through a handle whose storage is shared first
// gives that handle private storage, so the other holders never see the write. A handle may
// view its lanes with any stride; every operation that makes a new Vector returns a fresh
// contiguous array in lane order.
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

// LaneView is a read-only view of lanes: `lanes` values at data[0], data[stride], ...
struct LaneView {
  const double* data = nullptr;
  std::size_t lanes = 0;
  std::ptrdiff_t stride = 1;

  double operator[](std::size_t lane) const { return data[static_cast<std::ptrdiff_t>(lane) * stride]; }
  bool contiguous() const { return stride == 1 || lanes <= 1; }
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
  std::ptrdiff_t stride() const { return stride_; }
  bool contiguous() const { return stride_ == 1 || lanes_ <= 1; }

  // Lane `lane`, which must be below size().
  double operator[](std::size_t lane) const { return first_[static_cast<std::ptrdiff_t>(lane) * stride_]; }
  // at is the checked read: a lane past the end stops with the index-out-of-range error.
  double at(std::size_t lane) const;

  LaneView view() const { return LaneView{first_, lanes_, stride_}; }

  // strided shares this Vector's storage and views `count` of its lanes, starting at lane
  // `first` and stepping by `step` lanes (negative steps walk backwards). The lanes must lie
  // inside this Vector; otherwise it stops with the index-out-of-range error.
  Vector strided(std::size_t first, std::size_t count, std::ptrdiff_t step) const;
  // reversed shares storage and views the lanes in reverse order.
  Vector reversed() const;

  // map returns a new contiguous Vector with lane i = f(lane i).
  template <class F>
  Vector map(F f) const {
    Vector out = uninitialized(lanes_);
    double* dst = out.storage_.get();
    if (contiguous()) {
      for (std::size_t i = 0; i < lanes_; ++i) dst[i] = f(first_[i]);
    } else {
      for (std::size_t i = 0; i < lanes_; ++i) dst[i] = f((*this)[i]);
    }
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

  // mutable_data gives write access to the lanes as one contiguous array, first giving this
  // handle private contiguous storage when its storage is shared or strided.
  double* mutable_data();

  // shares_storage_with says whether both handles view the same storage.
  bool shares_storage_with(const Vector& other) const {
    return storage_ != nullptr && storage_ == other.storage_;
  }

 private:
  Vector(std::shared_ptr<double[]> storage, const double* first, std::size_t lanes,
         std::ptrdiff_t stride)
      : storage_(std::move(storage)), first_(first), lanes_(lanes), stride_(stride) {}

  template <class Op>
  Status combine_assign(const Vector& other, Op op);

  std::shared_ptr<double[]> storage_;
  const double* first_ = nullptr;
  std::size_t lanes_ = 0;
  std::ptrdiff_t stride_ = 1;
};

}  // namespace quorl
