#include "python_api/reactive_circuit.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "circuit/drawing.h"
#include "circuit/fitting.h"
#include "common/error.h"
#include "common/outer_lock.h"
#include "common/text.h"
#include "python_api/binding.h"
#include "python_api/errors.h"
#include "python_api/gil.h"
#include "python_api/interruptible.h"
#include "python_api/results.h"
#include "python_api/shared_state.h"
#include "python_api/value_checks.h"

namespace quorl::python {
namespace {

constexpr const char* kEmptySumProductMessage = "sum_product cannot be empty!";
constexpr const char* kEmptyTargetTokenMessage = "target_token cannot be empty!";

// The ProbGradient circuit of `self`; any other semiring raises RuntimeError "{method} requires
// the ProbGradient semiring" before any lock is taken.
const SharedCircuit<ProbGradient>& gradient_circuit(const ReactiveCircuitObject& self, const char* method) {
  const auto* circuit = std::get_if<SharedCircuit<ProbGradient>>(&self.state.circuit);
  if (circuit == nullptr) raise_needs_prob_gradient(method);
  return *circuit;
}

// named_if_short raises MemoryError for an edit that ran out of memory, its message led by the
// name of the call: the core's says what the edit was making and that the circuit is unchanged.
template <class R>
R named_if_short(std::string_view call, R result) {
  if (!result && result.error().kind == ErrorKind::kOutOfMemory) {
    raise(PyExc_MemoryError, concatenate({call, ": ", result.error().message}));
  }
  return result;
}

// --- Construction, leaves and sum-products ---------------------------------------------------

// A circuit of no lanes is a bad argument, refused before the circuit (which would stop on it) is
// made.
void refuse_no_lanes(std::uint64_t value_size) {
  if (value_size == 0) raise_error(Error{ErrorKind::kValue, kValueSizeMessage});
}

Ref construct(PyTypeObject* type, std::uint64_t value_size) {
  refuse_no_lanes(value_size);
  return ReactiveCircuitObject::into_object(type, {share(ReactiveCircuit<LogProb>(value_size)), {}},
                                            Origin::kStandalone);
}

Result<Ref> from_sum_product(std::uint64_t value_size, SumProduct sum_product, Token target_token) {
  if (sum_product.empty()) panic(kEmptySumProductMessage);
  if (target_token.text.empty()) panic(kEmptyTargetTokenMessage);
  refuse_no_lanes(value_size);
  ReactiveCircuit<LogProb> circuit(value_size);
  // The new circuit has no leaves: a row that names one is refused and no circuit is made.
  QUORL_TRY(circuit.add_products(sum_product, target_token.text));
  return ReactiveCircuitObject::into_object({share(std::move(circuit)), {}}, Origin::kStandalone);
}

// A one-lane value stands for every lane. Under ProbGradient a leaf's lanes are its probability
// and gradients, which products read one by one, so such a value is widened to the circuit's
// lanes, lane 0 kept, as a leaf update widens it.
template <class S>
Vector new_leaf_lanes(const ReactiveCircuit<S>& circuit, Vector value) {
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    if (value.size() == 1 && circuit.value_size() > 1) {
      Vector wide = Vector::filled(circuit.value_size(), 0.0);
      wide.mutable_data()[0] = value[0];
      return wide;
    }
  }
  return value;
}

// The probabilities are checked before the circuit lock is taken, their lane count against the
// circuit's value_size under it; a refusal changes nothing.
Result<std::uint32_t> add_leaf(ReactiveCircuitObject& self, Vector initial_value, FiniteNumber initial_timestamp,
                               Token token) {
  raise_if_failed(check_probability_range("initial_value", lanes_of(initial_value)));
  const auto append = [&](auto& circuit) -> Result<std::uint32_t> {
    try {
      QUORL_TRY(check_lane_count("initial_value", initial_value.size(), circuit.value_size()));
      return circuit.append_leaf(new_leaf_lanes(circuit, std::move(initial_value)), initial_timestamp,
                                 std::move(token.text));
    } catch (const std::bad_alloc&) {
      // The lanes widened for the leaf ran short before append_leaf, which reports its own.
      return leaf_out_of_memory(circuit.leafs().size(), circuit.value_size());
    }
  };
  return named_if_short("add_leaf", with_any_shared(self.state.circuit, append));
}

Status update_leaf(ReactiveCircuitObject& self, std::uint32_t leaf_index, LaneArgument new_value,
                   FiniteNumber timestamp) {
  raise_if_failed(check_probability_range("new_value", new_value.lanes()));
  // A leaf change is a few comparisons and marks: brief whatever the circuit.
  return with_any_shared_if_brief(
      self.state.circuit, [](const auto&) { return true; },
      [&](auto& circuit) -> Status {
        QUORL_TRY(check_lane_count("new_value", new_value.lanes().size(), circuit.value_size()));
        return circuit.apply_leaf_probabilities(leaf_index, new_value.lanes(), timestamp);
      });
}

Status add_sum_product(ReactiveCircuitObject& self, SumProduct sum_product, Token target_token) {
  const auto add = [&](auto& circuit) { return circuit.add_products(sum_product, target_token.text); };
  return named_if_short("add_sum_product", with_any_shared(self.state.circuit, add));
}

// --- Updates, gradients and fitting ----------------------------------------------------------

// An update whose nodes hold at most this many row lanes in all (each node counting one more row)
// runs without letting go of the interpreter lock. Letting go and retaking it costs about 0.1 us,
// a third of a small model's whole update in the core (0.3 us for the alarm's leaf pair, in
// docs/performance.md) but under 1% of an update at the bound, which takes about 30 us: a node of
// 4095 rows of one or two leaves, one lane, took 27 us through update(), 7 ns per row lane
// (Release build, 8-core Xeon virtual machine). Below the bound other Python threads wait at most
// that long. The bound trades latency only; every value gives the same results.
constexpr std::size_t kBriefRowLanes = 4096;

// update_is_brief tells whether the update of `circuit` (of every node when `full`) stays within
// kBriefRowLanes; an update that must build its layers first walks the whole graph and is not.
template <class S>
bool update_is_brief(const ReactiveCircuit<S>& circuit, bool full) {
  const std::optional<std::size_t> row_lanes = circuit.pending_row_lanes(full, kBriefRowLanes);
  return row_lanes && *row_lanes <= kBriefRowLanes;
}

Ref update_targets(ReactiveCircuitObject& self, bool full) {
  TargetValues values = checked(with_any_shared_if_brief(
      self.state.circuit, [&](const auto& circuit) { return update_is_brief(circuit, full); },
      [&](auto& circuit) {
        if (full) circuit.invalidate_all();
        return circuit.update_invalid();
      }));
  return target_values_dict(values, self.state.token_texts);
}

Ref update(ReactiveCircuitObject& self) {
  // Nothing to evaluate is seen without the circuit lock. A poisoned circuit goes the locked way,
  // which refuses it, and so does one that a thread of the parent held at the fork.
  const bool settled = std::visit(
      [](const auto& shared) {
        return !shared->is_poisoned() && !shared->held_at_fork() && shared->unlocked().settled();
      },
      self.state.circuit);
  if (settled) return built(PyDict_New());
  return update_targets(self, false);
}
Ref full_update(ReactiveCircuitObject& self) { return update_targets(self, true); }

Ref update_gradients(ReactiveCircuitObject& self, bool full, const char* method) {
  const SharedCircuit<ProbGradient>& shared = gradient_circuit(self, method);
  GradientResult result = checked(with_shared_if_brief(
      shared, [&](const ReactiveCircuit<ProbGradient>& circuit) { return update_is_brief(circuit, full); },
      [&](ReactiveCircuit<ProbGradient>& circuit) { return quorl::gradient_update(circuit, full); }));
  return gradient_result_dict(result, self.state.gradient_texts);
}

Ref gradient_update(ReactiveCircuitObject& self) { return update_gradients(self, false, "gradient_update"); }
Ref full_gradient_update(ReactiveCircuitObject& self) { return update_gradients(self, true, "full_gradient_update"); }

Status fit(ReactiveCircuitObject& self, LeafGradients gradients, FiniteNumber lr, FiniteNumber loss,
           std::optional<std::vector<std::string>> atoms, FiniteNumber timestamp) {
  const SharedCircuit<ProbGradient>& shared = gradient_circuit(self, "fit");
  return with_shared(shared, [&](ReactiveCircuit<ProbGradient>& circuit) {
    return fit_leaf_probabilities(circuit, gradients, lr, loss, atoms, timestamp);
  });
}

// --- Structure edits, adaptation and drawing -------------------------------------------------

Status drop_leaf(ReactiveCircuitObject& self, std::uint32_t index) {
  return with_any_shared(self.state.circuit, [&](auto& circuit) { return circuit.lower_leaf(index); });
}

Status lift_leaf(ReactiveCircuitObject& self, std::uint32_t index) {
  return with_any_shared(self.state.circuit, [&](auto& circuit) { return circuit.raise_leaf(index); });
}

void adapt(ReactiveCircuitObject& self, PositiveNumber bin_size, std::uint64_t number_bins) {
  // The levels it returns were printed under the circuit lock already.
  with_any_shared(self.state.circuit, [&](auto& circuit) { static_cast<void>(circuit.adapt(bin_size, number_bins)); });
}

Status to_dot(ReactiveCircuitObject& self, std::string path) {
  return with_any_shared(self.state.circuit, [&](const auto& circuit) { return circuit.write_dot(path); });
}

// draw runs an SVG output on the circuit of `self` on a thread of its own, while this thread
// waits without the interpreter lock: Graphviz can take minutes on a large circuit, and Ctrl-C
// ends it (its process group killed, the circuit lock released as after any drawing) and raises
// KeyboardInterrupt. `output` gets its own reference to the circuit, taken here.
template <class Output>
Status draw(ReactiveCircuitObject& self, Output output) {
  const PerSemiring<SharedCircuit> circuit = self.state.circuit;
  return run_interruptible([&](const Cancellation& cancel) {
    NoOuterLock none;  // the drawing's thread never holds the interpreter lock
    return std::visit([&](const auto& shared) { return output(shared, none, cancel); }, circuit);
  });
}

Status to_svg(ReactiveCircuitObject& self, std::string path, bool keep_dot) {
  return draw(self, [&](const auto& shared, OuterLock& outer, const Cancellation& cancel) {
    return write_svg(shared, std::move(path), keep_dot, outer, cancel);
  });
}

Status to_combined_svg(ReactiveCircuitObject& self, std::string path) {
  return draw(self, [&](const auto& shared, OuterLock& outer, const Cancellation& cancel) {
    return write_combined_svg(shared, std::move(path), outer, cancel);
  });
}

// --- The class -------------------------------------------------------------------------------

constexpr const char* kClassName = "ReactiveCircuit";
constexpr auto kNew = constructor(kClassName, "value_size");
constexpr auto kFromSumProduct =
    static_method(kClassName, "from_sum_product", "value_size", "sum_product", "target_token");
constexpr auto kAddLeaf = instance_method(kClassName, "add_leaf", "initial_value", "initial_timestamp", "token");
constexpr auto kUpdateLeaf = instance_method(kClassName, "update_leaf", "leaf_index", "new_value", "timestamp");
constexpr auto kAddSumProduct = instance_method(kClassName, "add_sum_product", "sum_product", "target_token");
constexpr auto kUpdate = instance_method(kClassName, "update");
constexpr auto kFullUpdate = instance_method(kClassName, "full_update");
constexpr auto kGradientUpdate = instance_method(kClassName, "gradient_update");
constexpr auto kFullGradientUpdate = instance_method(kClassName, "full_gradient_update");
constexpr auto kFit = instance_method(kClassName, "fit", "gradients", "lr", "loss", "atoms", "timestamp");
constexpr auto kAdapt = instance_method(kClassName, "adapt", "bin_size", "number_bins");
constexpr auto kLiftLeaf = instance_method(kClassName, "lift_leaf", "index");
constexpr auto kDropLeaf = instance_method(kClassName, "drop_leaf", "index");
constexpr auto kToDot = instance_method(kClassName, "to_dot", "path");
constexpr auto kToSvg = instance_method(kClassName, "to_svg", "path", "keep_dot");
constexpr auto kToCombinedSvg = instance_method(kClassName, "to_combined_svg", "path");
constexpr SignatureView kNewView = view(kNew);

constexpr MethodSpec kMethods[] = {
    method<kFromSumProduct, &from_sum_product>(
        "Returns a new `LogProb` circuit of `value_size` lanes whose target `target_token` is the sum\n"
        "of the products `sum_product` (rows of leaf indices). The circuit has no leaves, so only\n"
        "empty rows, each worth 1, are taken.\n"
        "Raises `ValueError` if `value_size` is 0, `IndexError` for a row that names a leaf,\n"
        "`PanicException` for an empty `sum_product` or `target_token`."),
    method<kAddLeaf, &add_leaf>(
        "Appends a leaf named `token` holding the probabilities `initial_value` and returns its index;\n"
        "`initial_timestamp` is its first update-frequency estimate, in changes per second.\n"
        "Raises `ValueError` for a value that is not probabilities of the circuit's lanes (or of one\n"
        "lane), or a token with a NUL character; `MemoryError` when memory runs out, the circuit\n"
        "left as it was."),
    method<kUpdateLeaf, &update_leaf>(
        "Sets leaf `leaf_index` to the probabilities `new_value`, observed at `timestamp` (seconds),\n"
        "and marks what depends on it for the next `update`; a value within 0.001 of the held one, in\n"
        "the semiring's form, changes nothing.\n"
        "Raises `IndexError` if `leaf_index` is past the leaves, `ValueError` for a value that is not\n"
        "probabilities of the circuit's lanes (or of one lane) or a timestamp that is not finite."),
    method<kAddSumProduct, &add_sum_product>(
        "Adds the products `sum_product` (rows of leaf indices) to the target `target_token`, making\n"
        "its node when it has none; the next `update` reports it.\n"
        "Raises `IndexError` for a row that names no leaf, `ValueError` for a token with a NUL\n"
        "character, `MemoryError` when memory runs out, the circuit left as it was."),
    method<kUpdate, &update>(
        "Re-evaluates the nodes marked since the last update (by changed leaves, new products, moved\n"
        "leaves) and returns `{target: [lanes]}` for the targets among them, as probabilities; `{}`\n"
        "when nothing changed."),
    method<kFullUpdate, &full_update>(
        "Re-evaluates every node and returns `{target: [lanes]}` for every target, as probabilities."),
    method<kGradientUpdate, &gradient_update>("Reactive update with gradients unpacked by leaf name.\n"
                                              "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
    method<kFullGradientUpdate, &full_gradient_update>(
        "Full (invalidating) update with gradients unpacked by leaf name.\n"
        "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
    method<kFit, &fit>("One gradient-descent step over leaf probabilities.\n"
                       "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
    method<kAdapt, &adapt>(
        "Moves every leaf by its update frequency: with bins of `bin_size` changes per second\n"
        "(`number_bins` of them, and one above), a leaf's level is 0 in the fastest occupied bin and\n"
        "one more in each slower one. Leaves move from where they stand: the first adaptation lowers\n"
        "each leaf by its level, a later one by the change of its level since the last (up when it\n"
        "fell), so a leaf moved by `drop_leaf` or `lift_leaf` keeps that offset. Prints the levels,\n"
        "one per leaf.\n"
        "Raises `ValueError` if `bin_size` is not a finite number above 0."),
    method<kLiftLeaf, &lift_leaf>("Moves leaf `index` one level up, toward the targets.\n"
                                  "Raises `IndexError` if `index` is past the leaves."),
    method<kDropLeaf, &drop_leaf>(
        "Moves leaf `index` one level down: each node that reads it reads it through a child node.\n"
        "Raises `IndexError` if `index` is past the leaves."),
    method<kToDot, &to_dot>("Writes the circuit's DOT text to the file `path`.\n"
                            "Raises `OSError` if the file cannot be written."),
    method<kToSvg, &to_svg>(
        "Draws the circuit as SVG into the file `path` with Graphviz's `dot`; with `keep_dot`, its DOT\n"
        "text stays beside it in `path` + \".dot\".\n"
        "Raises `OSError` if a file cannot be written or `dot` fails, `MemoryError` or `OSError` (with\n"
        "its `errno`) if the system cannot start `dot` for the moment (no memory, too many processes\n"
        "or open files), `PanicException` if `dot` cannot be run at all (not found, not executable),\n"
        "`KeyboardInterrupt` when Ctrl-C ends the drawing and `dot` with it."),
    method<kToCombinedSvg, &to_combined_svg>(
        "Draws the circuit and the rows of every node as one SVG in the file `path`, packed by\n"
        "Graphviz's `gvpack` and drawn by `dot`.\n"
        "Raises `OSError` if the file cannot be written or a program fails, `MemoryError` or `OSError`\n"
        "(with its `errno`) if the system cannot start one for the moment, `PanicException` if one\n"
        "cannot be run at all, `KeyboardInterrupt` when Ctrl-C ends the drawing and its programs."),
};

const ClassSpec kSpec =
    state_class<ReactiveCircuitObject>(kClassName, nullptr, kMethods, constructor_entry<kNew, &construct>(), &kNewView);

}  // namespace

const ClassSpec& reactive_circuit_spec() { return kSpec; }

}  // namespace quorl::python
