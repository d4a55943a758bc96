// Failure model of the core.
//
// Two tiers: a broken invariant or a fixed-message stop throws `Panic` (it reaches Python as
// PanicException and poisons any system lock it unwinds through); an expected failure is a
// value, `Error`, carried by `Status` or `Result<T>`.
//
//   Result<Vector> r = node.evaluate<LogProb>(inputs);
//   if (!r) return r.error();
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorl {

// Panic is the one exception type of a fixed-message stop. Nothing inside the core catches it
// except the catch boundaries of thread bodies and of the Python entry points.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// panic throws Panic with `message`. Out of line so that hot paths hold only a call.
[[noreturn]] void panic(const std::string& message);

// The fixed text of the index-out-of-range failure: the length first, then the index.
std::string index_out_of_bounds_message(std::size_t len, std::size_t index);

// panic_index_out_of_bounds stops with the index-out-of-range text.
[[noreturn]] void panic_index_out_of_bounds(std::size_t len, std::size_t index);

// ErrorKind says which Python exception an expected failure becomes at the binding layer.
enum class ErrorKind {
  kIndexOutOfRange,  // a leaf, row or position index past the end
  kShapeMismatch,    // lane counts that the semiring's product cannot combine
  kAbsentValue,      // an optional value that had to be present, such as a vacant edge slot
  kRuntime,          // compile and lookup failures, wrong-semiring calls
  kValue,            // bad numeric input, such as an unknown distribution
  kIo,               // file and child-process failures of the drawing output
  kOutOfMemory,      // an allocation failed where nothing was left half-changed
  kStop,             // a fixed-message stop handed back so that the caller stops once it holds no lock
  kCancelled,        // the work stopped early on a Cancellation (common/cancellation.h)
};

// Error is an expected failure: its kind, its complete message and, for a call that the system
// failed, the errno it gave.
struct Error {
  Error(ErrorKind error_kind, std::string error_message, int errno_value = 0)
      : kind(error_kind), system_errno(errno_value), message(std::move(error_message)) {}

  ErrorKind kind;
  // The errno of the system call that failed, for the failures that hand it on to Python (on the
  // OSError); 0 for every other failure. It sits in the padding after `kind`, so that an Error,
  // which every Status carries, is no larger for it.
  int system_errno;
  std::string message;

  static Error index_out_of_range(std::size_t len, std::size_t index);
  static Error shape_mismatch(std::size_t expected_lanes, std::size_t actual_lanes);
  static Error absent_value(const std::string& what);
  // out_of_memory is a failed allocation reported as a value; its short message needs no heap.
  static Error out_of_memory() { return Error{ErrorKind::kOutOfMemory, "out of memory"}; }
  static Error cancelled() { return Error{ErrorKind::kCancelled, "cancelled"}; }
  // system_call_failed is the failure of `doing` ("could not start dot") for `errno_value`: out of
  // memory for ENOMEM, else an I/O error; its message is `doing`, ": " and the platform's text.
  static Error system_call_failed(int errno_value, std::string_view doing);

 private:
  friend class Status;
  // The placeholder of a Status that holds no failure: built inline on every success.
  Error() noexcept : kind(ErrorKind::kRuntime), system_errno(0) {}
};

// Result holds either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // A value that converts to T becomes T in place, without the move of a T temporary. Where T is a
  // variant, GCC takes such a move for a read of every alternative's storage and warns
  // (-Wmaybe-uninitialized, at -O2 under the sanitizers), though only the live one is read.
  template <class U>
  requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Status is a Result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace quorl

// QUORL_TRY returns early from the enclosing function with the error of a failed Status or Result.
#define QUORL_TRY(expr)                                                                                \
  do {                                                                                                 \
    if (auto quorl_try_result = (expr); !quorl_try_result) return std::move(quorl_try_result).error(); \
  } while (false)
