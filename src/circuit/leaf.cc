#include "circuit/leaf.h"

#include <algorithm>
#include <cmath>

namespace quorl {

namespace {

// lanes_equal is values_equal (tolerance 0.001) or values_identical (tolerance 0) on views of
// the lanes. Equal lanes come first: the difference of two equal infinities is NaN, which the
// tolerance test alone would take for a change. A NaN lane fails both tests.
bool lanes_equal(LaneView a, LaneView b, double tolerance) {
  if (a.lanes != b.lanes) return false;
  for (std::size_t k = 0; k < a.lanes; ++k) {
    if (!(a[k] == b[k] || std::fabs(a[k] - b[k]) <= tolerance)) return false;
  }
  return true;
}

constexpr double kObservationTolerance = 0.001;

}  // namespace

bool values_equal(const Vector& a, const Vector& b) { return lanes_equal(a.view(), b.view(), kObservationTolerance); }

bool values_identical(const Vector& a, const Vector& b) { return lanes_equal(a.view(), b.view(), 0.0); }

namespace {

bool lane_differs(double a, double b) { return !(a == b || std::fabs(a - b) <= kObservationTolerance); }

// For the semirings that hold ln p, two positive finite probabilities lie within the tolerance
// exactly when their ratio lies within e^-0.001 and e^0.001. The ratio decides, a division where
// the logarithms would take two calls; only a ratio so near a bound that rounding could tip it
// takes the logarithms, so that the answer is always the leaf's own.
// LogLanes: how two probabilities compare as logarithms: clearly within the tolerance (by a
// margin that rounding cannot cross), within it, or apart.
enum class LogLanes { kClearlyWithin, kWithin, kApart };

LogLanes compare_log_lanes(double a, double b) {
  static const double upper = std::exp(kObservationTolerance);
  constexpr double kMargin = 1e-9;
  if (a > 0.0 && b > 0.0 && std::isfinite(a) && std::isfinite(b)) {
    const double ratio = a / b;
    if (ratio < upper * (1.0 - kMargin) && ratio * upper > 1.0 + kMargin) return LogLanes::kClearlyWithin;
    if (ratio > upper * (1.0 + kMargin) || ratio * upper < 1.0 - kMargin) return LogLanes::kApart;
  }
  return lane_differs(std::log(a), std::log(b)) ? LogLanes::kApart : LogLanes::kWithin;
}

bool log_lane_differs(double a, double b) { return compare_log_lanes(a, b) == LogLanes::kApart; }

// log_pair_lane_differs says whether a leaf holding ln a and its twin holding ln(1 - a) would
// take b as a change. Where both lie at or below 1/2, ln(1 - p) moves less than ln p (1/(1 - p)
// <= 1/p), so a value clearly within the tolerance leaves the twin within it too, and the twin's
// test is spared; at or above 1/2 the same holds the other way round.
bool log_pair_lane_differs(double a, double b) {
  const bool low = a <= 0.5 && b <= 0.5, high = a >= 0.5 && b >= 0.5;
  const LogLanes first = high ? compare_log_lanes(1.0 - a, 1.0 - b) : compare_log_lanes(a, b);
  if (first == LogLanes::kApart) return true;
  if (first == LogLanes::kClearlyWithin && (low || high)) return false;
  return high ? log_lane_differs(a, b) : log_lane_differs(1.0 - a, 1.0 - b);
}

}  // namespace

template <class S>
bool probabilities_change(LaneView held, LaneView next, bool complement) {
  const auto fed = [complement](double p) { return complement ? 1.0 - p : p; };
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    if (next.lanes == 0) return false;
    if (held.lanes != next.lanes) return true;
    return lane_differs(fed(held[0]), fed(next[0]));
  } else {
    if (held.lanes != next.lanes) return true;
    for (std::size_t k = 0; k < held.lanes; ++k) {
      // Equal probabilities convert alike: the conversions are spared for them.
      if (held[k] == next[k]) continue;
      if constexpr (S::tag == SemiringTag::kLogProb || S::tag == SemiringTag::kMaxProduct) {
        if (log_lane_differs(fed(held[k]), fed(next[k]))) return true;
      } else if (lane_differs(S::lane_from_probability(fed(held[k])), S::lane_from_probability(fed(next[k])))) {
        return true;
      }
    }
    return false;
  }
}

