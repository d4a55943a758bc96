// The Python class CategoricalWriter: a writer of category probabilities to one channel.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
    "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
    "`n_categories * value_size`.";

const ClassSpec kSpec = plain_class("CategoricalWriter", kDoc);

}  // namespace

const ClassSpec& categorical_writer_spec() { return kSpec; }

}  // namespace quorl::python
