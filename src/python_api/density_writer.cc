// The Python class DensityWriter: a writer of distribution parameters to the thresholds of one source.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Fan-out density writer.  A single call dispatches to every comparison\n"
    "threshold registered for the source, computing CDF or SF element-wise\n"
    "across all value-space slots (e.g. particle-filter particles).\n"
    "\n"
    "Supported distributions and their `params` layout (each inner list is a\n"
    "Vector with one value per particle / value-space slot):\n"
    "- `\"normal\"`      \u2192 `[means, stds]`\n"
    "- `\"lognormal\"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n"
    "- `\"exponential\"` \u2192 `[rates]`\n"
    "- `\"uniform\"`     \u2192 `[lows, highs]`";

const ClassSpec kSpec = plain_class("DensityWriter", kDoc);

}  // namespace

const ClassSpec& density_writer_spec() { return kSpec; }

}  // namespace quorl::python
