/*
 * Builds the Panic stops and the Error values with their fixed texts, so an index failure reads
 * the same whether it is thrown or returned.
 */
#include "common/error.h"

#include <cerrno>
#include <system_error>

namespace quorl {

void panic(const std::string& message) { throw Panic(message); }

// For len 3 and index 5 the text is "index out of bounds: the len is 3 but the index is 5".
std::string index_out_of_bounds_message(std::size_t len, std::size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index);
}

void panic_index_out_of_bounds(std::size_t len, std::size_t index) {
  throw Panic(index_out_of_bounds_message(len, index));
}

Error Error::index_out_of_range(std::size_t len, std::size_t index) {
  return Error{ErrorKind::kIndexOutOfRange, index_out_of_bounds_message(len, index)};
}

Error Error::shape_mismatch(std::size_t expected_lanes, std::size_t actual_lanes) {
  return Error{ErrorKind::kShapeMismatch, "shape mismatch: expected " + std::to_string(expected_lanes) +
                                              " lanes but the value has " + std::to_string(actual_lanes)};
}

Error Error::absent_value(const std::string& what) { return Error{ErrorKind::kAbsentValue, "absent value: " + what}; }

// ENOMEM becomes kOutOfMemory and any other errno kIo; the errno stays on the Error for the
// OSError, while the text after "doing: " comes from the system category.
Error Error::system_call_failed(int errno_value, std::string_view doing) {
  std::string message(doing);
  message += ": ";
  message += std::system_category().message(errno_value);
  return Error{errno_value == ENOMEM ? ErrorKind::kOutOfMemory : ErrorKind::kIo, std::move(message), errno_value};
}

}  // namespace quorl
