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
  return visit_semiring(tag, [&]<class S>(S) -> Result<AnyQuorl> {
    Result<SharedQuorl<S>> compiled = compile_model<S>(model, value_size, verbose, cancel, &text_warnings);
    QUORL_TRY(compiled);
    return AnyQuorl(std::move(compiled).value());
  });
}

void warn_each(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) warn(warning);
}

Ref compile(std::string model, std::uint64_t value_size, bool verbose, std::optional<std::string> semiring) {
  const std::string name = semiring.value_or(std::string(kDefaultSemiringName));
  std::vector<std::string> warnings;
  std::vector<std::string> text_warnings;
  // Compilations run in parallel with other Python threads, and a signal handler that raises
  // (Ctrl-C) stops them; the trace goes straight to fd 1.
  const auto run = [&](const Cancellation& cancel) -> Result<AnyQuorl> {
    Result<SemiringTag> tag = semiring_from_name(name);
    QUORL_TRY(tag);
    Result<AnyQuorl> runtime = compile_runtime(*tag, model, value_size, verbose, cancel, text_warnings);
    if (runtime) warnings = std::visit([](const auto& shared) { return shared->lock()->warnings; }, *runtime);
    return runtime;
  };
  // A failed compile raises the warnings of the model's text first: they often explain the failure.
  Result<AnyQuorl> compiled = [&] {
    try {
      return run_interruptible(run);
    } catch (const Panic&) {
      warn_each(text_warnings);
      throw;
    }
  }();
  if (!compiled) {
    const Error& error = compiled.error();
    if (error.kind == ErrorKind::kOutOfMemory) {
      // The allocator would keep what the stopped compile freed, often gigabytes.
      malloc_trim(0);
      raise(PyExc_MemoryError, error.message);
    }
    if (error.kind == ErrorKind::kCancelled) raise_error(error);
    warn_each(text_warnings);
    // Every refusal of the model is a RuntimeError, whatever stage found it.
    if (error.kind == ErrorKind::kStop) raise_error(error);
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
        return AnyReactiveCircuit{shared->lock()->channel_manager.reactive_circuit, {}};
      },
      self.state);
  return ReactiveCircuitObject::into_object(std::move(circuit), Origin::kRuntime);
}

Ref get_names(QuorlObject& self) {
  return text_list(with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_names(); }));
}

Ref get_frequencies(QuorlObject& self) {
  return float_list(
      with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_frequencies(); }));
}

Ref get_values(QuorlObject& self) {
  return float_lists(with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.leaf_values(); }));
}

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

Ref source_gradients_by(QuorlObject& self, const LeafGradients& gradients, const std::string& name) {
  return float_dict(with_gradient_runtime(self, "source_gradients", [&](const Quorl<ProbGradient>& runtime) {
    return collect_source_gradients(runtime, gradients, name);
  }));
}

Ref source_gradients_for(QuorlObject& self, LeafGradients gradients, std::string atom_name) {
  return source_gradients_by(self, gradients, atom_name);
}

Ref source_gradients(QuorlObject& self, LeafGradients gradients, std::string channel) {
  return source_gradients_by(self, gradients, channel);
}

Status fit_parameters(QuorlObject& self, LeafGradients gradients, FiniteNumber lr, FiniteNumber loss,
                      std::optional<std::vector<std::string>> parameters, FiniteNumber timestamp) {
  return with_gradient_runtime(self, "fit_parameters", [&](Quorl<ProbGradient>& runtime) {
    return apply_parameter_gradients(runtime, gradients, lr, loss, parameters, timestamp);
  });
}

// --- The class -------------------------------------------------------------------------------

constexpr const char* kClassName = "Quorl";
constexpr const char* kDoc = "A Python wrapper for the high-level `Quorl` language compiler and runtime.";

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

constexpr MethodSpec kMethods[] = {
    method<kCompile, &compile>(
        "Compiles a Quorl model string into a runtime instance.\n"
        "\n"
        "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
        "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`."),
    method<kGetReactiveCircuit, &get_reactive_circuit>(),
    method<kGetNames, &get_names>(),
    method<kGetFrequencies, &get_frequencies>(),
    method<kGetValues, &get_values>(),
    method<kGetParameterGroups, &get_parameter_groups>(),
    method<kMakeWriter, &make_writer>(),
    method<kMakeWriterFor, &make_writer_for>(),
    method<kMakeCategoricalWriter, &make_categorical_writer>(),
    method<kRead, &read_channel>(),
    method<kMakeTimedWriter, &make_timed_writer>(),
    method<kStopTimedWriters, &stop_timed_writers>(),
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

const ClassSpec kSpec = state_class<QuorlObject>(kClassName, kDoc, kMethods);

}  // namespace

const ClassSpec& quorl_spec() { return kSpec; }

}  // namespace quorl::python
