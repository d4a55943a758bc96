// Leaf: one input of a reactive circuit that is fed from outside, and the operations through
// which an observation reaches it: alone, or together with its complement for a leaf and its twin.
//
// Callers always hand over probabilities; a leaf holds its value in its semiring's form. An
// observation within 0.001 per lane of the held value changes nothing; an accepted change feeds
// the leaf's update-frequency filter and marks the nodes that depend on the leaf. A leaf and its
// twin fed together change together. Fitting writes its steps exactly: only an equal value is
// no change there, so that small steps add up.
//
//   Result<Leaf<LogProb>> leaf = Leaf<LogProb>::create(Vector{0.5}, 0.0, "rain", 0);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/node_list.h"
#include "circuit/node_marks.h"
#include "circuit/semiring.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/vector.h"
#include "tracking/kalman.h"

namespace quorl {

// to_leaf_value converts probabilities into the value of the leaf whose index is `index`: the
// semiring's form of every lane, or under ProbGradient the gradient layout of `lanes` lanes
// built from lane 0 (which must exist).
template <class S>
Vector to_leaf_value(const Vector& probabilities, std::size_t index, std::size_t lanes) {
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    return S::leaf_value(probabilities, index, lanes);
  } else {
    return S::from_probability(probabilities);
  }
}

// ChangeTest says which new values change a leaf: kTolerance, those that values_equal tells
// apart from the held one (observations); kExact, those that values_identical does (fitting
// steps, however small).
enum class ChangeTest { kTolerance, kExact };

// Counting says whether an accepted change feeds the leaf's frequency filter: kCounted, as every
// change does, or kUncounted, for the value that messages which gave way to a later one left the
// leaf, whose changes the receiving thread counted already (see channels/message.h).
enum class Counting { kCounted, kUncounted };

// values_equal holds when both have the same lane count and every lane is equal to its
// counterpart or differs from it by at most 0.001. Equal infinities are equal (ln 0 held and ln 0
// observed is no change); a NaN lane never is.
bool values_equal(const Vector& a, const Vector& b);

// values_identical holds when both have the same lane count and every lane is equal to its
// counterpart (infinities included; NaN never).
bool values_identical(const Vector& a, const Vector& b);

// probabilities_change says whether a leaf holding the probabilities `held` would take the
// probabilities `next` as a change, as the leaf's values_equal sees them in the semiring's form,
// lane by lane without making either form; with `complement`, a leaf fed 1 - p (a twin, an
// inverted reader). Under ProbGradient only lane 0 and the lane count are compared, and a value
// without lanes, which the leaf refuses, is no change.
template <class S>
bool probabilities_change(LaneView held, LaneView next, bool complement);

// pair_probabilities_change is probabilities_change of the leaf or of its twin, which holds the
// complement: whether a leaf and its twin, fed together, would take `next` as a change.
template <class S>
bool pair_probabilities_change(LaneView held, LaneView next);

template <class S>
struct Leaf {
  std::string name;
  Vector value;         // in the semiring's form; written in place only when unshared
  double frequency;     // accepted changes per second
  std::size_t index;    // position in the circuit's leaves; under ProbGradient, gradient lane - 1
  NodeList dependents;  // ascending: the nodes that read the leaf and all their ancestors
  KalmanFilter filter;

  // create makes a leaf from probabilities. Its frequency and its filter's first interval
  // estimate both start at `initial_timestamp`. Under ProbGradient a value without lanes is
  // refused.
  static Result<Leaf> create(Vector probabilities, double initial_timestamp, std::string name, std::size_t index);

  // pair makes the leaf `name` (index 0) and its negated twin "-name" (index 1, holding the
  // complement of the probabilities) and returns them with a copy of `name`.
  static Result<std::pair<std::string, std::array<Leaf, 2>>> pair(const std::string& name, const Vector& probabilities);
};

// Observation: an observation on its way to a leaf, already in the semiring's form where that
// form does not depend on the leaf (every semiring but ProbGradient), so that receiving threads
// convert before they take the circuit lock.
template <class S>
struct Observation {
  Vector value;  // the semiring's form, or probabilities under ProbGradient

