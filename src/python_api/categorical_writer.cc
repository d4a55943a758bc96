// The Python class CategoricalWriter: a writer of category probabilities to one channel.
#include <cstddef>
#include <optional>
#include <utility>

#include "channels/fan_out.h"
#include "channels/message.h"
#include "python_api/binding.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
    "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
    "`n_categories * value_size`.";

// A whole row: one column per category, each lane's probabilities summing to 1; nothing is sent
// otherwise. A write that no thread receives any more raises.
void write_categories(CategoricalWriterObject& self, Vector probabilities, std::optional<FiniteNumber> timestamp) {
  // Sets the expected shape: with 3 categories and value_size 2, the writer expects 6 numbers, one
  // column of 2 lanes per category, and the 3 numbers of each lane must sum to 1.
  const LaneShape rows{self.state.value_size, self.state.n_categories};
  // The row is checked before it is sent, so a refused row never reaches the channel.
  raise_if_failed(check_probabilities("probabilities", lanes_of(probabilities), rows));
  // The vector is moved into the message, which is safe because it is not used after this line.
  raise_if_failed(reached(deliver_value(self.state.sender, std::move(probabilities), timestamp)));
}

// Takes no parameters, so method() gives it a METH_NOARGS entry, and its size_t result becomes a
// Python int.
std::size_t n_categories(CategoricalWriterObject& self) { return self.state.n_categories; }
std::size_t value_size(CategoricalWriterObject& self) { return self.state.value_size; }

// The name is shared by every signature below, so refusal texts read "CategoricalWriter.name()".
constexpr const char* kClassName = "CategoricalWriter";
constexpr auto kWrite = write_signature(kClassName, "probabilities");
constexpr auto kNCategories = instance_method(kClassName, "n_categories");
constexpr auto kValueSize = instance_method(kClassName, "value_size");
constexpr MethodSpec kMethods[] = {
    method<kWrite, &write_categories>(
        "Sends `n_categories() * value_size()` probabilities, one column of `value_size()` lanes per\n"
        "category in the order of the statement, each lane's row summing to 1. `timestamp` is in\n"
        "seconds since the epoch, `None` for now. Returns at once; a thread applies the row later.\n"
        "Raises `ValueError` for another length, a lane that is not a probability, a row that does\n"
        "not sum to 1, or a timestamp that is not finite; `RuntimeError` when nothing receives the row\n"
        "any more, once its `Quorl` and every `ReactiveCircuit` taken from it are gone."),
    method<kNCategories, &n_categories>("Returns the number of categories of the source."),
    method<kValueSize, &value_size>("Returns the number of lanes of each category's column."),
};

// Builds the class from its writer state and the three methods above.
const ClassSpec kSpec = state_class<CategoricalWriterObject>(kClassName, kDoc, kMethods);

}  // namespace

// Returns the class spec, which is built once when the file is loaded.
const ClassSpec& categorical_writer_spec() { return kSpec; }

}  // namespace quorl::python