template <class S>
bool pair_probabilities_change(LaneView held, LaneView next) {
  if constexpr (S::tag == SemiringTag::kLogProb || S::tag == SemiringTag::kMaxProduct) {
    if (held.lanes != next.lanes) return true;
    for (std::size_t k = 0; k < held.lanes; ++k) {
      if (held[k] != next[k] && log_pair_lane_differs(held[k], next[k])) return true;
    }
    return false;
  } else {
    return probabilities_change<S>(held, next, false) || probabilities_change<S>(held, next, true);
  }
}

Error empty_gradient_value_error() {
  return Error{ErrorKind::kValue, "a ProbGradient leaf value needs at least one lane"};
}

template <class S>
Result<Leaf<S>> Leaf<S>::create(Vector probabilities, double initial_timestamp, std::string name, std::size_t index) {
  if (S::tag == SemiringTag::kProbGradient && probabilities.empty()) return empty_gradient_value_error();
  return Leaf{std::move(name),
              to_leaf_value<S>(probabilities, index, probabilities.size()),
              initial_timestamp,
              index,
              {},
              KalmanFilter(initial_timestamp)};
}

template <class S>
Result<std::pair<std::string, std::array<Leaf<S>, 2>>> Leaf<S>::pair(const std::string& name,
                                                                     const Vector& probabilities) {
  Result<Leaf> first = create(probabilities, 0.0, name, 0);
  QUORL_TRY(first);
  Leaf twin{"-" + name, S::complement(probabilities), 0.0, 1, {}, KalmanFilter(0.0)};
  return std::pair<std::string, std::array<Leaf, 2>>{name, {std::move(*first), std::move(twin)}};
}

namespace {

bool unchanged(const Vector& held, const Vector& next, ChangeTest test) {
  return test == ChangeTest::kExact ? values_identical(held, next) : values_equal(held, next);
}

// prepare_observation refuses what the leaf `index` cannot take and brings the observation into
// that leaf's form; it changes no leaf. Kept inline: it runs for every leaf change, and the
// refusals it can build make it look larger to the compiler than it runs.
template <class S>
[[gnu::always_inline]] inline Status prepare_observation(const std::vector<Leaf<S>>& leafs, std::size_t value_size,
                                                         std::uint32_t index, Observation<S>& observation) {
  if (index >= leafs.size()) return Error::index_out_of_range(leafs.size(), index);
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    const Vector& value = observation.value;
    if (value.empty()) return empty_gradient_value_error();
    // Only lane 0 is read, so widening to value_size lanes is just the larger lane count.
    observation.value = S::leaf_value(value, leafs[index].index, std::max(value.size(), value_size));
  } else {
    static_cast<void>(value_size);
  }
  return {};
}

// note_change feeds an accepted change of the leaf to its frequency filter, unless its time was
// counted already, and marks the nodes that depend on it.
template <class S>
void note_change(Leaf<S>& leaf, NodeMarks& invalid_nodes, double timestamp, Counting counting = Counting::kCounted) {
  if (counting == Counting::kCounted) leaf.frequency = leaf.filter.observe(timestamp);
  invalid_nodes.insert(leaf.dependents.begin(), leaf.dependents.end());
}

// store_observation makes a prepared observation the leaf's value, handing the old one back.
template <class S>
void store_observation(Leaf<S>& leaf, NodeMarks& invalid_nodes, Observation<S>& observation, double timestamp,
                       Counting counting) {
  std::swap(leaf.value, observation.value);
  note_change(leaf, invalid_nodes, timestamp, counting);
}

}  // namespace

template <class S>
Status apply_leaf_value(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                        std::uint32_t index, Observation<S>& observation, double timestamp, ChangeTest test,
                        Counting counting) {
  QUORL_TRY(prepare_observation(leafs, value_size, index, observation));
  Leaf<S>& leaf = leafs[index];
  if (unchanged(leaf.value, observation.value, test)) return {};
  store_observation(leaf, invalid_nodes, observation, timestamp, counting);
  return {};
}

