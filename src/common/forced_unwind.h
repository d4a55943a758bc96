// ForcedUnwind: the unwinding by which the platform ends a thread (pthread_exit, which CPython
// calls on a daemon thread that wants the interpreter lock back while the interpreter exits).
//
// It must pass every frame: a `catch (...)` that swallows it, or a noexcept scope it meets,
// aborts the process. Every catch-all on a path that can wait for the interpreter lock, and every
// thread body and pool task, first lets it through, in a function marked QUORL_PASSES_FORCED_UNWIND:
//
//   try { body(); } catch (const ForcedUnwind&) { throw; } catch (...) { record_failure(); }
#pragma once

#include <cxxabi.h>

namespace quorl {

using ForcedUnwind = abi::__forced_unwind;

}  // namespace quorl

// QUORL_PASSES_FORCED_UNWIND marks a function or lambda that holds such a handler. A forced
// unwind has no exception object, so the handler's reference is bound to null; it is never read,
// but UndefinedBehaviorSanitizer's null check would report the binding and stop the process.
#define QUORL_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))
