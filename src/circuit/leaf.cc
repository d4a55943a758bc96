#include "circuit/leaf.h"

#include <algorithm>
#include <cmath>

namespace quorl {

bool values_equal(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Written so that a NaN difference (NaN lanes, equal infinities) fails the test.
    if (!(std::fabs(a[k] - b[k]) <= 0.001)) return false;
  }
  return true;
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

template <class S>
Status apply_leaf_value(std::vector<Leaf<S>>& leafs, HashSet<std::uint32_t>& invalid_nodes, std::size_t value_size,
                        std::uint32_t index, Observation<S>& observation, double timestamp) {
  if (index >= leafs.size()) return Error::index_out_of_range(leafs.size(), index);
  Leaf<S>& leaf = leafs[index];
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    const Vector& value = observation.value;
    if (value.empty()) return empty_gradient_value_error();
    // Only lane 0 is read, so widening to value_size lanes is just the larger lane count.
    observation.value = S::leaf_value(value, leaf.index, std::max(value.size(), value_size));
  } else {
    static_cast<void>(value_size);
  }
  if (values_equal(leaf.value, observation.value)) return {};
  std::swap(leaf.value, observation.value);
  leaf.frequency = leaf.filter.observe(timestamp);
  invalid_nodes.insert(leaf.dependents.begin(), leaf.dependents.end());
  return {};
}

#define QUORL_INSTANTIATE_LEAF(S)                                                                             \
  template struct Leaf<S>;                                                                                    \
  template Status apply_leaf_value<S>(std::vector<Leaf<S>>&, HashSet<std::uint32_t>&, std::size_t, std::uint32_t, \
                                      Observation<S>&, double);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LEAF)

}  // namespace quorl
