// The five semirings a circuit can compute in, and their value conversions.
//
// Each semiring is an empty type with static members: identities, the row product and node sum
// kernels used by node evaluation, and the conversions between probabilities and its own form.
// Circuit code is written once as templates over these types; only the Python layer picks one at
// run time, through visit_semiring.
//
//   Vector v = LogProb::from_probability(Vector{0.5});   // [-0.6931471805599453]
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/vector.h"

namespace quorl {

// SemiringTag numbers the semirings as the runtime and circuit objects record them.
enum class SemiringTag : std::uint8_t {
  kLogProb = 0,
  kMaxProduct = 1,
  kFuzzy = 2,
  kBoolean = 3,
  kProbGradient = 4,
  kCount,  // not a semiring: one past the last, so that Semirings below can be checked against it
};

// Lane-by-lane maps into a new Vector.
Vector map_ln(const Vector& values);
Vector map_exp(const Vector& values);
Vector map_complement(const Vector& values);
// map_log_complement takes probabilities p and returns ln(1 - e^(ln p)), evaluated in exactly
// that order: the LogProb and MaxProduct form of 1 - p.
Vector map_log_complement(const Vector& probabilities);

namespace detail {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Fold `input` into `acc` lane by lane with op, for an input of `acc_lanes` lanes.
// The accumulator is private to one evaluation and never aliases an input.
template <class Op>
inline void fold_lanes(double* __restrict acc, std::size_t acc_lanes, LaneView input, Op op) {
  const double* __restrict b = input.data;
  for (std::size_t k = 0; k < acc_lanes; ++k) acc[k] = op(acc[k], b[k]);
}

// The selection rule shared by the Fuzzy product and the max-like sums: take `candidate` when
// the held value is NaN or when `better` says so; of equal values the held one stays.
inline double take_max(double held, double candidate) {
  return (std::isnan(held) || candidate > held) ? candidate : held;
}
inline double take_min(double held, double candidate) {
  return (std::isnan(held) || candidate < held) ? candidate : held;
}

// Identities that hold one constant in every lane.
template <double Zero, double One>
struct ConstantIdentities {
  static Vector zero(std::size_t lanes) { return Vector::filled(lanes, Zero); }
  static Vector one(std::size_t lanes) { return Vector::filled(lanes, One); }
  static void set_one(double* acc, std::size_t lanes) {
    for (std::size_t k = 0; k < lanes; ++k) acc[k] = One;
  }
};

// MaxSum is the node sum of MaxProduct, Fuzzy and Boolean: a lane takes a row's value only when
// it is strictly greater, so NaN rows change nothing.
class MaxSum {
 public:
  MaxSum(std::size_t lanes, double zero)
      : result_(Vector::filled(lanes, zero)), r_(result_.mutable_data()), zero_(zero) {}
  void add(const double* row) {
    for (std::size_t k = 0, n = result_.size(); k < n; ++k) r_[k] = take_max(r_[k], row[k]);
  }
  Vector finish() && { return std::move(result_); }
  // finish_into writes the sum to `out` (size() lanes) and reset starts a new one, so that one
  // Sum serves evaluation after evaluation.
  void finish_into(double* out) const { std::copy(r_, r_ + result_.size(), out); }
  void reset() { std::fill(r_, r_ + result_.size(), zero_); }
  std::size_t size() const { return result_.size(); }
  // merge folds in the sum of the rows that follow this one's, as if they had been added here:
  // the maximum of the two, the earlier of equal ones.
  void merge(const MaxSum& later) {
    for (std::size_t k = 0, n = result_.size(); k < n; ++k) r_[k] = take_max(r_[k], later.r_[k]);
  }

