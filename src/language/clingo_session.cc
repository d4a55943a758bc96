// The solver's messages and error state become the description of a stop; nothing of clingo
// outlives its owners.
#include "language/clingo_session.h"

#include <new>
#include <utility>

#include "common/error.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quorl {
namespace {

// clingo_message is clingo's last error message, read at once after the failed call.
std::string clingo_message() {
  const char* message = clingo_error_message();
  if (message == nullptr) return "Ooops, original error message is null.";
  std::string text(message);
  if (!is_valid_utf8(text)) return "Ooops, original error message was no valid utf8 string.";
  return text;
}

// stop_if_out_of_memory throws std::bad_alloc for a call that clingo failed for want of memory,
// as any failed allocation throws it, so that the stop becomes a MemoryError, not a fixed-message
// stop.
void stop_if_out_of_memory() {
  if (clingo_error_code() == clingo_error_bad_alloc) throw std::bad_alloc();
}

// describe: the failed call, clingo's error code and message, then what the logger kept.
std::string describe(std::string_view call, std::span<const std::string> messages) {
  const std::string_view code = clingo_error_name(clingo_error_code());
  std::string text = concatenate({"Call to ", call, "() failed (", code, "): ", clingo_message()});
  for (const std::string& message : messages) text += concatenate({"\n", message});
  return text;
}

}  // namespace

std::string_view clingo_error_name(clingo_error_t code) {
  switch (code) {
    case clingo_error_success: return "Success";
    case clingo_error_runtime: return "Runtime";
    case clingo_error_logic: return "Logic";
    case clingo_error_bad_alloc: return "BadAlloc";
    default: return "Unknown";
  }
}

ClingoControl::ClingoControl(std::span<const char* const> arguments, std::string_view fixed_text) {
  clingo_control_t* control = nullptr;
  // Past its message limit clingo replaces the message of a failure by "too many messages.", so
  // the limit is generous; what the logger keeps matters only when a call fails.
  constexpr unsigned kMessageLimit = 1000;
  check(clingo_control_new(arguments.data(), arguments.size(), keep_message, &messages_, kMessageLimit, &control),
        fixed_text, "clingo_control_new");
  if (control == nullptr) fail_null(fixed_text, "clingo_control_new");
  control_.reset(control);
}

void ClingoControl::fail(std::string_view fixed_text, std::string_view call, std::string_view separator) const {
  stop_if_out_of_memory();
  std::string description = describe(call, messages_);
  panic(concatenate({fixed_text, separator, description}));
}

void ClingoControl::fail_with_messages(std::string_view fixed_text, std::string_view call,
                                       std::span<const std::string> messages) const {
  stop_if_out_of_memory();
  std::string description = describe(call, messages);
  panic(concatenate({fixed_text, ": ", description}));
}

void ClingoControl::fail_null(std::string_view fixed_text, std::string_view call) const {
  panic(concatenate({fixed_text, ": Call to ", call, "() gave a null pointer"}));
}

void ClingoControl::keep_message(clingo_warning_t, const char* message, void* data) noexcept {
  if (message == nullptr) return;
  try {
    std::string_view text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    static_cast<std::vector<std::string>*>(data)->emplace_back(text);
  } catch (...) {
    // A message that does not fit in memory is lost; clingo's error code still tells the failure.
  }
}

ClingoSolveHandle::ClingoSolveHandle(const ClingoControl& control, clingo_solve_mode_bitset_t mode,
                                     std::string_view fixed_text, std::span<const clingo_literal_t> assumptions)
    : control_(control) {
  control.check(
      clingo_control_solve(control.get(), mode, assumptions.data(), assumptions.size(), nullptr, nullptr, &handle_),
      fixed_text, "clingo_control_solve");
  if (handle_ == nullptr) control.fail_null(fixed_text, "clingo_control_solve");
}

ClingoSolveHandle::~ClingoSolveHandle() {
  if (handle_ != nullptr) static_cast<void>(clingo_solve_handle_close(handle_));
}

void ClingoSolveHandle::close(std::string_view fixed_text) {
  const bool closed = clingo_solve_handle_close(std::exchange(handle_, nullptr));
  control_.check(closed, fixed_text, "clingo_solve_handle_close");
}

std::string symbol_text(clingo_symbol_t symbol) {
  constexpr std::string_view kFailed = "Failed to write a Clingo symbol as text.";
  std::size_t size = 0;
  const bool sized = clingo_symbol_to_string_size(symbol, &size);
  if (!sized) stop_if_out_of_memory();
  if (!sized || size == 0) panic(concatenate({kFailed, ": ", describe("clingo_symbol_to_string_size", {})}));
  std::string text(size, '\0');  // size counts the terminating NUL
  if (!clingo_symbol_to_string(symbol, text.data(), size)) {
    stop_if_out_of_memory();
    panic(concatenate({kFailed, ": ", describe("clingo_symbol_to_string", {})}));
  }
  text.pop_back();
  return text;
}

}  // namespace quorl
