// One clingo control and its solve handle, owned for the length of one solving call.
//
// The control is made with a logger that keeps clingo's own messages (parse and grounding
// errors, warnings) instead of letting them reach standard error. A failed clingo call stops with
// the caller's fixed text and a description naming the call, clingo's error code and message,
// and the kept messages; one that clingo failed for want of memory (clingo_error_bad_alloc)
// throws std::bad_alloc instead, as a failed allocation does. The owners close the handle and
// free the control on every path.
//
//   ClingoControl control(arguments, "Failed creating Clingo control.");
//   control.check(clingo_control_add(control.get(), "base", nullptr, 0, text),
//                 "Failed to add ASP to Clingo.", "clingo_control_add");
//   ClingoSolveHandle handle(control, clingo_solve_mode_yield, "Failed retrieving solve handle ...");
#pragma once

#include <clingo.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// Model symbol selections, written as the numbers meant: all atoms true in the model, and every
// selector with the complement bit of clingo 5.4 (16) and of clingo 5.5+ (32), which selects the
// atoms false in the model on both, where the named constants differ.
inline constexpr clingo_show_type_bitset_t kShowTrueAtoms = 4;
inline constexpr clingo_show_type_bitset_t kShowFalseAtoms = 63;

// clingo_error_name names an error code: "Success", "Runtime", "Logic", "BadAlloc" or "Unknown".
std::string_view clingo_error_name(clingo_error_t code);

// ClingoControl owns a control and the messages its logger kept. It does not move: the logger
// holds its address.
class ClingoControl {
 public:
  // Creates the control with `arguments`; stops with `fixed_text` when clingo refuses them.
  ClingoControl(std::span<const char* const> arguments, std::string_view fixed_text);
  ClingoControl(const ClingoControl&) = delete;
  ClingoControl& operator=(const ClingoControl&) = delete;

  clingo_control_t* get() const { return control_.get(); }
  // messages: what the logger kept, one entry per message, without its final line feed.
  const std::vector<std::string>& messages() const { return messages_; }

  // check stops unless `ok`; call it directly after the clingo call named `call`, since clingo's
  // error code and message belong to the thread and the next call overwrites them. The stop's
  // message is `fixed_text`, `separator` and the failure's description.
  void check(bool ok, std::string_view fixed_text, std::string_view call, std::string_view separator = ": ") const {
    if (!ok) fail(fixed_text, call, separator);
  }
  [[noreturn]] void fail(std::string_view fixed_text, std::string_view call, std::string_view separator = ": ") const;
  // fail_with_messages stops as fail does, with `messages` in place of the kept ones.
  [[noreturn]] void fail_with_messages(std::string_view fixed_text, std::string_view call,
                                       std::span<const std::string> messages) const;
  // fail_null stops for a call that succeeded without giving the object it should have.
  [[noreturn]] void fail_null(std::string_view fixed_text, std::string_view call) const;

 private:
  struct Free {
    void operator()(clingo_control_t* control) const { clingo_control_free(control); }
  };
  static void keep_message(clingo_warning_t code, const char* message, void* data) noexcept;

  std::vector<std::string> messages_;  // declared before the control, which may log until it is freed
  std::unique_ptr<clingo_control_t, Free> control_;
};

// ClingoSolveHandle owns a solve handle of a control, closed at the latest when it is destroyed.
class ClingoSolveHandle {
 public:
  // Solves under `assumptions`, program literals that must hold (negative: whose atom must not).
  ClingoSolveHandle(const ClingoControl& control, clingo_solve_mode_bitset_t mode, std::string_view fixed_text,
                    std::span<const clingo_literal_t> assumptions = {});
  ~ClingoSolveHandle();
  ClingoSolveHandle(const ClingoSolveHandle&) = delete;
  ClingoSolveHandle& operator=(const ClingoSolveHandle&) = delete;

  clingo_solve_handle_t* get() const { return handle_; }
  // close closes the handle and stops with `fixed_text` when clingo reports a failure.
  void close(std::string_view fixed_text);

 private:
  const ClingoControl& control_;
  clingo_solve_handle_t* handle_ = nullptr;
};

// symbol_text is clingo's text of a symbol, such as f(a,b); a symbol clingo cannot write is an
// internal failure, or std::bad_alloc when memory ran out.
std::string symbol_text(clingo_symbol_t symbol);

}  // namespace quorl
