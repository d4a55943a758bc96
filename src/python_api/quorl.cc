/*
 * The Python class Quorl. `compile` builds a runtime from a model text for a chosen semiring, and
 * the instance methods read or adjust that runtime. `compile` resolves the semiring name and runs
 * that semiring's compile driver on a worker thread through run_interruptible, so a signal handler
 * can stop it. It then turns a failed Result into a Python exception chosen by error kind, and
 * issues warnings through Python's warnings machinery. Each query takes the runtime through
 * with_any_shared, whatever its semiring, and converts what it returns to Python lists or dicts.
 * The gradient methods go through with_gradient_runtime, which refuses every semiring but
 * ProbGradient.
 */
#include "python_api/quorl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <malloc.h>

#include "channels/thread.h"
#include "circuit/fitting.h"
#include "circuit/semiring.h"
#include "common/error.h"
#include "language/compile.h"
#include "language/runtime_gradients.h"
#include "language/semiring_choice.h"
#include "python_api/binding.h"
#include "python_api/errors.h"
#include "python_api/interruptible.h"
#include "python_api/quorl_streams.h"
#include "python_api/quorl_writers.h"
#include "python_api/reactive_circuit.h"
#include "python_api/results.h"
#include "python_api/shared_state.h"

namespace quorl::python {
namespace {

// --- Compilation and the choice of semiring --------------------------------------------------

// compile_runtime runs the compile driver of the semiring `tag`; `text_warnings` receives the
// warnings of the model's text once it is read.
Result<AnyQuorl> compile_runtime(SemiringTag tag, std::string_view model, std::size_t value_size, bool verbose,
                                 const Cancellation& cancel, std::vector<std::string>& text_warnings) {
  // visit_semiring calls the lambda with a value of the semiring type that `tag` names, so
  // compile_model is instantiated once per semiring. QUORL_TRY hands a failed compile back
  // unchanged; a success is wrapped in the AnyQuorl variant.
  return visit_semiring(tag, [&]<class S>(S) -> Result<AnyQuorl> {
    Result<SharedQuorl<S>> compiled = compile_model<S>(model, value_size, verbose, cancel, &text_warnings);
    QUORL_TRY(compiled);
    return AnyQuorl(std::move(compiled).value());
  });
}

// warn throws PythonError when a filter turns a warning into an exception, so the warnings after
// that one in the list are not issued.
void warn_each(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) warn(warning);
}

// There are two warning lists. text_warnings is filled by the compile driver once the model's text
// is read, and warnings is copied from the finished runtime. After a failed compile only
// text_warnings can hold anything.
Ref compile(std::string model, std::uint64_t value_size, bool verbose, std::optional<std::string> semiring) {
  const std::string name = semiring.value_or(std::string(kDefaultSemiringName));
  std::vector<std::string> warnings;
  std::vector<std::string> text_warnings;
  // Compilations run in parallel with other Python threads, and a signal handler that raises
  // (Ctrl-C) stops them; the trace goes straight to fd 1.
  const auto run = [&](const Cancellation& cancel) -> Result<AnyQuorl> {
    // The name is resolved inside the work, so an unknown semiring name comes back as a failed
    // Result and goes through the same error mapping as any other compile failure.
    Result<SemiringTag> tag = semiring_from_name(name);
    QUORL_TRY(tag);
    Result<AnyQuorl> runtime = compile_runtime(*tag, model, value_size, verbose, cancel, text_warnings);
    // The runtime's own warnings are copied under its lock on the working thread, where Python may
    // not be touched. They are issued only after the wait has ended.
    if (runtime) warnings = std::visit([](const auto& shared) { return shared->lock()->warnings; }, *runtime);
    return runtime;
  };
  // A failed compile raises the warnings of the model's text first: they often explain the failure.
  Result<AnyQuorl> compiled = [&] {
    // A Panic from the work is rethrown here after the thread's join. The text warnings are issued
    // before it goes on to the boundary, which sets PanicException. A PythonError from a signal
    // handler is not caught, so an interrupted compile issues no warnings.
    try {
      return run_interruptible(run);
    } catch (const Panic&) {
      warn_each(text_warnings);
      throw;
    }
  }();
  // The order of the checks decides the exception. Running out of memory and cancellation both
  // raise before any text warning is issued. The spawn-refused stop is tested before the general
  // kStop branch. For example, kIo or kIndexOutOfRange falls through to RuntimeError here, not to
  // the OSError or IndexError that raise_error would choose.
  if (!compiled) {
    const Error& error = compiled.error();
    if (error.kind == ErrorKind::kOutOfMemory) {
      // The allocator would keep what the stopped compile freed, often gigabytes.
      malloc_trim(0);
      raise(PyExc_MemoryError, error.message);
    }
    if (error.kind == ErrorKind::kCancelled) raise_error(error);
    warn_each(text_warnings);
    // A receiving thread that the system refused stops the compile, which raises it as a
    // failure that callers catch, as they catch running out of memory.
    if (error.kind == ErrorKind::kStop && error.message.starts_with(kSpawnRefusedMessage)) {
      // Without this branch, raise_error would set PanicException, which derives from
      // BaseException and so escapes `except Exception`.
      raise(PyExc_RuntimeError, error.message);
    }
    // Every refusal of the model is a RuntimeError, whatever stage found it; a value_size that
    // ProbGradient cannot batch is a ValueError, as for every argument.
    if (error.kind == ErrorKind::kStop || error.kind == ErrorKind::kValue) raise_error(error);
    // Every other failed kind lands here as RuntimeError with the error's own message.
    raise(PyExc_RuntimeError, error.message);
  }
  Ref object = QuorlObject::into_object(std::move(compiled).value(), Origin::kRuntime);
  // A warning that a filter turns into an exception raises it, and the new runtime goes with
  // `object`, as any dropped runtime does.
  warn_each(warnings);
  return object;
}

// --- Runtime queries -------------------------------------------------------------------------

Ref get_reactive_circuit(QuorlObject& self) {
  // The one wait for a system lock with the interpreter lock held: safe because no holder of
  // the runtime lock ever waits for the interpreter lock.
  AnyReactiveCircuit circuit = std::visit(
      [](const auto& shared) {
        // shared->lock() holds the runtime lock for the lambda's body. The new AnyReactiveCircuit
        // takes the manager's reactive_circuit and audience, with its two middle fields left
        // empty.
        auto runtime = shared->lock();
        const auto& manager = runtime->channel_manager;
        return AnyReactiveCircuit{manager.reactive_circuit, {}, {}, manager.audience};
      },
      self.state);
  return ReactiveCircuitObject::into_object(std::move(circuit), Origin::kRuntime);
}

// text_list converts the names that the lambda returns; the lambda runs with the runtime of
// whichever semiring the variant holds.
Ref get_names(QuorlObject& self) {
  return text_list(with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_names(); }));
}

