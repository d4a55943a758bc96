// The Python class SharedVector: the vector that a timed writer sends.
#include <utility>

#include "python_api/binding.h"
#include "python_api/errors.h"
#include "python_api/gil.h"
#include "python_api/results.h"
#include "python_api/shared_vector.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "A wrapper around a shared, mutable `Vector` for timed writers.";

// The vector is replaced whole, once it has passed the check of what its channel takes; the
// writer sends it with its next send. The old vector is dropped without the interpreter lock,
// where no Python object is touched. Once the writer has stopped, the vector is still stored, and
// nothing sends it.
void set_value(SharedVectorObject& self, Vector value) {
  raise_if_failed(check_probabilities("value", lanes_of(value), self.state.shape));
  AllowThreads unlocked;
  self.state.shared->set(std::move(value));
}

Ref get_value(SharedVectorObject& self) {
  Vector copy;
  {
    AllowThreads unlocked;
    copy = self.state.shared->get();
  }
  return float_list(copy);
}

constexpr auto kSet = instance_method("SharedVector", "set", "value");
constexpr auto kGet = instance_method("SharedVector", "get");
constexpr MethodSpec kMethods[] = {
    method<kSet, &set_value>(
        "Replaces the value its timed writer sends, from the next send on.\n"
        "Raises `ValueError` for a value its channel does not take: on a categorical source's topic\n"
        "rows as `CategoricalWriter.write` takes them, elsewhere probabilities of the runtime's lanes\n"
        "(or of one lane). Once its timed writer has stopped (`stop_timed_writers()`, or its `Quorl`\n"
        "is gone), `set` still stores the value, which `get()` returns, and nothing sends it."),
    method<kGet, &get_value>("Returns the value its timed writer sends now, as a list of floats; once the writer has\n"
                             "stopped, the value stored last."),
};

const ClassSpec kSpec = state_class<SharedVectorObject>("SharedVector", kDoc, kMethods);

}  // namespace

const ClassSpec& shared_vector_spec() { return kSpec; }

}  // namespace quorl::python