  static Observation from_probabilities(Vector probabilities) {
    if constexpr (S::tag == SemiringTag::kProbGradient) {
      return Observation{std::move(probabilities)};
    } else {
      // Converted in the lanes' own storage when nothing else holds them (mutable_data copies
      // shared lanes first): the same lane map as S::from_probability, one allocation fewer.
      double* lanes = probabilities.mutable_data();
      for (std::size_t k = 0; k < probabilities.size(); ++k) lanes[k] = S::lane_from_probability(lanes[k]);
      return Observation{std::move(probabilities)};
    }
  }

  // from_read_only is from_probabilities into lanes of its own, leaving `probabilities` as they
  // are: for lanes that another thread may read meanwhile.
  static Observation from_read_only(const Vector& probabilities) {
    if constexpr (S::tag == SemiringTag::kProbGradient) {
      return Observation{probabilities};  // the leaf builds its own layout from lane 0
    } else {
      return Observation{probabilities.map([](double p) { return S::lane_from_probability(p); })};
    }
  }

  // from_complement is from_probabilities(1 - p, lane by lane) in one pass: the complement is
  // formed on probabilities, then converted, exactly as the two steps would.
  static Observation from_complement(const Vector& probabilities) {
    if constexpr (S::tag == SemiringTag::kProbGradient) {
      return Observation{probabilities.map([](double p) { return 1.0 - p; })};
    } else {
      return Observation{probabilities.map([](double p) { return S::lane_from_probability(1.0 - p); })};
    }
  }
};

// apply_leaf_value applies an observation to leaf `index`. It uses only the circuit's leaves,
// its set of nodes to re-evaluate and its lane count. An index past the leaves, or under
// ProbGradient a value without lanes, is refused before anything changes. On a change, the
// leaf's previous value is handed back in `observation`, so that the caller can release it
// after the circuit lock.
template <class S>
Status apply_leaf_value(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                        std::uint32_t index, Observation<S>& observation, double timestamp,
                        ChangeTest test = ChangeTest::kTolerance, Counting counting = Counting::kCounted);

// apply_leaf_probabilities is apply_leaf_value with the observation given as probabilities in
// the caller's storage, which it converts there into the leaf's form; on a change it writes them
// over the leaf's own lanes when nothing else holds those, so that a steady stream of
// observations allocates nothing.
template <class S>
Status apply_leaf_probabilities(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                                std::uint32_t index, std::span<double> lanes, double timestamp);

// apply_leaf_pair applies an observation to leaf `index` and its complement to the leaf's twin
// `twin_index`, deciding once for the pair: when either value lies outside its leaf's tolerance
// both leaves take their new values, feed their filters and mark their dependents; otherwise
// neither changes. This keeps the pair summing to 1 where the semiring's form stretches one side
// (ln p for small p). The refusals of either leaf come before anything changes and refuse the
// pair whole. On a change the previous values come back in `observation` and `complement`.
template <class S>
Status apply_leaf_pair(std::vector<Leaf<S>>& leafs, NodeMarks& invalid_nodes, std::size_t value_size,
                       std::uint32_t index, std::uint32_t twin_index, Observation<S>& observation,
                       Observation<S>& complement, double timestamp, ChangeTest test = ChangeTest::kTolerance,
                       Counting counting = Counting::kCounted);

// observation_changes says whether apply_leaf_value would take `observation` as a change of leaf
// `index`; a value it would refuse is none. It changes no leaf, and brings `observation` into the
// leaf's form.
template <class S>
bool observation_changes(const std::vector<Leaf<S>>& leafs, std::size_t value_size, std::uint32_t index,
                         Observation<S>& observation);

// note_superseded_changes feeds the frequency filter of leaf `index` a change at each of `times`,
// in order: observations that a newer one replaced before they reached the leaf. The leaf's value
// and the marks stay as they are. An index past the leaves is refused.
template <class S>
Status note_superseded_changes(std::vector<Leaf<S>>& leafs, std::uint32_t index, std::span<const double> times);

// The refusal of a ProbGradient value without lanes.
Error empty_gradient_value_error();

}  // namespace quorl