 private:
  Vector result_;
  double* r_;
  double zero_;
};

// BatchProduct is the product rule of the four semirings whose lanes are a batch of independent
// scenarios, with `Lane::combine(held, input)` for one lane. Equal lane counts combine lane by
// lane; an input of exactly one lane holds the same in every scenario (a comparison not written
// yet, a boolean writer's value) and is combined with every lane; any other count is a shape
// mismatch.
template <class Lane>
struct BatchProduct {
  static bool product_fits(std::size_t acc_lanes, std::size_t input_lanes) {
    return input_lanes == acc_lanes || input_lanes == 1;
  }
  static Error product_error(std::size_t acc_lanes, std::size_t input_lanes) {
    return Error::shape_mismatch(acc_lanes, input_lanes);
  }
  static void product(double* __restrict acc, std::size_t acc_lanes, LaneView input) {
    if (input.lanes == 1) {
      const double b = input.data[0];
      for (std::size_t k = 0; k < acc_lanes; ++k) acc[k] = Lane::combine(acc[k], b);
    } else {
      fold_lanes(acc, acc_lanes, input, [](double a, double b) { return Lane::combine(a, b); });
    }
  }
};

// The lane rules of the batch products.
struct AddLanes {  // LogProb and MaxProduct: ln p + ln q
  static double combine(double held, double input) { return held + input; }
};
struct MinLanes {  // Fuzzy: the smaller degree; a NaN held lane takes the input
  static double combine(double held, double input) { return take_min(held, input); }
};
struct MultiplyLanes {  // Boolean: 1.0 only when both are 1.0
  static double combine(double held, double input) { return input * held; }
};

}  // namespace detail

// LogProb: lanes hold ln p; the sum is a streaming log-sum-exp.
struct LogProb : detail::BatchProduct<detail::AddLanes>, detail::ConstantIdentities<detail::kNegInf, 0.0> {
  static constexpr SemiringTag tag = SemiringTag::kLogProb;
  static constexpr std::string_view name = "LogProb";

  // Sum keeps per lane the running maximum m (the result) and the rescaled sum s, visiting each
  // row once; finish() adds ln s to m.
  class Sum {
   public:
    explicit Sum(std::size_t lanes);
    void add(const double* row);
    // add_lane0 is add for a sum of one lane, without the loop over lanes.
    void add_lane0(double v) { accumulate(m_data_[0], s_data_[0], skipped_nan_[0], v); }
    Vector finish() &&;
    // finish_into writes the sum to `out` (size() lanes) and reset starts a new one, so that one
    // Sum serves evaluation after evaluation.
    void finish_into(double* out) const;
    void reset();
    std::size_t size() const { return m_.size(); }
    // merge folds in the sum of the rows that follow this one's: the two maxima and rescaled sums
    // combine as one log-sum-exp. A NaN row that the later sum skipped, its maximum still -inf,
    // makes the lane NaN here when this sum has a greater maximum, as it would have in one pass.
    void merge(const Sum& later);

   private:
    // accumulate takes one row's lane `v` into a lane's maximum m and rescaled sum s, noting a
    // NaN row it skips while m is -inf (1.0 in `skipped_nan`).
    static void accumulate(double& m_lane, double& s_lane, double& skipped_nan, double v) {
      // Read into locals, so that the calls to exp need not reload them.
      const double m = m_lane;
      double s = s_lane;
      const double m_new = detail::take_max(m, v);
      // e^(m - m_new) is exactly 1.0 when a finite maximum stays: skip the call, not the rule.
      double c;
      if (m <= detail::kNegInf) {
        c = 0.0;
      } else if (m_new == m && std::isfinite(m)) {
        c = 1.0;
      } else {
        c = std::exp(m - m_new);
      }
      s *= c;
      if (m_new != detail::kNegInf && !std::isnan(m_new)) {
        s += std::exp(v - m_new);
      } else if (std::isnan(v)) {
        // The maximum is still -inf (it takes no NaN): the row is skipped.
        skipped_nan = 1.0;
      }
      m_lane = m_new;
      s_lane = s;
    }

    Vector m_;
    Vector s_;  // the rescaled sums, then the notes of skipped NaN rows: both start at 0.0
    double* m_data_;
    double* s_data_;
    double* skipped_nan_;
  };

  static double lane_from_probability(double p) { return std::log(p); }
  static Vector from_probability(const Vector& p) { return map_ln(p); }
  static Vector to_probability(const Vector& v) { return map_exp(v); }
  static double lane_to_probability(double v) { return std::exp(v); }
  static Vector complement(const Vector& p) { return map_log_complement(p); }
};

// MaxProduct: lanes hold ln p; the sum keeps the greatest row.
struct MaxProduct : detail::BatchProduct<detail::AddLanes>, detail::ConstantIdentities<detail::kNegInf, 0.0> {
  static constexpr SemiringTag tag = SemiringTag::kMaxProduct;
  static constexpr std::string_view name = "MaxProduct";

  class Sum : public detail::MaxSum {
   public:
    explicit Sum(std::size_t lanes) : MaxSum(lanes, detail::kNegInf) {}
  };