// Leaf frequencies come back in leaf index order, one float each, and become one flat Python list.
Ref get_frequencies(QuorlObject& self) {
  return float_list(
      with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_frequencies(); }));
}

// float_lists makes one inner list per leaf, so a runtime with value_size 3 gives each leaf a list
// of at least three floats.
Ref get_values(QuorlObject& self) {
  return float_lists(with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_values(); }));
}

// The groups are copied out of the runtime before parameter_groups_dict builds the Python dict.
Ref get_parameter_groups(QuorlObject& self) {
  return parameter_groups_dict(
      with_any_shared(self.state, [](auto& runtime) -> ParameterGroups { return runtime.parameter_groups; }));
}

// --- Source gradients and parameter fitting --------------------------------------------------

// with_gradient_runtime runs `body` on a ProbGradient runtime under the runtime lock. Any other
// runtime raises RuntimeError "{method} requires the ProbGradient semiring", after its lock has
// been taken and released.
template <class Body>
auto with_gradient_runtime(QuorlObject& self, const char* method, Body body) {
  using Value = std::invoke_result_t<Body&, Quorl<ProbGradient>&>;
  // For a ProbGradient runtime the body's value is wrapped in the optional. Every other semiring
  // yields nullopt, and the static_cast keeps its unused parameter quiet. The raise comes only
  // after with_any_shared has returned, so a LogProb runtime gives RuntimeError "fit_parameters
  // requires the ProbGradient semiring".
  std::optional<Value> value = with_any_shared(self.state, [&]<class S>(Quorl<S>& runtime) -> std::optional<Value> {
    if constexpr (std::is_same_v<S, ProbGradient>) {
      return body(runtime);
    } else {
      static_cast<void>(runtime);
      return std::nullopt;
    }
  });
  if (!value) raise_needs_prob_gradient(method);
  return std::move(*value);
}

