// ForcedUnwind: the unwinding by which the platform ends a thread (pthread_exit, which CPython
// calls on a daemon thread that wants the interpreter lock back while the interpreter exits).
//
// It must pass every frame: a `catch (...)` that swallows it, or a noexcept scope it meets,
// aborts the process. Every catch-all on a path that can wait for the interpreter lock, and every
// thread body and pool task, first lets it through:
//
//   try { body(); } catch (const ForcedUnwind&) { throw; } catch (...) { record_failure(); }
#pragma once

#include <cxxabi.h>

namespace quorl {

using ForcedUnwind = abi::__forced_unwind;

}  // namespace quorl