  static double lane_from_probability(double p) { return std::log(p); }
  static Vector from_probability(const Vector& p) { return map_ln(p); }
  static Vector to_probability(const Vector& v) { return map_exp(v); }
  static double lane_to_probability(double v) { return std::exp(v); }
  static Vector complement(const Vector& p) { return map_log_complement(p); }
};

// Fuzzy: lanes hold degrees of truth; the product is the minimum, the sum the maximum.
struct Fuzzy : detail::BatchProduct<detail::MinLanes>, detail::ConstantIdentities<0.0, 1.0> {
  static constexpr SemiringTag tag = SemiringTag::kFuzzy;
  static constexpr std::string_view name = "Fuzzy";

  class Sum : public detail::MaxSum {
   public:
    explicit Sum(std::size_t lanes) : MaxSum(lanes, 0.0) {}
  };

  static double lane_from_probability(double p) { return p; }
  static Vector from_probability(const Vector& p) { return p.map(lane_from_probability); }
  static Vector to_probability(const Vector& v) {
    return v.map([](double x) { return x; });
  }
  static double lane_to_probability(double v) { return v; }
  static Vector complement(const Vector& p) { return map_complement(p); }
};

// Boolean: lanes hold 1.0 (true) or 0.0 (false); the product multiplies, the sum keeps the
// greatest row.
struct Boolean : detail::BatchProduct<detail::MultiplyLanes>, detail::ConstantIdentities<0.0, 1.0> {
  static constexpr SemiringTag tag = SemiringTag::kBoolean;
  static constexpr std::string_view name = "Boolean";

  class Sum : public detail::MaxSum {
   public:
    explicit Sum(std::size_t lanes) : MaxSum(lanes, 0.0) {}
  };

  // A strict, ordered comparison with 0.0: zero, negative and NaN lanes are false.
  static double lane_from_probability(double p) { return p > 0.0 ? 1.0 : 0.0; }
  static Vector from_probability(const Vector& p) { return p.map(lane_from_probability); }
  static Vector to_probability(const Vector& v) {
    return v.map([](double x) { return x; });
  }
  static double lane_to_probability(double v) { return v; }
  static Vector complement(const Vector& p) {
    return p.map([](double x) { return x > 0.0 ? 0.0 : 1.0; });
  }
};

// ProbGradient: lane 0 is a probability and lane k+1 its derivative with respect to the leaf
// whose index is k; the product follows the product rule of differentiation.
struct ProbGradient {
  static constexpr SemiringTag tag = SemiringTag::kProbGradient;
  static constexpr std::string_view name = "ProbGradient";

  static Vector zero(std::size_t lanes) { return Vector::filled(lanes, 0.0); }
  static Vector one(std::size_t lanes) {
    Vector out = Vector::filled(lanes, 0.0);
    if (lanes > 0) out.mutable_data()[0] = 1.0;
    return out;
  }
  static void set_one(double* acc, std::size_t lanes) {
    if (lanes == 0) return;
    acc[0] = 1.0;
    for (std::size_t k = 1; k < lanes; ++k) acc[k] = 0.0;
  }

  // Lanes of the input past the accumulator's count are ignored; fewer lanes cannot be combined.
  static bool product_fits(std::size_t acc_lanes, std::size_t input_lanes) { return input_lanes >= acc_lanes; }
  static Error product_error(std::size_t acc_lanes, std::size_t input_lanes) {
    // The first lane the rule would read past the input's end.
    static_cast<void>(acc_lanes);
    return Error::index_out_of_range(input_lanes, input_lanes);
  }
  static void product(double* __restrict acc, std::size_t acc_lanes, LaneView input) {
    if (acc_lanes == 0) return;
    const double a0 = acc[0];
    const double* __restrict b = input.data;
    const double b0 = b[0];
    for (std::size_t k = 1; k < acc_lanes; ++k) acc[k] = acc[k] * b0 + b[k] * a0;
    acc[0] = a0 * b0;
  }

  class Sum {
   public:
    explicit Sum(std::size_t lanes) : result_(Vector::filled(lanes, 0.0)), r_(result_.mutable_data()) {}
    void add(const double* row) {
      for (std::size_t k = 0, n = result_.size(); k < n; ++k) r_[k] += row[k];
    }
    Vector finish() && { return std::move(result_); }
    void finish_into(double* out) const { std::copy(r_, r_ + result_.size(), out); }
    void reset() { std::fill(r_, r_ + result_.size(), 0.0); }
    std::size_t size() const { return result_.size(); }
    // merge adds the sum of the rows that follow this one's.
    void merge(const Sum& later) {
      for (std::size_t k = 0, n = result_.size(); k < n; ++k) r_[k] += later.r_[k];
    }

