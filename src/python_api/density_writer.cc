// The Python class DensityWriter: a writer of distribution parameters to the thresholds of one source.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/distribution.h"
#include "channels/fan_out.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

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

// The arguments are all converted before the name is read, so a bad `params` is reported first;
// the parameters are checked once the name has chosen what they mean.
void write_density(DensityWriterObject& self, std::string distribution, std::vector<Vector> params,
                   std::optional<FiniteNumber> timestamp) {
  const Distribution observed = checked(make_distribution(distribution, std::move(params)));
  raise_if_failed(check_distribution("params", observed, self.state.value_size));
  // A write that no comparison's thread receives any more raises; a source without comparisons
  // takes writes and sends nothing.
  const std::size_t delivered = send_density(self.state.targets, observed, timestamp);
  raise_if_failed(reached(delivered > 0 || self.state.targets.empty()));
}

constexpr char kWriteDoc[] =
    "Sends every comparison of the source the probability, lane by lane, that the distribution lies\n"
    "below (`<`) or above (`>`) its threshold; the class docstring gives `params`. `timestamp` is in\n"
    "seconds since the epoch, `None` for now. Returns at once; threads apply the values later.\n"
    "Raises `ValueError` for an unknown distribution, too few parameter lists, parameters that are\n"
    "not taken (naming the parameter and the lane), or a timestamp that is not finite;\n"
    "`RuntimeError` when nothing receives the values any more, once its `Quorl` and every\n"
    "`ReactiveCircuit` taken from it are gone.";

constexpr auto kWrite = write_signature("DensityWriter", "distribution", "params");
const ClassSpec kSpec = writer_class_spec<DensityWriterObject, kWrite, &write_density, kWriteDoc>(kDoc);

}  // namespace

const ClassSpec& density_writer_spec() { return kSpec; }

}  // namespace quorl::python
