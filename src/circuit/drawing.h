// SVG drawings of a reactive circuit through Graphviz: the circuit alone (dot), or the circuit
// and each of its nodes packed into one picture (gvpack, then dot).
//
//   Status drawn = write_svg<LogProb>(shared_circuit, "circuit.svg", /*keep_dot=*/false, outer, cancel);
#pragma once

#include <string>

#include "circuit/reactive.h"
#include "common/cancellation.h"
#include "common/error.h"
#include "common/outer_lock.h"

namespace quorl {

// The stop when a Graphviz program cannot be run at all; ": " and the platform's reason follow.
inline constexpr const char* kGraphvizStartMessage = "Failed to run graphviz!";

// write_svg renders the circuit to an SVG file with Graphviz's dot. It releases `outer`, then
// holds the circuit lock for the whole work: the DOT text goes to `path` followed by ".dot" when
// `keep_dot`, else to `path` itself, dot reads it, and its output replaces `path`, synced to
// storage. A file failure, or dot exiting unsuccessfully or printing nothing (its standard
// error in the message), is an I/O error, with `path` holding the previous stage; a dot that
// another waiter reaped (SIGCHLD ignored, a thread calling waitpid(-1)) is judged by its output.
// A dot that cannot be run at all (program_cannot_run) stops with kGraphvizStartMessage after the
// circuit lock is released, which stays usable; a start that the system refuses for the moment
// is run_program's error value (out of memory, or an I/O error carrying the errno), and so is
// memory that runs out in the drawing's own work. `outer` is held again whenever this returns or
// stops. A request of `cancel` kills a Graphviz program at once (Graphviz takes minutes on
// circuits of tens of thousands of nodes), or keeps it from starting, or ends the wait for the
// circuit lock: the result is Error::cancelled(), with `path` holding the previous stage. In a
// child made by fork(), a circuit whose lock a thread of the parent held at the fork is a runtime
// error (ReactiveCircuit::kHeldAtForkMessage), and nothing is written.
template <class S>
Status write_svg(SharedCircuit<S> circuit, std::string path, bool keep_dot, OuterLock& outer,
                 const Cancellation& cancel);

// write_combined_svg writes the circuit's DOT text followed by each node's (ascending index) to
// `path`, packs them with gvpack into `path`, and renders that with dot into `path`; each stage
// synced. Failures and cancellation as for write_svg.
template <class S>
Status write_combined_svg(SharedCircuit<S> circuit, std::string path, OuterLock& outer, const Cancellation& cancel);

}  // namespace quorl