   private:
    Vector result_;
    double* r_;
  };

  // leaf_value builds a leaf's own value from lane 0 of `p`: `lanes` lanes of 0.0, lane 0 the
  // probability and lane leaf_index + 1 set to 1.0 when it exists. `p` must have a lane.
  static Vector leaf_value(const Vector& p, std::size_t leaf_index, std::size_t lanes);
  static Vector to_probability(const Vector& v) {
    return v.map([](double x) { return x; });
  }
  static double lane_to_probability(double v) { return v; }
  static Vector complement(const Vector& p) { return map_complement(p); }
};

// QUORL_FOR_EACH_SEMIRING(X) expands X(S) for each of the five semirings, for the explicit
// instantiations of the templates over them; it names the types of Semirings below, in order.
#define QUORL_FOR_EACH_SEMIRING(X) X(LogProb) X(MaxProduct) X(Fuzzy) X(Boolean) X(ProbGradient)

// product folds `input` into the row accumulator `acc` under the rules of S; a lane count that
// the rules cannot combine is an error and leaves `acc` unchanged.
template <class S>
Status product(Vector& acc, const Vector& input) {
  if (!S::product_fits(acc.size(), input.size())) return S::product_error(acc.size(), input.size());
  S::product(acc.mutable_data(), acc.size(), input.view());
  return {};
}

// TypeList names types without making values of them.
template <class... T>
struct TypeList {};

// Semirings lists the five semirings in tag order: a semiring's position is its tag. PerSemiring,
// visit_semiring and the tests' loops are built from it; the checks below fail the build when
// SemiringTag or QUORL_FOR_EACH_SEMIRING is edited without it.
using Semirings = TypeList<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient>;

namespace detail {

template <class... S>
constexpr bool in_tag_order(TypeList<S...>) {
  std::size_t position = 0;
  return ((static_cast<std::size_t>(S::tag) == position++) && ...);
}
template <class... S>
constexpr std::size_t list_size(TypeList<S...>) {
  return sizeof...(S);
}
static_assert(in_tag_order(Semirings{}), "Semirings must list the semirings in tag order: position i holds tag i");
static_assert(list_size(Semirings{}) == static_cast<std::size_t>(SemiringTag::kCount),
              "Semirings must list one semiring for each SemiringTag");

// The macro's list as a TypeList; the leading void takes the place of the first comma.
#define QUORL_SEMIRING_AFTER_COMMA(S) , S
using MacroSemirings = TypeList<void QUORL_FOR_EACH_SEMIRING(QUORL_SEMIRING_AFTER_COMMA)>;
#undef QUORL_SEMIRING_AFTER_COMMA
template <class... S>
TypeList<void, S...> after_void(TypeList<S...>);
static_assert(std::is_same_v<MacroSemirings, decltype(after_void(Semirings{}))>,
              "QUORL_FOR_EACH_SEMIRING must name the semirings of Semirings, in the same order");

template <template <class> class Of, class List>
struct PerSemiringOf;
template <template <class> class Of, class... S>
struct PerSemiringOf<Of, TypeList<S...>> {
  using type = std::variant<Of<S>...>;
};

}  // namespace detail

// PerSemiring<Of> is std::variant<Of<LogProb>, ..., Of<ProbGradient>>: one value of any
// semiring, whose alternative's index is the semiring's tag.
template <template <class> class Of>
using PerSemiring = typename detail::PerSemiringOf<Of, Semirings>::type;

// visit_semiring calls f with a value of the semiring type that `tag` names.
template <class F>
decltype(auto) visit_semiring(SemiringTag tag, F&& f) {
  return [&]<class... S>(TypeList<S...>) -> decltype(auto) {
    // A tag past the last names the last semiring.
    const std::size_t index = std::min(static_cast<std::size_t>(tag), sizeof...(S) - 1);
    static constexpr std::variant<S...> kValues[] = {S{}...};
    return std::visit(std::forward<F>(f), kValues[index]);
  }(Semirings{});
}

}  // namespace quorl