// source_gradients_by gives the gradients of the source that `name` finds; a name no source has
// raises RuntimeError `missing`, the message of the writer factory that looks it up the same way.
Ref source_gradients_by(QuorlObject& self, const LeafGradients& gradients, const std::string& name,
                        const std::string& missing) {
  // Value is itself an optional here, so two layers stand apart. The outer one, unwrapped by
  // with_gradient_runtime, refuses the semiring. The inner one, tested next, is empty when no
  // source matches `name`.
  std::optional<SourceGradients> found = with_gradient_runtime(
      self, "source_gradients",
      [&](const Quorl<ProbGradient>& runtime) { return collect_source_gradients(runtime, gradients, name); });
  if (!found) raise(PyExc_RuntimeError, missing);
  return float_dict(*found);
}

// For atom_name "rain" a miss raises RuntimeError "Source 'rain' not found".
Ref source_gradients_for(QuorlObject& self, LeafGradients gradients, std::string atom_name) {
  return source_gradients_by(self, gradients, atom_name, "Source '" + atom_name + "' not found");
}

// Here the same lookup is made by channel, and a miss on "temp" raises "No source with channel
// 'temp' found".
Ref source_gradients(QuorlObject& self, LeafGradients gradients, std::string channel) {
  return source_gradients_by(self, gradients, channel, "No source with channel '" + channel + "' found");
}

// A non-ProbGradient runtime raises before any Status exists. Otherwise the Status of
// apply_parameter_gradients is returned as it is, with no conversion here.
Status fit_parameters(QuorlObject& self, LeafGradients gradients, FiniteNumber lr, FiniteNumber loss,
                      std::optional<std::vector<std::string>> parameters, FiniteNumber timestamp) {
  return with_gradient_runtime(self, "fit_parameters", [&](Quorl<ProbGradient>& runtime) {
    return apply_parameter_gradients(runtime, gradients, lr, loss, parameters, timestamp);
  });
}

// --- The class -------------------------------------------------------------------------------

constexpr const char* kClassName = "Quorl";
// kDoc is the class docstring that state_class receives below.
constexpr const char* kDoc = "A Python wrapper for the high-level `Quorl` language compiler and runtime.";

// Defaults are given as Python source text: value_size 1, verbose False and semiring None. compile
// replaces None by kDefaultSemiringName.
constexpr auto kCompile = static_method(kClassName, "compile", "model", with_default("value_size", "1"),
                                        with_default("verbose", "False"), with_default("semiring", "None"));
constexpr auto kGetReactiveCircuit = instance_method(kClassName, "get_reactive_circuit");
constexpr auto kGetNames = instance_method(kClassName, "get_names");
constexpr auto kGetFrequencies = instance_method(kClassName, "get_frequencies");
constexpr auto kGetValues = instance_method(kClassName, "get_values");
constexpr auto kGetParameterGroups = instance_method(kClassName, "get_parameter_groups");
constexpr auto kSourceGradientsFor = instance_method(kClassName, "source_gradients_for", "gradients", "atom_name");
constexpr auto kSourceGradients = instance_method(kClassName, "source_gradients", "gradients", "channel");
constexpr auto kFitParameters =
    instance_method(kClassName, "fit_parameters", "gradients", "lr", "loss", "parameters", "timestamp");

