#include "common/vector.h"

#include <algorithm>
#include <new>

namespace quorl {

Vector Vector::uninitialized(std::size_t lanes) {
  if (lanes == 0) return Vector();
  // The allocators multiply the count by the lane size unchecked: a count whose byte size does
  // not fit would wrap around to a tiny block.
  if (lanes > kMaxLanes) throw std::bad_alloc();
  // The C library's allocator, which fork() leaves usable in the child: a child forked while a
  // receiving thread allocated or freed lanes would otherwise find a lock of the allocator held
  // for ever (oneTBB's scalable allocator has no fork handling).
  std::shared_ptr<double[]> storage = std::make_shared_for_overwrite<double[]>(lanes);
  return Vector(std::move(storage), lanes);
}

Vector Vector::filled(std::size_t lanes, double value) {
  Vector out = uninitialized(lanes);
  std::fill_n(out.storage_.get(), lanes, value);
  return out;
}

Vector::Vector(std::span<const double> lanes) : Vector(uninitialized(lanes.size())) {
  std::copy(lanes.begin(), lanes.end(), storage_.get());
}

Vector::Vector(std::initializer_list<double> lanes) : Vector(std::span<const double>(lanes.begin(), lanes.size())) {}

double Vector::at(std::size_t lane) const {
  if (lane >= lanes_) panic_index_out_of_bounds(lanes_, lane);
  return (*this)[lane];
}

Vector Vector::copy_range(std::size_t begin, std::size_t end) const {
  if (end > lanes_) panic_index_out_of_bounds(lanes_, end);
  if (begin > end) panic_index_out_of_bounds(end, begin);
  Vector out = uninitialized(end - begin);
  double* lanes = out.storage_.get();
  for (std::size_t i = begin; i < end; ++i) lanes[i - begin] = (*this)[i];
  return out;
}

std::vector<double> Vector::to_list() const {
  std::vector<double> out(lanes_);
  for (std::size_t i = 0; i < lanes_; ++i) out[i] = (*this)[i];
  return out;
}

double* Vector::mutable_data() {
  if (lanes_ == 0) return nullptr;
  if (storage_.use_count() > 1) {
    Vector copy = map([](double x) { return x; });
    *this = std::move(copy);
  }
  return storage_.get();
}

template <class Op>
Status Vector::combine_assign(const Vector& other, Op op) {
  if (other.lanes_ != lanes_ && other.lanes_ != 1) return Error::shape_mismatch(lanes_, other.lanes_);
  // Read `other` before writing: it may share this Vector's storage.
  if (other.lanes_ == 1) {
    const double b = other[0];
    double* a = mutable_data();
    for (std::size_t i = 0; i < lanes_; ++i) a[i] = op(a[i], b);
    return {};
  }
  const Vector source = other;  // keeps `other`'s lanes alive and unchanged while we write
  double* a = mutable_data();
  for (std::size_t i = 0; i < lanes_; ++i) a[i] = op(a[i], source[i]);
  return {};
}

Status Vector::add_assign(const Vector& other) {
  return combine_assign(other, [](double a, double b) { return a + b; });
}

Status Vector::mul_assign(const Vector& other) {
  return combine_assign(other, [](double a, double b) { return a * b; });
}

Status Vector::assign(const Vector& other) {
  if (other.lanes_ != lanes_) return Error::shape_mismatch(lanes_, other.lanes_);
  const Vector source = other;
  double* a = mutable_data();
  for (std::size_t i = 0; i < lanes_; ++i) a[i] = source[i];
  return {};
}

}  // namespace quorl