template <class S>
Status apply_leaf_probabilities(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                                std::uint32_t index, std::span<double> lanes, double timestamp) {
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    // The gradient layout depends on the leaf: the general path builds it.
    Observation<S> observation = Observation<S>::from_probabilities(Vector(lanes));
    return apply_leaf_value<S>(leafs, invalid_nodes, value_size, index, observation, timestamp, ChangeTest::kTolerance,
                               Counting::kCounted);
  } else {
    static_cast<void>(value_size);
    if (index >= leafs.size()) return Error::index_out_of_range(leafs.size(), index);
    Leaf<S>& leaf = leafs[index];
    for (double& lane : lanes) lane = S::lane_from_probability(lane);
    if (lanes_equal(leaf.value.view(), LaneView{lanes.data(), lanes.size()}, kObservationTolerance)) return {};
    if (leaf.value.size() != lanes.size()) leaf.value = Vector::uninitialized(lanes.size());
    double* held = leaf.value.mutable_data();  // a private copy first where the lanes are shared
    std::copy(lanes.begin(), lanes.end(), held);
    note_change(leaf, invalid_nodes, timestamp);
    return {};
  }
}

template <class S>
Status apply_leaf_pair(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                       std::uint32_t index, std::uint32_t twin_index, Observation<S>& observation,
                       Observation<S>& complement, double timestamp, ChangeTest test, Counting counting) {
  QUORL_TRY(prepare_observation(leafs, value_size, index, observation));
  QUORL_TRY(prepare_observation(leafs, value_size, twin_index, complement));
  Leaf<S>& leaf = leafs[index];
  Leaf<S>& twin = leafs[twin_index];
  if (unchanged(leaf.value, observation.value, test) && unchanged(twin.value, complement.value, test)) return {};
  store_observation(leaf, invalid_nodes, observation, timestamp, counting);
  store_observation(twin, invalid_nodes, complement, timestamp, counting);
  return {};
}

template <class S>
bool observation_changes(const std::vector<Leaf<S>>& leafs, std::size_t value_size, std::uint32_t index,
                         Observation<S>& observation) {
  if (!prepare_observation(leafs, value_size, index, observation)) return false;
  return !values_equal(leafs[index].value, observation.value);
}

template <class S>
Status note_superseded_changes(std::vector<Leaf<S>>& leafs, std::uint32_t index, std::span<const double> times) {
  if (index >= leafs.size()) return Error::index_out_of_range(leafs.size(), index);
  Leaf<S>& leaf = leafs[index];
  for (double time : times) leaf.frequency = leaf.filter.observe(time);
  return {};
}

#define QUORL_INSTANTIATE_LEAF(S)                                                                                     \
  template struct Leaf<S>;                                                                                            \
  template Status apply_leaf_value<S>(std::vector<Leaf<S>>&, NodeMarks&, std::size_t, std::uint32_t, Observation<S>&, \
                                      double, ChangeTest, Counting);                                                  \
  template Status apply_leaf_probabilities<S>(std::vector<Leaf<S>>&, NodeMarks&, std::size_t, std::uint32_t,          \
                                              std::span<double>, double);                                             \
  template Status apply_leaf_pair<S>(std::vector<Leaf<S>>&, NodeMarks&, std::size_t, std::uint32_t, std::uint32_t,    \
                                     Observation<S>&, Observation<S>&, double, ChangeTest, Counting);                 \
  template Status note_superseded_changes<S>(std::vector<Leaf<S>>&, std::uint32_t, std::span<const double>);          \
  template bool probabilities_change<S>(LaneView, LaneView, bool);                                                    \
  template bool pair_probabilities_change<S>(LaneView, LaneView);                                                     \
  template bool observation_changes<S>(const std::vector<Leaf<S>>&, std::size_t, std::uint32_t, Observation<S>&);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LEAF)

}  // namespace quorl