// Each entry pairs a signature with its C++ function and its docstring. The writer, read and
// timed-writer entries name signatures and functions declared in the included headers.
constexpr MethodSpec kMethods[] = {
    method<kCompile, &compile>(
        "Compiles a Quorl model string into a runtime instance.\n"
        "\n"
        "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
        "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`."),
    method<kGetReactiveCircuit, &get_reactive_circuit>(
        "Returns a `ReactiveCircuit` over this runtime's circuit, shared with its receiving threads and\n"
        "every other such object: its updates see every value those threads have applied. While one\n"
        "lives, the runtime's writers go on feeding the circuit after the `Quorl` is gone."),
    method<kGetNames, &get_names>(
        "Returns the name of every leaf, in leaf index order: each source's atom and its negated twin\n"
        "(\"-\" + atom), each comparison and its twin, each category, each rule's cause leaf and its twin."),
    method<kGetFrequencies, &get_frequencies>(
        "Returns every leaf's estimated rate of change, in changes per second, in leaf index order;\n"
        "a compiled leaf reports 0.0 until it has changed twice."),
    method<kGetValues, &get_values>(
        "Returns every leaf's value as probabilities, one list of lanes per leaf, in leaf index order\n"
        "(under `ProbGradient`: the probability, then the gradient lanes)."),
    method<kGetParameterGroups, &get_parameter_groups>(
        "Returns the parameter groups, `{\"head#k\": [cause leaf names]}`: one per probabilistic rule,\n"
        "the k-th rule of its head, with the cause leaf of each grounding. `fit_parameters` takes the keys."),
    method<kMakeWriter, &make_writer>(
        "Returns the writer of the source whose topic is `channel`: a `ProbabilityWriter`,\n"
        "`BooleanWriter`, `NumberWriter` or `DensityWriter`, after the source's type.\n"
        "Raises `RuntimeError` if no such source has that topic (for a categorical source's topic,\n"
        "the message names `make_categorical_writer`)."),
    method<kMakeWriterFor, &make_writer_for>(
        "Returns the writer of the source whose atom is `source_name`, written as in its statement,\n"
        "as `make_writer` does for a topic.\n"
        "Raises `RuntimeError` if no such source has that atom (for a category, the message names\n"
        "`make_categorical_writer`)."),
    method<kMakeCategoricalWriter, &make_categorical_writer>(
        "Returns a `CategoricalWriter` for the categorical source whose topic is `channel`.\n"
        "Raises `RuntimeError` if no categorical source has that topic."),
    method<kRead, &read_channel>(
        "Starts a thread that applies every value sent on `channel` to the leaf of index\n"
        "`receiver_idx`, or 1 - value when `invert` is true; the leaf's twin is not fed. A channel has\n"
        "one reader, so `channel` must be one that nothing reads yet; only a timed writer\n"
        "(`make_timed_writer`) sends on it.\n"
        "Raises `IndexError` if `receiver_idx` is past the leaves, `RuntimeError` naming the channel if\n"
        "the thread of a source, a comparison or an earlier `read` reads it already."),
    method<kMakeTimedWriter, &make_timed_writer>(
        "Starts a thread that sends a `SharedVector`'s value on `channel`, `frequency` times a second\n"
        "and the first time at once, until `stop_timed_writers`, and returns the `SharedVector`. It\n"
        "starts as what the channel feeds holds now (a source's probability, a categorical source's\n"
        "rows, a `read`'s leaf, inverted as that reader inverts), so it changes nothing until `set`.\n"
        "Raises `RuntimeError` naming the channel if nothing reads it (for a `Number` or `Density`\n"
        "topic, naming the writer that feeds it), `ValueError` for a `frequency` without a period."),
    method<kStopTimedWriters, &stop_timed_writers>(
        "Stops every timed writer of the runtime and waits for its thread; their `SharedVector`s keep\n"
        "working, but nothing sends them any more.\n"
        "Raises `PanicException` if a writer's thread had failed, once all the others are stopped."),
    method<kSourceGradientsFor, &source_gradients_for>(
        "Returns the gradients for a single source looked up by **atom name**.\n"
        "\n"
        "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
        "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
        "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
    method<kSourceGradients, &source_gradients>(
        "Returns the gradients for a single source looked up by **channel name**.\n"
        "\n"
        "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
        "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
        "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
    method<kFitParameters, &fit_parameters>("Applies one gradient-descent step to `P(...)` clause parameters.\n"
                                            "\n"
                                            "Aggregates gradients across all groundings of each parameter group,\n"
                                            "then applies a single shared update so all groundings stay in sync.\n"
                                            "Source atoms and comparison atoms are never modified.\n"
                                            "\n"
                                            "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
};

// The class spec is built once, at static initialisation, from the name, docstring and method
// table.
const ClassSpec kSpec = state_class<QuorlObject>(kClassName, kDoc, kMethods);

}  // namespace

// Returns a reference to that single spec; nothing is built per call.
const ClassSpec& quorl_spec() { return kSpec; }

}  // namespace quorl::python
