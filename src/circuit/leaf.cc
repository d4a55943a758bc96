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
// that leaf's form; it changes no leaf.
template <class S>
Status prepare_observation(const std::vector<Leaf<S>>& leafs, std::size_t value_size, std::uint32_t index,
                           Observation<S>& observation) {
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

// note_change feeds an accepted change of the leaf to its frequency filter and marks the nodes
// that depend on it.
template <class S>
void note_change(Leaf<S>& leaf, NodeMarks& invalid_nodes, double timestamp) {
  leaf.frequency = leaf.filter.observe(timestamp);
  invalid_nodes.insert(leaf.dependents.begin(), leaf.dependents.end());
}

// store_observation makes a prepared observation the leaf's value, handing the old one back.
template <class S>
void store_observation(Leaf<S>& leaf, NodeMarks& invalid_nodes, Observation<S>& observation, double timestamp) {
  std::swap(leaf.value, observation.value);
  note_change(leaf, invalid_nodes, timestamp);
}

}  // namespace

template <class S>
Status apply_leaf_value(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                        std::uint32_t index, Observation<S>& observation, double timestamp, ChangeTest test) {
  QUORL_TRY(prepare_observation(leafs, value_size, index, observation));
  Leaf<S>& leaf = leafs[index];
  if (unchanged(leaf.value, observation.value, test)) return {};
  store_observation(leaf, invalid_nodes, observation, timestamp);
  return {};
}

template <class S>
Status apply_leaf_probabilities(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                                std::uint32_t index, std::span<double> lanes, double timestamp) {
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    // The gradient layout depends on the leaf: the general path builds it.
    Observation<S> observation = Observation<S>::from_probabilities(Vector(lanes));
    return apply_leaf_value<S>(leafs, invalid_nodes, value_size, index, observation, timestamp);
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
                       Observation<S>& complement, double timestamp, ChangeTest test) {
  QUORL_TRY(prepare_observation(leafs, value_size, index, observation));
  QUORL_TRY(prepare_observation(leafs, value_size, twin_index, complement));
  Leaf<S>& leaf = leafs[index];
  Leaf<S>& twin = leafs[twin_index];
  if (unchanged(leaf.value, observation.value, test) && unchanged(twin.value, complement.value, test)) return {};
  store_observation(leaf, invalid_nodes, observation, timestamp);
  store_observation(twin, invalid_nodes, complement, timestamp);
  return {};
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
                                      double, ChangeTest);                                                            \
  template Status apply_leaf_probabilities<S>(std::vector<Leaf<S>>&, NodeMarks&, std::size_t, std::uint32_t,          \
                                              std::span<double>, double);                                             \
  template Status apply_leaf_pair<S>(std::vector<Leaf<S>>&, NodeMarks&, std::size_t, std::uint32_t, std::uint32_t,    \
                                     Observation<S>&, Observation<S>&, double, ChangeTest);                           \
  template Status note_superseded_changes<S>(std::vector<Leaf<S>>&, std::uint32_t, std::span<const double>);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LEAF)

}  // namespace quorl
