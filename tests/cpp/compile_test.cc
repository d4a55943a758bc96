/*
 * Tests compile_model. A model text becomes a runtime whose leaves are sources, categories and
 * rule causes, the first and last two each with a "-" twin, and whose reactive circuit holds a
 * target node with one row per stable model. The Compiled helper feeds leaves by hand or through
 * their channels, runs a full update, and reads the target. Results are checked against world
 * enumeration in every semiring and against hand-worked numbers. Other tests check exact warnings,
 * refusals and verbose traces, and that failed, cancelled or dropped compiles leave no thread
 * running. The last tests cover the leaf index, atom filter and clause helpers on their own.
 */
#include "language/compile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <thread>

#include "channels/fan_out.h"
#include "circuit_builder.h"
#include "language/model_budget.h"
#include "test_models.h"
#include "test_output.h"
#include "test_runtime.h"
#include "test_threads.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::eventually;
using testing::LanesNear;
using testing::semiring_values;
using testing::thread_count;
using testing::WorldValues;

using Strings = std::vector<std::string>;
using Rows = std::vector<std::vector<std::uint32_t>>;

// kAlarm is the shared burglary model. Its sources listen on /s/burglary and /s/quake, as the
// leaves test checks.
constexpr const char* kAlarm = testing::Burglary::kModel;

// kFire compares a Number source against 50, which compiles to one comparison leaf pair named
// temp_kitchen_gt_50.
constexpr const char* kFire =
    "smoke(kitchen) <- source(\"/smoke\", Probability).\n"
    "temp(kitchen) <- source(\"/temp\", Number).\n"
    "room(kitchen).\n"
    "fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0.\n"
    "fire(kitchen) -> target(\"/fire\").\n";

// Each category of kWeather becomes one leaf without a twin, fed from the one topic.
constexpr const char* kWeather =
    "{sunny, foggy, rainy} <- source(\"/weather\", Categorical).\n"
    "wet if rainy.\n"
    "dry <- P(0.8) if sunny and not wet.\n"
    "dry <- P(0.3) if foggy.\n"
    "dry -> target(\"/dry\").\n";

// With a = 0.8 and b = 0.25, c holds with 0.8 × 0.75 × 0.5 = 0.3.
constexpr const char* kNegation =
    "a <- source(\"/a\", Probability).\n"
    "b <- source(\"/b\", Probability).\n"
    "c <- P(0.5) if a and not b.\n"
    "c -> target(\"/c\").\n";

// The burglary network with its conditional probability tables; the calls of Mary are left out
// when `with_mary` is false.
std::string burglary_network(bool with_mary) {
  // Alarm has one rule for each combination of burglary and earthquake, so in any world only the
  // matching cause can raise the alarm.
  std::string model =
      "burglary <- source(\"/b\", Probability).\n"
      "earthquake <- source(\"/e\", Probability).\n"
      "alarm <- P(0.95) if burglary and earthquake.\n"
      "alarm <- P(0.94) if burglary and not earthquake.\n"
      "alarm <- P(0.29) if not burglary and earthquake.\n"
      "alarm <- P(0.001) if not burglary and not earthquake.\n"
      "johncalls <- P(0.9) if alarm.\n"
      "johncalls <- P(0.05) if not alarm.\n"
      "johncalls -> target(\"/johncalls\").\n";
  // Mary's two causes appear in no body of johncalls, so they do not change its value. With them,
  // every stable model splits four ways; without them, the network has a quarter of the models.
  if (with_mary) model += "marycalls <- P(0.7) if alarm.\nmarycalls <- P(0.01) if not alarm.\n";
  return model;
}

// Compiled: a model compiled in semiring S, its leaves fed by hand and its target evaluated by a
// full update of its circuit.
template <class S>
class Compiled {
 public:
  // value_size is the number of lanes in every leaf and target value.
  explicit Compiled(std::string_view model, std::size_t value_size = 1) {
    // The third argument false keeps the compile quiet; the trace tests pass true and capture
    // standard output.
    Result<SharedQuorl<S>> made = compile_model<S>(model, value_size, false);
    if (!made) {
      ADD_FAILURE() << made.error().message;
      // The failure is recorded, and the test keeps a default-made runtime instead of none.
      runtime = std::make_shared<Mutex<Quorl<S>>>();
      return;
    }
    runtime = std::move(*made);
  }

  SharedQuorl<S> runtime;

  // The runtime lock is held only while the shared circuit is read, so the circuit's own lock is
  // taken separately.
  SharedCircuit<S> circuit() { return runtime->lock()->channel_manager.reactive_circuit; }
  Strings names() { return runtime->lock()->channel_manager.leaf_names(); }

  // index gives the index of the first leaf named `name`.
  std::optional<std::uint32_t> index(const std::string& name) {
    // Twins are named with a leading "-", so index("-x") finds the negated leaf of x.
    const Strings all = names();
    const auto found = std::find(all.begin(), all.end(), name);
    if (found == all.end()) return std::nullopt;
    return static_cast<std::uint32_t>(found - all.begin());
  }

  // set gives the first leaf named `name` the probabilities `p`, and 1 - p to its twin if any.
  void set(const std::string& name, const std::vector<double>& p) {
    const std::optional<std::uint32_t> leaf = index(name);
    ASSERT_TRUE(leaf.has_value()) << name;
    const std::optional<std::uint32_t> twin = index("-" + name);
    std::vector<double> far, complement, far_complement;
    for (double x : p) {
      // far is 1 where p is below 0.5 and 0 elsewhere, so it differs from p by at least 0.5 in
      // every lane.
      far.push_back(x < 0.5 ? 1.0 : 0.0);
      complement.push_back(1.0 - x);
      far_complement.push_back(1.0 - far.back());
    }
    // One circuit lock covers all four applications, so no update sees the far values.
    auto guard = circuit()->lock();
    const auto apply = [&](std::uint32_t at, const std::vector<double>& value) {
      EXPECT_TRUE(guard->apply_leaf_value(at, Vector(std::span<const double>(value)), 1.0).ok());
    };
    // A leaf keeps its value against a change of at most 0.001, so every value goes through a
    // distant one first.
    apply(*leaf, far);
    apply(*leaf, p);
    // Only leaves with a negated twin get one; categories have none. For example, set("burglary",
    // {0.3}) applies 1 then 0.3 to burglary, and 0 then 0.7 to -burglary.
    if (twin) {
      apply(*twin, far_complement);
      apply(*twin, complement);
    }
  }

  // probability gives lane 0 of the first leaf named `name`, in probability form.
  double probability(const std::string& name) {
    const std::optional<std::uint32_t> leaf = index(name);
    // An unknown name gives NaN, which fails every comparison inside eventually instead of
    // throwing.
    if (!leaf) return testing::kNaN;
    // Leaf values are read from the channel manager under the runtime lock, so they show what a
    // channel delivered.
    return runtime->lock()->channel_manager.leaf_values().at(*leaf).at(0);
  }

  // evaluate runs a full update and gives every target it reports, in probability form.
  TargetValues evaluate() {
    auto guard = circuit()->lock();
    // Invalidating every node makes update_invalid recompute the whole circuit, not just what the
    // last fed leaf touched.
    guard->invalidate_all();
    Result<TargetValues> values = guard->update_invalid();
    if (!values) {
      ADD_FAILURE() << values.error().message;
      return {};
    }
    return std::move(*values);
  }

  // value gives the lanes of the first target after a full update.
  std::vector<double> value() {
    // targets.at(0) throws for a model without a target statement; value is used only on models
    // with one.
    const std::string token = runtime->lock()->targets.at(0).topic;
    TargetValues values = evaluate();
    const auto found = values.find(token);
    if (found == values.end()) {
      ADD_FAILURE() << "no value for " << token;
      return {};
    }
    return found->second.to_list();
  }

  // rows gives the first target's rows as sorted leaf indices, the rows sorted: its stable
  // models as a set, whatever order the solver found them in.
  Rows rows() {
    const std::string token = runtime->lock()->targets.at(0).topic;
    auto guard = circuit()->lock();
    const AlgebraicCircuit* node = guard->target_node(token);
    if (node == nullptr) {
      ADD_FAILURE() << "no node for " << token;
      return {};
    }
    Rows rows;
    for (const AlgebraicCircuit::Row& row : node->products()) {
      std::vector<std::uint32_t> leaves;
      // A row holds input positions of the node; input(position).index maps each back to its leaf
      // index.
      for (std::size_t position : row) leaves.push_back(node->input(position).index);
      std::sort(leaves.begin(), leaves.end());
      rows.push_back(std::move(leaves));
    }
    // Sorting each row and then the rows makes two compiles of one model compare equal.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // fan_out gives the writer targets of a number or density source, resolved as a writer does.
  std::vector<FanOutTarget> fan_out(const std::string& atom) {
    auto quorl = runtime->lock();
    std::vector<FanOutTarget> targets;
    // writer_targets is keyed by the atom as the source declared it. at() throws for an atom that
    // is not a number or density source.
    for (const WriterTarget& target : quorl->writer_targets.at(atom)) {
      targets.push_back(*quorl->channel_manager.resolve_target(target));
    }
    return targets;
  }

  // send sends `value` on the channel registered under `name`, as a writer does.
  void send(const std::string& name, Vector value) {
    MessageSender sender = runtime->lock()->channel_manager.get_or_create_sender(name);
    // An empty optional from send means the message was accepted.
    EXPECT_FALSE(sender.send(ChannelMessage{std::move(value), 1.0}).has_value());
  }
};

// reading gives the value semiring S computes for a target from its worlds.
template <class S>
double reading(const WorldValues& worlds) {
  // MaxProduct reads the best world, Fuzzy the degree and Boolean the truth. The other semirings
  // read the total probability, which is what LogProb and lane 0 of ProbGradient give.
  if constexpr (S::tag == SemiringTag::kMaxProduct) {
    return worlds.best;
  } else if constexpr (S::tag == SemiringTag::kFuzzy) {
    return worlds.degree;
  } else if constexpr (S::tag == SemiringTag::kBoolean) {
    return worlds.truth;
  } else {
    return worlds.total;
  }
}

// sorted_rows puts hand-written rows in the same order as Compiled::rows, so the two compare
// directly.
Rows sorted_rows(Rows rows) {
  for (auto& row : rows) std::sort(row.begin(), row.end());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// kAllSemirings holds the tag of every semiring in Semirings. Each test runs per tag through
// visit_semiring.
constexpr auto kAllSemirings = testing::tags_of(Semirings{});

// Models whose every stable model holds each choice atom, true or false: the target's value is
// then the worlds' value over those atoms, each independent with its probability.
struct OracleCase {
  const char* label;
  std::string model;
  // For each source, the fed value goes to its leaf and its complement to its twin, as
  // Compiled::set does.
  std::vector<std::pair<std::string, double>> feeds;  // sources, fed leaf and twin
  std::vector<double> atoms;                          // the oracle's atoms, sources then causes
  // holds tells whether the target holds in a world. Bit k of the world is atom k of atoms.
  bool (*holds)(std::uint64_t bits);
  double stated;  // the value under LogProb, worked out by hand
};

// For example, bit(0b101, 2) is true and bit(0b101, 1) is false.
bool bit(std::uint64_t bits, int k) { return (bits >> k) & 1; }

// The first case is worked as 1 − (1 − 0.3 × 0.9)(1 − 0.5 × 0.2) = 1 − 0.73 × 0.9 = 0.343.
// Negation is 0.8 × 0.25 complement × 0.5 = 0.3.
std::vector<OracleCase> oracle_cases() {
  // clang-format off
  return {
      {"alarm", kAlarm, {{"burglary", 0.3}, {"earthquake", 0.5}}, {0.3, 0.5, 0.9, 0.2},
       [](std::uint64_t w) { return (bit(w, 0) && bit(w, 2)) || (bit(w, 1) && bit(w, 3)); },
       1.0 - (1.0 - 0.27) * (1.0 - 0.1)},
      {"negation", kNegation, {{"a", 0.8}, {"b", 0.25}}, {0.8, 0.25, 0.5},
       [](std::uint64_t w) { return bit(w, 0) && !bit(w, 1) && bit(w, 2); }, 0.3},
      {"burglary network", burglary_network(true), {{"burglary", 0.001}, {"earthquake", 0.002}},
       {0.001, 0.002, 0.95, 0.94, 0.29, 0.001, 0.9, 0.05, 0.7, 0.01},
       [](std::uint64_t w) {
         // Bits 0 and 1 are burglary and earthquake. Bits 2 to 5 are the alarm causes in rule
         // order, and bits 6 and 7 are johncalls's causes.
         const bool b = bit(w, 0), e = bit(w, 1);
         // Alarm holds when the cause of the rule matching the world's burglary and earthquake is
         // chosen.
         const bool alarm = (b && e && bit(w, 2)) || (b && !e && bit(w, 3)) || (!b && e && bit(w, 4)) ||
                            (!b && !e && bit(w, 5));
         return (alarm && bit(w, 6)) || (!alarm && bit(w, 7));
       },
       0.0521389757},
      // Rules whose causes would share one atom each keep a cause of their own.
      {"heads differing in their variables",
       "n(a). f(X) <- P(0.7) if n(X). f(Y) <- P(0.4) if n(Y). f(a) -> target(\"/f\").",
       {}, {0.7, 0.4}, [](std::uint64_t w) { return bit(w, 0) || bit(w, 1); }, 1.0 - 0.3 * 0.6},
      {"a name and an atom that flatten alike",
       "a_b <- P(0.3). a(b) <- P(0.6). t if a_b and a(b). t -> target(\"/t\").",
       {}, {0.3, 0.6}, [](std::uint64_t w) { return bit(w, 0) && bit(w, 1); }, 0.3 * 0.6},
      {"arguments that flatten alike",
       "a <- source(\"/a\", Probability). b <- source(\"/b\", Probability). f(x_y) <- P(0.5) if a.\n"
       "f(x,y) <- P(0.5) if b. t if f(x_y). t if f(x,y). t -> target(\"/t\").",
       {{"a", 1.0}, {"b", 1.0}}, {1.0, 1.0, 0.5, 0.5},
       [](std::uint64_t w) { return (bit(w, 0) && bit(w, 2)) || (bit(w, 1) && bit(w, 3)); }, 0.75},
      // alarm_cause_0 of the ground rule shares its name, not its arity, with the guarded
      // template alarm_cause_0(R): a choice free in every model, weighed in every clause.
      {"a cause without arguments beside a guarded template",
       "a <- source(\"/a\", Probability). room(k). alarm <- P(0.5) if a. alarm(R) <- P(0.7) if room(R).\n"
       "out if alarm. out if alarm(k). out -> target(\"/o\").\n",
       {{"a", 1.0}}, {1.0, 0.5, 0.7},
       [](std::uint64_t w) { return (bit(w, 0) && bit(w, 1)) || bit(w, 2); }, 1.0 - 0.5 * 0.3},
      {"negation of a derived atom, stratified",
       "s <- source(\"/s\", Probability). q <- P(0.4). b if q. a if not b.\n"
       "t if a and s. t <- P(0.5) if b. t -> target(\"/t\").\n",
       {{"s", 0.7}}, {0.7, 0.4, 0.5},
       [](std::uint64_t w) { return (bit(w, 0) && !bit(w, 1)) || (bit(w, 1) && bit(w, 2)); }, 0.7 * 0.6 + 0.4 * 0.5},
  };
  // clang-format on
}

TEST(CompileTest, TargetsEqualTheirWorldsInEverySemiring) {
  for (const OracleCase& c : oracle_cases()) {
    // The enumeration gives the number of worlds where the target holds and the value of those
    // worlds in each semiring's reading.
    const WorldValues worlds = testing::enumerate_worlds(c.atoms, c.holds);
    EXPECT_NEAR(worlds.total, c.stated, 1e-10) << c.label;
    for (SemiringTag tag : kAllSemirings) {
      // visit_semiring calls the templated lambda with the semiring type for the tag, so a fresh
      // Compiled<S> is built per semiring.
      visit_semiring(tag, [&]<class S>(S) {
        SCOPED_TRACE(std::string(c.label) + " in " + std::string(S::name));
        Compiled<S> compiled(c.model);
        // One row per world in which the target holds: the compiled DNF must have exactly as many
        // clauses.
        EXPECT_EQ(compiled.rows().size(), worlds.count);
        for (const auto& [name, p] : c.feeds) compiled.set(name, {p});
        const std::vector<double> value = compiled.value();
        ASSERT_FALSE(value.empty());
        EXPECT_NEAR(value[0], reading<S>(worlds), 1e-12);
      });
    }
  }
}

TEST(CompileTest, TheAlarmsValuesByHand) {
  // The values follow the order of kAllSemirings. The first and last are the total 0.343 worked in
  // the oracle case; Boolean reads 1 because some world makes the alarm true.
  const double expected[] = {0.343, 0.108, 0.3, 1.0, 0.343};
  for (std::size_t k = 0; k < std::size(kAllSemirings); ++k) {
    visit_semiring(kAllSemirings[k], [&]<class S>(S) {
      Compiled<S> alarm(kAlarm);
      alarm.set("burglary", {0.3});
      alarm.set("earthquake", {0.5});
      EXPECT_NEAR(alarm.value().at(0), expected[k], 1e-12) << S::name;
    });
  }
}

TEST(CompileTest, TheAlarmsLeavesGroupsAndRows) {
  Compiled<LogProb> alarm(kAlarm);
  // Leaves come in pairs, the atom and then its twin: sources first, then causes in rule order.
  EXPECT_EQ(alarm.names(), (Strings{"burglary", "-burglary", "earthquake", "-earthquake", "alarm_cause_0",
                                    "-alarm_cause_0", "alarm_cause_1", "-alarm_cause_1"}));
  EXPECT_EQ(alarm.runtime->lock()->parameter_groups,
            (ParameterGroups{{"alarm#0", {"alarm_cause_0"}}, {"alarm#1", {"alarm_cause_1"}}}));
  // The rows must be the burglary rows the shared test models list, whatever order the solver
  // found them in.
  EXPECT_EQ(alarm.rows(), sorted_rows(testing::Burglary::rows()));
  EXPECT_EQ(testing::channel_names(alarm.runtime->lock()->channel_manager.listeners),
            (Strings{"/s/burglary", "/s/quake"}));
}

TEST(CompileTest, TheBurglaryNetworkWithoutMaryHasAQuarterOfTheModels) {
  Compiled<LogProb> network(burglary_network(false));
  // Johncalls's rows with Mary's two free causes dropped: a quarter of the rows with Mary.
  EXPECT_EQ(network.rows().size(), 128u);
  network.set("burglary", {0.001});
  network.set("earthquake", {0.002});
  // The same value as the oracle with Mary, since Mary's rules reach no body of johncalls.
  EXPECT_NEAR(network.value().at(0), 0.0521389757, 1e-10);
}

TEST(CompileTest, SourcesAreFedThroughTheirChannels) {
  Compiled<LogProb> alarm(kAlarm);
  alarm.send("/s/burglary", Vector{0.3});
  alarm.send("/s/quake", Vector{0.5});
  // Channels deliver on their own threads, so the test polls until both leaves show the messages.
  ASSERT_TRUE(eventually([&] {
    // Checking -earthquake at 0.5 shows the twin received the complement 1 − 0.5.
    return std::fabs(alarm.probability("burglary") - 0.3) < 1e-12 &&
           std::fabs(alarm.probability("-earthquake") - 0.5) < 1e-12;
  }));
  EXPECT_NEAR(alarm.value().at(0), 0.343, 1e-12);
}

TEST(CompileTest, TheGradientLanesOfTheAlarmAreItsPartialDerivatives) {
  Compiled<ProbGradient> alarm(kAlarm);
  // 9 lanes: the value plus one gradient lane for each of the eight leaves.
  EXPECT_EQ(alarm.runtime->lock()->value_size, 9u);
  EXPECT_EQ(alarm.circuit()->lock()->value_size(), 9u);
  const auto values = semiring_values(alarm.runtime->lock()->channel_manager);
  // Leaf k seeds its own gradient lane, k + 1. Burglary starts at 0 with derivative 1 in lane 1.
  EXPECT_EQ(values.at(0), (std::vector<double>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // -burglary starts at 1, seeding lane 2.
  EXPECT_EQ(values.at(1), (std::vector<double>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Leaf 4, alarm_cause_0, starts at its rule's 0.9 and seeds lane 5.
  EXPECT_EQ(values.at(4), (std::vector<double>{0.9, 0, 0, 0, 0, 1, 0, 0, 0}));
  // Leaf 7, -alarm_cause_1, holds 1 − 0.2 and seeds the last lane, 8.
  EXPECT_EQ(values.at(7), (std::vector<double>{1.0 - 0.2, 0, 0, 0, 0, 0, 0, 0, 1}));

  alarm.set("burglary", {0.3});
  alarm.set("earthquake", {0.5});
  std::vector<double> expected{testing::Burglary::alarm(0.3, 0.5)};
  for (double d : testing::Burglary::gradients(0.3, 0.5)) expected.push_back(d);
  // The expected lanes are the alarm probability followed by its partial derivatives for each
  // leaf, both from the shared burglary model.
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(alarm.value())), expected, 1e-12));
}

TEST(CompileTest, ANumberSourceIsComparedThroughItsComparisonChannel) {
  Compiled<LogProb> fire(kFire);
  EXPECT_EQ(fire.names(), (Strings{"smoke(kitchen)", "-smoke(kitchen)", "temp_kitchen_gt_50", "-temp_kitchen_gt_50",
                                   "fire_cause_0(kitchen)", "-fire_cause_0(kitchen)"}));
  EXPECT_EQ(fire.runtime->lock()->parameter_groups, (ParameterGroups{{"fire#0", {"fire_cause_0(kitchen)"}}}));
  // The one row holds smoke (0), the comparison (2) and the cause (4).
  EXPECT_EQ(fire.rows(), (Rows{{0, 2, 4}}));
  const std::vector<FanOutTarget> targets = fire.fan_out("temp(kitchen)");
  ASSERT_EQ(targets.size(), 1u);
  fire.set("smoke(kitchen)", {0.6});
  struct Row {
    double temperature, fire;
  };
  // 60 passes the strict comparison, giving 0.6 × 0.7 = 0.42; 50 and 40 do not, so fire is 0.
  for (const Row& row : {Row{60.0, 0.6 * 0.7}, Row{50.0, 0.0}, Row{40.0, 0.0}}) {
    SCOPED_TRACE(row.temperature);
    // A value no number gives, so that the arrival of the observation shows.
    fire.set("temp_kitchen_gt_50", {0.5});
    const double unobserved = fire.probability("temp_kitchen_gt_50");
    // The number goes through the resolved fan-out targets, as a writer would send it.
    send_number(targets, Vector{row.temperature}, std::nullopt);
    // Waiting for the leaf to leave 0.5 proves this row's observation arrived before the
    // evaluation.
    ASSERT_TRUE(eventually([&] { return fire.probability("temp_kitchen_gt_50") != unobserved; }));
    EXPECT_NEAR(fire.value().at(0), row.fire, 1e-12);
  }
}

TEST(CompileTest, ADensitySourceIsComparedByTheProbabilityOfItsThreshold) {
  std::string model = kFire;
  // "Number" is six characters; replacing it makes the same model read a Density source.
  model.replace(model.find("Number"), 6, "Density");
  Compiled<LogProb> fire(model);
  fire.set("smoke(kitchen)", {0.6});
  // A normal with mean 55 and deviation 5 lies above 50 with probability 1 − Φ(−1).
  send_density(fire.fan_out("temp(kitchen)"), Distribution{Distribution::Normal{Vector{55.0}, Vector{5.0}}},
               std::nullopt);
  ASSERT_TRUE(eventually([&] { return fire.probability("temp_kitchen_gt_50") > 0.0; }));
  const double below = 0.5 * std::erfc(1.0 / std::sqrt(2.0));  // Phi(-1)
  // Smoke 0.6 and cause 0.7 give 0.42, times about 0.8413, which is about 0.3534. The looser
  // tolerance allows for the threshold probability being computed.
  EXPECT_NEAR(fire.value().at(0), 0.42 * (1.0 - below), 1e-6);
}

TEST(CompileTest, LanesOfSourceCategoryAndCauseLeavesAndOneForComparisons) {
  Compiled<LogProb> fire(kFire, 3);
  std::vector<std::size_t> lanes;
  for (const auto& value : semiring_values(fire.runtime->lock()->channel_manager)) lanes.push_back(value.size());
  // Smoke and cause pairs carry 3 lanes; the comparison pair carries one lane whatever value_size
  // is.
  EXPECT_EQ(lanes, (std::vector<std::size_t>{3, 3, 1, 1, 3, 3}));
  fire.set("smoke(kitchen)", {0.6, 0.5, 0.4});
  fire.set("temp_kitchen_gt_50", {1.0});
  // Each lane is smoke × 0.7: 0.42, 0.35 and 0.28, with the one-lane comparison at 1 applying to
  // every lane.
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(fire.value())), {0.42, 0.35, 0.28}, 1e-12));
}

TEST(CompileTest, CategoriesAreFedColumnByColumnFromTheirTopic) {
  struct Row {
    std::size_t value_size;
    Vector message;
    std::vector<double> dry;
  };
  const Row rows[] = {
      {1, Vector{0.6, 0.3, 0.1}, {0.6 * 0.8 + 0.3 * 0.3}},
      {2, Vector{0.6, 0.2, 0.3, 0.5, 0.1, 0.3}, {0.6 * 0.8 + 0.3 * 0.3, 0.2 * 0.8 + 0.5 * 0.3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value_size);
    Compiled<LogProb> weather(kWeather, row.value_size);
    EXPECT_EQ(weather.names(),
              (Strings{"sunny", "foggy", "rainy", "dry_cause_0", "-dry_cause_0", "dry_cause_1", "-dry_cause_1"}));
    // sunny with cause 0 (cause 1 free), foggy with cause 1 (cause 0 free).
    EXPECT_EQ(weather.rows(), (Rows{{0, 3, 5}, {0, 3, 6}, {1, 3, 5}, {1, 4, 5}}));
    weather.send("/weather", row.message);
    // Foggy starts at 0, so a positive value shows the message arrived.
    ASSERT_TRUE(eventually([&] { return weather.probability("foggy") > 0.0; }));
    EXPECT_TRUE(LanesNear(Vector(std::span<const double>(weather.value())), row.dry, 1e-12));
  }
}

TEST(CompileTest, ADeterministicModelIsOneEmptyClauseWorthOneInEverySemiring) {
  for (SemiringTag tag : kAllSemirings) {
    visit_semiring(tag, [&]<class S>(S) {
      Compiled<S> model("a. b if a. b -> target(\"/b\").");
      // No atom is chosen, so the one stable model gives one empty clause, and its product is the
      // semiring's one.
      EXPECT_EQ(model.rows(), (Rows{{}})) << S::name;
      EXPECT_EQ(model.value(), std::vector<double>{1.0}) << S::name;
    });
  }
}

TEST(CompileTest, ATargetWithoutStableModelsHasANodeWithoutRowsWorthZero) {
  for (SemiringTag tag : kAllSemirings) {
    visit_semiring(tag, [&]<class S>(S) {
      Compiled<S> model("c <- source(\"/c\", Probability). a if b and c. a -> target(\"/a\").");
      // b is never defined, so a never holds: the target node exists but has no rows, and its
      // empty sum is zero.
      EXPECT_TRUE(model.rows().empty()) << S::name;
      // Every lane, the gradient lanes under ProbGradient too.
      const std::size_t lanes = model.runtime->lock()->value_size;
      EXPECT_EQ(model.value(), std::vector<double>(lanes, 0.0)) << S::name;
    });
  }
}

TEST(CompileTest, AModelWithoutTargetHasItsLeavesButNoNode) {
  Compiled<Fuzzy> model(
      "rain <- source(\"/r\", Probability).\n"
      "wet <- P(0.5) if rain.\n"
      "grass(X) <- P(0.4) if wet and lawn(X).\n");
  // No lawn facts exist, so grass(X) grounds nothing; only rain and wet's cause make leaf pairs.
  EXPECT_EQ(model.names(), (Strings{"rain", "-rain", "wet_cause_0", "-wet_cause_0"}));
  EXPECT_EQ(model.runtime->lock()->parameter_groups, (ParameterGroups{{"wet#0", {"wet_cause_0"}}}));
  EXPECT_TRUE(model.circuit()->lock()->target_nodes().empty());
  // Without a target node, a full update reports no target at all.
  EXPECT_TRUE(model.evaluate().empty());
}

TEST(CompileTest, OnlyTheFirstTargetIsCompiled) {
  Compiled<LogProb> model("a <- source(\"/a\", Probability). b if a. b -> target(\"/b\"). a -> target(\"/a\").");
  // Both target statements are kept in the runtime, but only /b gets a node.
  EXPECT_EQ(model.runtime->lock()->targets.size(), 2u);
  const auto circuit = model.circuit();
  EXPECT_EQ(circuit->lock()->target_nodes().size(), 1u);
  EXPECT_NE(circuit->lock()->target_node("/b"), nullptr);
}

// A cause is chosen freely only where its guard holds: kitchen has smoke, hall has none.
TEST(CompileTest, AGuardedCauseCountsOnlyWhereItsGuardHolds) {
  constexpr const char* kRooms =
      "room(kitchen). room(hall).\n"
      "smoke(kitchen) <- source(\"/sk\", Probability).\n"
      "smoke(hall) <- source(\"/sh\", Probability).\n"
      "hot(X) if room(X) and smoke(X).\n"
      "fire(X) <- P(0.7) if hot(X).\n"
      "fire(kitchen) -> target(\"/fire\").\n";
  // Hall's smoke is 0 or 0.5, and in both the kitchen's fire stays 1 × 0.7.
  for (double hall : {0.0, 0.5}) {
    Compiled<LogProb> rooms(kRooms);
    rooms.set("smoke(kitchen)", {1.0});
    rooms.set("smoke(hall)", {hall});
    EXPECT_NEAR(rooms.value().at(0), 0.7, 1e-12) << hall;
  }
}

// The hall's guard never holds, yet its cause atom is in every model, false: it gets a pair, after
// the kitchen's, which every model holds true; its false literal weighs in no clause.
TEST(CompileTest, AGroundingWhoseGuardNeverHoldsGetsItsPairButNoWeight) {
  constexpr const char* kHall =
      "room(kitchen). room(hall). a <- source(\"/a\", Probability).\n"
      "hot(kitchen) if room(kitchen). hot(hall) if a and not fire(kitchen).\n"
      "fire(X) <- P(0.7) if hot(X).\n"
      "fire(kitchen) -> target(\"/fire\").\n";
  Compiled<LogProb> hall(kHall);
  EXPECT_EQ(hall.names(), (Strings{"a", "-a", "fire_cause_0(kitchen)", "-fire_cause_0(kitchen)", "fire_cause_0(hall)",
                                   "-fire_cause_0(hall)"}));
  EXPECT_EQ(hall.runtime->lock()->parameter_groups,
            (ParameterGroups{{"fire#0", {"fire_cause_0(kitchen)", "fire_cause_0(hall)"}}}));
  // Rows with a and with -a both hold the kitchen's cause. Hall's pair sits in no row.
  EXPECT_EQ(hall.rows(), (Rows{{0, 2}, {1, 2}}));
  for (double a : {0.0, 1.0}) {
    hall.set("a", {a});
    // Whatever a is, the kitchen alone decides fire: 0.7.
    EXPECT_NEAR(hall.value().at(0), 0.7, 1e-12) << a;
  }
}

// Models with a loop through negation: in some assignment of the sources, categories and causes
// (a world) they have no stable model, or several. Each compiled to a number before: 0.0, 0.0,
// 0.3 (with s = 0.3) and 1.0 in turn, and the cycle of the last row was refused as two stable
// models of one world.
TEST(CompileTest, NegationThatIsNotStratifiedIsRefusedNamingTheLoop) {
  struct Row {
    const char* name;
    const char* model;
    const char* loop;
  };
  const Row rows[] = {
      {"a world where s holds has no stable model",
       "s <- source(\"/s\", Probability). p if not p and s. t if s. t -> target(\"/t\").", "p"},
      {"no world has a stable model", "p if not p. t <- P(0.5). t -> target(\"/t\").", "p"},
      {"every world has two stable models",
       "s <- source(\"/s\", Probability). a if not b. b if not a. t if a and s. t -> target(\"/t\").", "a, b"},
      {"the loop's atom is the target", "a if not b. b if not a. a -> target(\"/t\").", "a, b"},
      {"both sides reach the target",
       "s <- source(\"/s\", Probability).\na if not b. b if not a.\nt if a and s. t if b and s.\nt -> target(\"/t\").",
       "a, b"},
      {"a loop through a rule with variables",
       "n(k). s <- source(\"/s\", Probability). f(X) <- P(0.5) if n(X) and not g(X). g(X) if f(X) and s.\n"
       "f(k) -> target(\"/t\").",
       "f_cause_0(k), g(k), f(k)"},
      {"a loop too long to name whole",
       "s <- source(\"/s\", Probability). z0 if s and not z10. z1 if z0. z2 if z1. z3 if z2. z4 if z3. z5 if z4.\n"
       "z6 if z5. z7 if z6. z8 if z7. z9 if z8. z10 if z9. z0 -> target(\"/t\").",
       "z0, z10, \xE2\x80\xA6 z1 (11 atoms)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (SemiringTag tag : kAllSemirings) {
      visit_semiring(tag, [&]<class S>(S) {
        // compile_model is called directly because Compiled would record the refusal as a test
        // failure.
        const Result<SharedQuorl<S>> refused = compile_model<S>(row.model, 1, false);
        ASSERT_FALSE(refused.ok()) << S::name;
        EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
        // The loop's atoms are named in the message, and every semiring refuses the same model the
        // same way.
        EXPECT_EQ(refused.error().message, std::string("Negation that is not stratified: a loop through 'not' joins "
                                                       "the atoms ") +
                                               row.loop +
                                               ", so an assignment of the sources, categories and rule causes may "
                                               "have no stable model or several");
      });
    }
  }
}

// An unsafe variable is a mistake of the model, refused with the rule's line and text; the
// hidden guard rules never show.
TEST(CompileTest, UnsafeVariablesAreRefusedInTheRuleAsWritten) {
  constexpr const char* kUnsafe =
      "r(k).\nfire(X) <- P(0.7) if not r(X).\nh(Y) if not r(Y) and r(k).\nfire(k) -> target(\"/f\").";
  for (SemiringTag tag : kAllSemirings) {
    visit_semiring(tag, [&]<class S>(S) {
      const Result<SharedQuorl<S>> refused = compile_model<S>(kUnsafe, 1, false);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
      // The rules appear as written in the model, so a generated guard rule never reaches the
      // message.
      EXPECT_EQ(refused.error().message,
                "line 2: unsafe variables in the rule \"fire(X) <- P(0.7) if not r(X).\": X\n"
                "line 3: unsafe variables in the rule \"h(Y) if not r(Y) and r(k).\": Y");
    });
  }
}

// Atoms are matched whatever the blanks inside their parentheses.
TEST(CompileTest, AnAtomWrittenWithBlanksReachesItsLeaf) {
  Compiled<LogProb> model(
      "burglary <- source(\"/b\", Probability).\n"
      "f(a, b) <- source(\"/f\", Probability).\n"
      "alarm <- P(0.9) if burglary.\n"
      "lamp if f(a, b).\n"
      "alarm -> target(\"/alarm\").\n");
  // The leaf keeps the spelling of its declaration, blanks included.
  EXPECT_EQ(model.names(),
            (Strings{"burglary", "-burglary", "f(a, b)", "-f(a, b)", "alarm_cause_0", "-alarm_cause_0"}));
  model.set("burglary", {0.8});
  model.set("f(a, b)", {0.5});
  // Burglary 0.8 times its cause 0.9 is 0.72; lamp does not reach the target.
  EXPECT_NEAR(model.value().at(0), 0.72, 1e-12);
}

// The solver reads an atom the same whatever the blanks inside it: so do the use of a source
// and the comparisons of a number or density source.
TEST(CompileTest, AtomsThatDifferOnlyInBlanksAreOneAtom) {
  struct ProbabilityRow {
    const char* model;
    const char* source;
    // In the last row the rule uses "not", so the target holds with 1 − 0.6 = 0.4.
    double p;  // the target's probability with the source at 0.6
  };
  const ProbabilityRow probability_rows[] = {
      {"f(a, b) <- source(\"/f\", Probability). x if f(a,b). x -> target(\"/x\").", "f(a, b)", 0.6},
      {"f(a,b) <- source(\"/f\", Probability). x if f( a , b ). x -> target(\"/x\").", "f(a,b)", 0.6},
      {"smoke(kitchen) <- source(\"/s\", Boolean). x if smoke( kitchen ). x -> target(\"/x\").", "smoke(kitchen)", 0.6},
      {"smoke(kitchen) <- source(\"/s\", Probability). x if not  smoke( kitchen ). x -> target(\"/x\").",
       "smoke(kitchen)", 0.4},
  };
  for (const ProbabilityRow& row : probability_rows) {
    SCOPED_TRACE(row.model);
    Compiled<LogProb> model(row.model);
    // set takes the source's declared spelling; the rule's spelling differs only in blanks.
    model.set(row.source, {0.6});
    EXPECT_NEAR(model.value().at(0), row.p, 1e-12);
  }
  // temp(kitchen) is above 50 with the probability 1 - Phi(-1); every spelling of one comparison
  // is one leaf, so a rule that names it twice holds with that probability, not its square.
  const double above = 1.0 - 0.5 * std::erfc(1.0 / std::sqrt(2.0));
  struct ComparisonRow {
    const char* model;
    const char* source;
  };
  const ComparisonRow comparison_rows[] = {
      {"temp(kitchen) <- source(\"/t\", Density). x if temp( kitchen ) > 50. x -> target(\"/x\").", "temp(kitchen)"},
      {"temp( kitchen ) <- source(\"/t\", Density). x if temp(kitchen) > 50. x -> target(\"/x\").", "temp( kitchen )"},
      {"temp(kitchen) <- source(\"/t\", Density). x if temp(kitchen) > 50 and temp( kitchen ) > 50.\n"
       "x -> target(\"/x\").",
       "temp(kitchen)"},
      {"temp( kitchen ) <- source(\"/t\", Density). room(kitchen).\n"
       "x if room(X) and temp(X) > 50 and temp(kitchen) > 50. x -> target(\"/x\").",
       "temp( kitchen )"},
  };
  for (const ComparisonRow& row : comparison_rows) {
    SCOPED_TRACE(row.model);
    Compiled<LogProb> model(row.model);
    // fan_out is keyed by the source as declared, blanks and all.
    const std::vector<FanOutTarget> targets = model.fan_out(row.source);
    ASSERT_EQ(targets.size(), 1u);
    // The density source makes no leaf of its own; every spelling shares the one comparison pair.
    EXPECT_EQ(model.names(), (Strings{"temp_kitchen_gt_50", "-temp_kitchen_gt_50"}));
    send_density(targets, Distribution{Distribution::Normal{Vector{55.0}, Vector{5.0}}}, std::nullopt);
    ASSERT_TRUE(eventually([&] { return model.probability("temp_kitchen_gt_50") > 0.0; }));
    // The value is about 0.8413 for every row, including the rule naming the comparison twice,
    // whose value would otherwise be squared.
    EXPECT_NEAR(model.value().at(0), above, 1e-6);
  }
}

// A target that a leaf stands for keeps its literal; a source that is the target is a free
// choice even where no body uses it.
TEST(CompileTest, ATargetThatIsASourceOrACategoryReadsItsOwnLeaf) {
  struct Row {
    const char* label;
    const char* model;
    std::vector<std::pair<std::string, double>> feeds;
    double p;  // the target's probability
  };
  const Row rows[] = {
      {"category",
       "{a, b} <- source(\"/c\", Categorical). x if a. a -> target(\"/a\").",
       {{"a", 0.3}, {"b", 0.7}},
       0.3},
      {"unused category", "{a, b} <- source(\"/c\", Categorical). b -> target(\"/b\").", {{"a", 0.3}, {"b", 0.7}}, 0.7},
      {"probability source", "a <- source(\"/a\", Probability). b if a. a -> target(\"/a\").", {{"a", 0.3}}, 0.3},
      {"unused source", "a <- source(\"/a\", Probability). a -> target(\"/a\").", {{"a", 0.6}}, 0.6},
      {"boolean source", "a <- source(\"/a\", Boolean). b if a. a -> target(\"/a\").", {{"a", 0.0}}, 0.0},
      {"unused boolean source", "a <- source(\"/a\", Boolean). a -> target(\"/a\").", {{"a", 1.0}}, 1.0},
      {"source written with blanks",
       "f(a, b) <- source(\"/f\", Probability). f(a,b) -> target(\"/f\").",
       {{"f(a, b)", 0.6}},
       0.6},
  };
  for (const Row& row : rows) {
    // One atom true with probability p is the oracle for every row.
    const WorldValues worlds = testing::enumerate_worlds({row.p}, [](std::uint64_t w) { return bit(w, 0); });
    for (SemiringTag tag : kAllSemirings) {
      visit_semiring(tag, [&]<class S>(S) {
        SCOPED_TRACE(std::string(row.label) + " in " + std::string(S::name));
        Compiled<S> model(row.model);
        for (const auto& [name, p] : row.feeds) model.set(name, {p});
        // A single row: the target's own leaf.
        EXPECT_EQ(model.rows().size(), 1u);
        const std::vector<double> value = model.value();
        ASSERT_FALSE(value.empty());
        EXPECT_NEAR(value[0], reading<S>(worlds), 1e-12);
      });
    }
  }
}

// Each rule keeps a cause of its own; the later of two that would share a name takes the next
// number no rule has, for its cause and its group.
TEST(CompileTest, RulesWhoseCausesWouldCollideGetCausesAndGroupsOfTheirOwn) {
  struct Row {
    const char* model;
    ParameterGroups groups;
  };
  const Row rows[] = {
      {"n(a). f(X) <- P(0.7) if n(X). f(Y) <- P(0.4) if n(Y). f(a) -> target(\"/f\").",
       {{"f#0", {"f_cause_0(a)"}}, {"f#1", {"f_cause_1(a)"}}}},
      {"a_b <- P(0.3). a(b) <- P(0.6). t if a_b and a(b). t -> target(\"/t\").",
       {{"a#1", {"a_b_cause_1"}}, {"a_b#0", {"a_b_cause_0"}}}},
      {"a. b. f(x_y) <- P(0.5) if a. f(x,y) <- P(0.5) if b. t if f(x_y). t if f(x,y). t -> target(\"/t\").",
       {{"f#0", {"f_x_y_cause_0"}}, {"f#1", {"f_x_y_cause_1"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    Compiled<LogProb> model(row.model);
    // Groups of grounded causes come in the solver's order of their atoms.
    ParameterGroups groups = model.runtime->lock()->parameter_groups;
    // Groups come in the solver's order, so they are sorted by key before comparing.
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    EXPECT_EQ(groups, row.groups);
    // Two pairs, one per rule.
    EXPECT_EQ(model.names().size(), 4u);
  }
}

TEST(CompileTest, ModelsWrittenAsDocumentedCompileWithoutWarnings) {
  for (const std::string& model : {std::string(kAlarm), std::string(kFire), std::string(kWeather),
                                   std::string(kNegation), burglary_network(true)}) {
    Compiled<LogProb> compiled(model);
    // No warnings for any of the models in their documented form.
    EXPECT_EQ(compiled.runtime->lock()->warnings, Strings{}) << model;
  }
}

// The dropped texts are warned with their lines; the rest compiles: alarm = 0.5 * P(burglary).
TEST(CompileTest, DroppedTextIsWarnedAndTheRestCompiles) {
  Compiled<LogProb> model(
      "burglary <- source(\"/b\", Probabilty).\n"
      "quake <- source(\"/q\", Probability).\n"
      "burglary <- source(\"/b\", Probability).\n"
      "alarm <- P(0.9) if burglary\n"
      "alarm -> target(\"/alarm\").\n"
      "alarm <- P(0.5) if burglary.\n"
      "trailing\n");
  EXPECT_EQ(model.runtime->lock()->warnings,
            (Strings{"line 1: unknown source kind 'Probabilty' (the kinds are Probability, Density, Number, Boolean "
                     "and Categorical, with their capitals), ignored: burglary <- source(\"/b\", Probabilty).",
                     "line 4: text not understood, ignored: alarm <- P(0.9) if burglary",
                     "line 7: text after the last full stop, ignored: trailing"}));
  model.send("/b", Vector{0.6});
  // The sent 0.6 reaches the leaf unchanged, so exact equality holds.
  ASSERT_TRUE(eventually([&] { return model.probability("burglary") == 0.6; }));
  EXPECT_NEAR(model.value().at(0), 0.3, 1e-12);
}

// What the model's own text says is warned after the dropped text, and the model compiles as
// without the warnings: t = P(a) = 0.4.
TEST(CompileTest, ModelWarningsFollowTheDroppedText) {
  Compiled<LogProb> model(
      "a <- source(\"/a\", Probability).\n"
      "t if a and not brglary.\n"
      "t -> target(\"/t\").\n"
      "u -> target(\"/u\").\n"
      "x");
  EXPECT_EQ(model.runtime->lock()->warnings,
            (Strings{"line 5: text after the last full stop, ignored: x",
                     "line 2: 'brglary' is never defined, so it is always false",
                     "line 4: only the first target statement is compiled, so the target 'u' on '/u' is ignored"}));
  model.set("a", {0.4});
  // brglary is always false, so "not brglary" holds and t equals a: 0.4.
  EXPECT_NEAR(model.value().at(0), 0.4, 1e-12);
}

TEST(CompileTest, ProbGradientRefusesBatchesBeforeAnything) {
  for (std::size_t value_size : {std::size_t{2}, std::size_t{0}}) {
    testing::StdoutCapture output;
    // Verbose compiles are used, so the empty output shows the refusal came before any trace.
    Result<SharedQuorl<ProbGradient>> refused = compile_model<ProbGradient>(kAlarm, value_size, true);
    ASSERT_FALSE(refused.ok());
    // This is a value error, unlike the runtime error other semirings give for zero lanes.
    EXPECT_EQ(refused.error().kind, ErrorKind::kValue);
    EXPECT_EQ(refused.error().message,
              "ProbGradient does not support batching (value_size must be 1, got " + std::to_string(value_size) + ")");
    EXPECT_EQ(output.text(), "");
  }
}

TEST(CompileTest, NoLanesAreRefusedAsAnError) {
  // ProbGradient is left out because it refuses every size but 1 with its own message.
  for (SemiringTag tag :
       {SemiringTag::kLogProb, SemiringTag::kMaxProduct, SemiringTag::kFuzzy, SemiringTag::kBoolean}) {
    visit_semiring(tag, [&]<class S>(S) {
      testing::StdoutCapture output;
      Result<SharedQuorl<S>> refused = compile_model<S>(kAlarm, 0, true);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
      EXPECT_EQ(refused.error().message, kPositiveValueSizeMessage);
      EXPECT_EQ(output.text(), "");
    });
  }
}

// Runs `compile`, which must fail, and waits for the thread count to come back to where it was.
// Threads of earlier tests may still be ending meanwhile, so fewer count too.
template <class Compile>
void expect_nothing_left_behind(Compile compile) {
  // A sanitizer starts a helper thread of its own with the process's second thread: have it
  // running before counting.
  std::thread([] {}).join();
  // The count is taken after the helper thread exists, so that thread does not count as left
  // behind.
  const std::size_t before = thread_count();
  compile();
  // At most the earlier count, since threads of earlier tests may finish meanwhile.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << thread_count() << " threads, " << before << " before";
}

TEST(CompileTest, AFailedCompileLeavesNoThreadBehind) {
  // Each starts receiving threads before it fails.
  constexpr const char* kThreads =
      "temp(k) <- source(\"/t\", Number).\n"
      "rain <- source(\"/r\", Probability).\n"
      "hot if temp(k) > 5.\n";
  expect_nothing_left_behind([&] {
    Result<SharedQuorl<LogProb>> refused =
        compile_model<LogProb>(std::string(kThreads) + "hot <- P(1.5) if rain. hot -> target(\"/h\").", 1, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "line 4: probability 1.5 is outside [0, 1]");
  });
  expect_nothing_left_behind([&] {
    Result<SharedQuorl<Fuzzy>> refused =
        compile_model<Fuzzy>(std::string(kThreads) + "f(X) <- P(0.5) if not rain. f(k) -> target(\"/f\").", 1, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("line 4: unsafe variables in the rule")) << refused.error().message;
  });
  expect_nothing_left_behind([&] {
    Result<SharedQuorl<MaxProduct>> refused = compile_model<MaxProduct>(
        std::string(kThreads) + "a if not b. b if not a. t if a and rain. t if b and hot. t -> target(\"/t\").", 1,
        false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Negation that is not stratified")) << refused.error().message;
  });
  expect_nothing_left_behind([&] {
    // 2^61 lanes cannot be allocated; the compile reports an out-of-memory error instead of
    // throwing.
    Result<SharedQuorl<LogProb>> refused = compile_model<LogProb>(kThreads, std::size_t{1} << 61, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kOutOfMemory);
    EXPECT_EQ(refused.error().message, kCompileOutOfMemoryMessage);
  });
  expect_nothing_left_behind([&] {
    Result<SharedQuorl<Boolean>> refused = compile_model<Boolean>(std::string(kThreads) + "\xff.", 1, false);
    // Only that the compile fails is checked here.
    EXPECT_FALSE(refused.ok());
  });
}

TEST(CompileTest, TheWarningsOfTheModelTextOutliveAFailedCompile) {
  const std::string dropped = "line 1: statement not understood, ignored: b <- source(\"b\", Probability).";
  std::vector<std::string> warnings;
  Result<SharedQuorl<LogProb>> refused = compile_model<LogProb>("b <- source(\"b\", Probability).\nt <- P(1.5) if c.",
                                                                1, false, Cancellation(), &warnings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "line 2: probability 1.5 is outside [0, 1]");
  EXPECT_EQ(warnings, std::vector<std::string>{dropped});
  // A refusal of the solving stage, after receiving threads started: the model's own warnings come
  // along.
  warnings.clear();
  refused = compile_model<LogProb>(
      "rain <- source(\"/r\", Probability). b <- source(\"b\", Probability). t(k) <- source(\"/t\", Number).\n"
      "hot if t(k) > 5. a if not b. b if not a. t if a and rain. t if b and hot. t if c. t -> target(\"/t\").",
      1, false, Cancellation(), &warnings);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("Negation that is not stratified")) << refused.error().message;
  // The refusal comes after the model's checks ran, so the undefined c is warned as well.
  EXPECT_EQ(warnings, (std::vector<std::string>{dropped, "line 2: 'c' is never defined, so it is always false"}));
  // A compile that succeeds hands them over as well as holding them.
  warnings.clear();
  Result<SharedQuorl<LogProb>> compiled =
      compile_model<LogProb>("b <- source(\"b\", Probability).", 1, false, Cancellation(), &warnings);
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  // A model without a target compiles, with a warning saying so.
  const std::vector<std::string> all = {dropped, "the model has no target statement, so it computes nothing"};
  EXPECT_EQ(warnings, all);
  // The runtime keeps its own copy of the warnings it handed out.
  EXPECT_EQ((*compiled)->lock()->warnings, all);
}

// Each refusal of the model checks comes before any leaf or thread is made.
TEST(CompileTest, ModelsTheChecksRefuseStartNothing) {
  struct Row {
    const char* name;
    const char* model;
    const char* message;
  };
  const Row rows[] = {
      {"two atoms of one generated name",
       "rain <- source(\"/r\", Probability).\n"
       "temp(a_b) <- source(\"/x\", Number).\n"
       "temp(a,b) <- source(\"/y\", Number).\n"
       "hot <- P(0.5) if temp(a_b) > 5.0 and rain. hot if temp(a,b) > 5.0.\n"
       "hot -> target(\"/hot\").\n",
       "Atoms 'temp(a_b)' (line 4) and 'temp(a,b)' (line 4) both get the generated name 'temp_a_b_gt_5'; rename one "
       "of them"},
      {"a model atom named as a cause",
       "f <- P(0.3).\nf_cause_0 <- P(0.6).\ng if f and f_cause_0.\ng -> target(\"/g\").\n",
       "Atoms 'f' (line 1) and 'f_cause_0' (line 2) both get the generated name 'f_cause_0'; rename one of them"},
      {"two sources on one topic",
       "rain <- source(\"/r\", Probability).\nstale <- source(\"/b\", Probability).\n"
       "burglary <- source(\"/b\", Probability).\nalarm if burglary and rain.\nalarm -> target(\"/a\").\n",
       "Sources 'stale' (line 2) and 'burglary' (line 3) both read the topic '/b'; give each source its own topic"},
      {"an atom declared as a source twice",
       "rain <- source(\"/r1\", Probability).\nrain <- source(\"/r2\", Probability).\n"
       "wet <- P(0.5) if rain.\nwet -> target(\"/wet\").\n",
       "Atom 'rain' is declared as a source twice (lines 1 and 2); declare it once"},
      {"a target with a variable", "rain <- source(\"/r\", Probability).\nf(k) if rain.\nf(X) -> target(\"/t\").",
       "line 3: the target 'f(X)' has a variable; a target is one ground atom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_nothing_left_behind([&] {
      testing::StdoutCapture output;
      // A verbose compile is used, so the empty output proves the refusal came before any trace.
      Result<SharedQuorl<LogProb>> refused = compile_model<LogProb>(row.model, 1, true);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
      EXPECT_EQ(refused.error().message, row.message);
      EXPECT_EQ(output.text(), "");
    });
  }
}

TEST(CompileTest, ARefusedThreadIsHandedBackAsAStop) {
  for (const char* model :
       {"rain <- source(\"/r\", Probability).", "temp(k) <- source(\"/t\", Number). hot if temp(k) > 5.",
        "{sunny, rainy} <- source(\"/w\", Categorical)."}) {
    // start_refused runs the compile with thread starts refused, and the result must be the stop
    // IsThreadRefusal recognises.
    EXPECT_TRUE(testing::IsThreadRefusal(testing::start_refused([&] {
      return compile_model<LogProb>(model, 1, false);
    }))) << model;
  }
}

TEST(CompileTest, ACancelMadeBeforehandStartsNothing) {
  Cancellation cancel;
  cancel.cancel();
  const std::size_t before = thread_count();
  Result<SharedQuorl<LogProb>> cancelled = compile_model<LogProb>(kAlarm, 1, false, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
  // The exact count, not a wait: a compile cancelled beforehand must start no thread at all.
  EXPECT_EQ(thread_count(), before);
}

TEST(CompileTest, ACancelStopsALongCompileAndLeavesNoThreadBehind) {
  // Every source is a free choice: 2^22 stable models, seconds of solving and building. The
  // cancel comes once the trace shows the first stable model, long before the solver is done.
  constexpr std::size_t kSources = 22;
  std::string model = "t <- P(0.5).\nt -> target(\"/t\").\n";
  for (std::size_t i = 0; i < kSources; ++i) {
    const std::string n = std::to_string(i);
    // Each source sN feeds uN, which no rule uses, so all 22 sources stay free choices.
    model += "s" + n + " <- source(\"/s" + n + "\", Probability).\nu" + n + " if s" + n + ".\n";
  }
  expect_nothing_left_behind([&] {
    Cancellation cancel;
    testing::StdoutCapture output;
    // The compile runs on its own thread so this thread can watch the trace and cancel.
    auto compiled = std::async(std::launch::async, [&] { return compile_model<LogProb>(model, 1, true, cancel); });
    // A verbose compile prints each stable model; the first one shows solving has begun.
    ASSERT_TRUE(eventually([&] { return output.so_far().find("Found stable model") != std::string::npos; }));
    cancel.cancel();
    // A 60-second bound keeps a compile that ignores the cancel from hanging the test.
    ASSERT_EQ(compiled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<SharedQuorl<LogProb>> cancelled = compiled.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
  });
}

TEST(CompileTest, ADroppedRuntimeLeavesNoThreadBehind) {
  // The runtime is destroyed at the end of the lambda, and its receiving threads must end with it.
  expect_nothing_left_behind([] { Compiled<LogProb> weather(kWeather); });
}

TEST(CompileTest, CompilesOnTwoThreadsAtOnceGiveIndependentRuntimes) {
  // Each thread compiles its model again and again while the other compiles; the last of each
  // is kept. Both alarm runtimes listen on the same channel names.
  std::optional<Compiled<LogProb>> alarm, other_alarm;
  std::optional<Compiled<Fuzzy>> negation;
  std::thread a([&] {
    // Each emplace destroys the previous runtime while the other thread is compiling.
    for (int k = 0; k < 10; ++k) alarm.emplace(kAlarm);
  });
  std::thread b([&] {
    for (int k = 0; k < 10; ++k) {
      negation.emplace(kNegation);
      other_alarm.emplace(kAlarm);
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(negation->names(), (Strings{"a", "-a", "b", "-b", "c_cause_0", "-c_cause_0"}));
  alarm->send("/s/burglary", Vector{0.3});
  alarm->send("/s/quake", Vector{0.5});
  negation->send("/a", Vector{0.8});
  negation->send("/b", Vector{0.25});
  // other_alarm is fed by hand; the messages sent through alarm must not reach it.
  other_alarm->set("burglary", {1.0});
  ASSERT_TRUE(eventually([&] {
    return std::fabs(alarm->probability("burglary") - 0.3) < 1e-12 &&
           std::fabs(alarm->probability("earthquake") - 0.5) < 1e-12 && negation->probability("a") == 0.8 &&
           negation->probability("-b") == 0.75;
  }));
  EXPECT_NEAR(alarm->value().at(0), 0.343, 1e-12);
  // Burglary 1 with cause 0.9 and earthquake 0 give 0.9.
  EXPECT_NEAR(other_alarm->value().at(0), 0.9, 1e-12);
  EXPECT_EQ(negation->value(), std::vector<double>{0.5});  // min(0.8, 0.75, 0.5)
  // Earthquake stays at 0 even though alarm received /s/quake under the same channel name.
  EXPECT_EQ(other_alarm->probability("earthquake"), 0.0);
}

// verbose_trace compiles `model` verbosely and gives what reached standard output.
std::string verbose_trace(const std::string& model) {
  testing::StdoutCapture output;
  // true asks for the verbose trace; the capture collects it.
  Result<SharedQuorl<LogProb>> compiled = compile_model<LogProb>(model, 1, true);
  std::string text = output.text();
  EXPECT_TRUE(compiled.ok());
  return text;
}

TEST(CompileTraceTest, AVerboseCompilePrintsItsStagesAndTheSolversModels) {
  const std::string model = "a <- source(\"/a\", Probability).\nb if a.\nb -> target(\"/b\").\n";
  // The source becomes the choice "{a}." and the target becomes the constraint ":- not b.". The
  // two signals are a and -a.
  EXPECT_EQ(verbose_trace(model), "Compiling Quorl from program:\n" + model +
                                      "\n"
                                      "Setup 2 signals.\n"
                                      "Compiled Quorl for target b into ASP:\n"
                                      "{a}.\n"
                                      "b :- a.\n"
                                      ":- not b.\n"
                                      "\n"
                                      "Found stable model: [\n"
                                      "    \"a\",\n"
                                      "    \"b\",\n"
                                      "]\n"
                                      "Solved Quorl into a DNF with 1 clauses\n");
}

TEST(CompileTraceTest, AVerboseCompileWithoutTargetStopsAfterTheLeaves) {
  const std::string model = "rain <- source(\"/r\", Probability). wet <- P(0.5) if rain.";
  // With no target, compiling stops after the four leaves: rain's pair and wet's cause pair.
  EXPECT_EQ(verbose_trace(model),
            "Compiling Quorl from program:\n" + model +
                "\nthe model has no target statement, so it computes nothing\nSetup 4 signals.\n");
}

TEST(CompileTraceTest, WarningsFollowTheModelText) {
  const std::string model = "rain <- source(\"/r\", Probability).\nwet <- P(0.5) if rain.\nx";
  EXPECT_EQ(verbose_trace(model), "Compiling Quorl from program:\n" + model +
                                      "\nline 3: text after the last full stop, ignored: x\n"
                                      "the model has no target statement, so it computes nothing\n"
                                      "Setup 4 signals.\n");
}

TEST(CompileTraceTest, ACategoryTheSolverCannotReadIsDroppedBeforeTheProgram) {
  const std::string model = "{big dog, cat} <- source(\"/c\", Categorical).\nx if cat.\nx -> target(\"/x\").\n";
  // The category with a blank is dropped, so no leaves exist and cat is undefined. No stable model
  // satisfies ":- not x.", so there are no clauses.
  EXPECT_EQ(verbose_trace(model), "Compiling Quorl from program:\n" + model +
                                      "\n"
                                      "line 1: statement not understood, ignored: {big dog, cat} <- source(\"/c\", "
                                      "Categorical).\n"
                                      "line 2: 'cat' is never defined, so it is always false\n"
                                      "Setup 0 signals.\n"
                                      "Compiled Quorl for target x into ASP:\n"
                                      "x :- cat.\n"
                                      ":- not x.\n"
                                      "\n"
                                      "Solved Quorl into a DNF with 0 clauses\n");
}

// first_met lists the atoms of the trace's models with the given prefix, true or false, in the
// order first met, model by model and literal by literal.
Strings first_met(const std::string& trace, const std::string& prefix) {
  Strings atoms;
  std::size_t at = 0;
  // Each atom of a printed model is on a line starting with four blanks and a quote, as in the
  // verbose trace.
  while ((at = trace.find("\n    \"", at)) != std::string::npos) {
    // Six characters skip the newline, four blanks and the opening quote.
    at += 6;
    const std::size_t end = trace.find('"', at);
    std::string atom = trace.substr(at, end - at);
    // A leading "-" marks a false literal; it is stripped so each atom counts once, true or false.
    if (atom.starts_with("-")) atom.erase(0, 1);
    if (atom.starts_with(prefix) && std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
    at = end;
  }
  return atoms;
}

// The pairs of groundings, their gradient lanes and their order in their group follow the models
// as the solver lists them, false literals whose guard fails included: here the hall, whose guard
// fails in the first model, comes before the kitchen.
TEST(CompileTraceTest, GroundedCausesComeInTheOrderTheModelsFirstMeetThem) {
  const std::string model =
      "a <- source(\"/a\", Probability). b <- source(\"/b\", Probability). c <- source(\"/c\", Probability).\n"
      "hot(hall) if a. hot(kitchen) if not b.\n"
      "fire(X) <- P(0.7) if hot(X).\n"
      "out if fire(hall). out if fire(kitchen). out if c.\n"
      "out -> target(\"/o\").\n";
  testing::StdoutCapture output;
  Result<SharedQuorl<ProbGradient>> compiled = compile_model<ProbGradient>(model, 1, true);
  const Strings expected = first_met(output.text(), "fire_cause_0(");
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  // The hall's grounding is met first, as the test's opening comment expects.
  ASSERT_EQ(expected, (Strings{"fire_cause_0(hall)", "fire_cause_0(kitchen)"}));
  auto runtime = (*compiled)->lock();
  const Strings names = runtime->channel_manager.leaf_names();
  // Leaves 0 to 5 are the pairs of a, b and c; the fire causes follow from index 6.
  EXPECT_EQ(Strings(names.begin() + 6, names.end()),
            (Strings{expected[0], "-" + expected[0], expected[1], "-" + expected[1]}));
  EXPECT_EQ(runtime->parameter_groups, (ParameterGroups{{"fire#0", expected}}));
  // Leaf k seeds gradient lane k + 1.
  const auto values = semiring_values(runtime->channel_manager);
  // Leaf 6 starts at 0.7 and seeds lane 7, out of 1 + 10 lanes.
  EXPECT_EQ(values.at(6), (std::vector<double>{0.7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(LeafIndexTest, CanonicalNamesMapToTheirFirstLeaf) {
  const HashMap<std::string, std::size_t> by_name{{"f(a, b)", 0}, {"-f(a, b)", 1}, {"g", 2},
                                                  {"f(a,b)", 3},  {"f( a,b )", 4}, {"-f(a,b)", 5}};
  const LeafIndex index = canonical_leaf_index(by_name);
  // Blanks are removed from names, and each canonical name keeps its lowest leaf index: f(a, b)
  // gives 0 over 3 and 4, and -f(a, b) gives 1 over 5.
  EXPECT_EQ(index, (LeafIndex{{"f(a,b)", 0}, {"-f(a,b)", 1}, {"g", 2}}));
}

TEST(AtomFilterTest, AtomsThatCanReachALeaf) {
  const LeafIndex made{{"burglary", 0}, {"-burglary", 1}, {"f(a,b)", 2}, {"alarm", 3}};
  const CauseTemplates templates(testing::parsed_runtime<LogProb>("fire(X) <- P(0.7) if room(X).")->rules);
  const AtomFilter chosen = model_atom_filter(made, templates);
  // Leaf atoms match in any spelling, and fire_cause_0 with one argument matches the template.
  for (const char* atom : {"burglary", "f(a,b)", "f(a, b)", "fire_cause_0(k)", "alarm"})
    EXPECT_TRUE(chosen(atom)) << atom;
  for (const char* atom :
       {"room(k)", "fire(k)", "burglary2", "fire_cause_00(k)", "fire_cause_0", "fire_cause_0(a,b)"}) {
    EXPECT_FALSE(chosen(atom)) << atom;
  }
}

TEST(ClausesTest, EveryModelIsAClauseOfTheLeavesOfItsLiterals) {
  const LeafIndex index{{"burglary", 0},      {"-burglary", 1},      {"earthquake", 2}, {"-earthquake", 3},
                        {"alarm_cause_0", 4}, {"-alarm_cause_0", 5}, {"sunny", 6}};
  // A model lists atom indices with a flag: false picks the atom's leaf, true its "-" twin.
  const SolvedModels solved{{"burglary", "alarm_cause_0", "earthquake", "sunny", "room(kitchen)", "f(a,b)"},
                            {
                                {{0, false}, {1, false}, {2, true}},
                                {{3, false}, {3, true}, {4, false}, {5, true}},  // no twin for sunny; unknown atoms
                                {},
                                {{1, true}, {0, true}},
                            }};
  // burglary gives 0, alarm_cause_0 gives 4, and -earthquake gives 3. The second model keeps only
  // sunny's 6, since -sunny and the last two atoms have no leaf. The empty model is an empty
  // clause.
  EXPECT_EQ(clauses_to_sum_product(solved, index), (SumProduct{{0, 4, 3}, {6}, {}, {5, 1}}));
  EXPECT_EQ(clauses_to_sum_product(SolvedModels{}, index), SumProduct{});
}

TEST(ClausesTest, SlicesOfClausesMakeTheRowsOfOneSumProduct) {
  const SumProduct kinds{{0}, {2, 1}, {}, {1, 0, 2}, {0}};
  // The counts straddle the slice size, so clauses split across several slices must still end up
  // as rows of one node.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, kClauseSlice, kClauseSlice + 1, 2 * kClauseSlice + 5}) {
    SCOPED_TRACE(count);
    Mutex<ReactiveCircuit<LogProb>> circuit(std::size_t{1});
    {
      auto held = circuit.lock();
      testing::CircuitBuilder<LogProb> build(*held);
      for (int leaf = 0; leaf < 3; ++leaf) build.add_leaf(Vector{0.5});
    }
    SumProduct clauses;
    // The clauses cycle through the kinds, including an empty clause.
    for (std::size_t i = 0; i < count; ++i) clauses.push_back(kinds[i % kinds.size()]);
    ASSERT_TRUE(add_clauses(circuit, clauses, "/t").ok());
    auto held = circuit.lock();
    const AlgebraicCircuit* node = held->target_node("/t");
    ASSERT_NE(node, nullptr);
    // Each row, read back as the leaves of its positions, is its clause without repeats.
    SumProduct rows;
    for (AlgebraicCircuit::Row row : node->products()) {
      std::vector<std::uint32_t>& leaves = rows.emplace_back();
      for (std::size_t position : row) leaves.push_back(node->inputs()[position].index);
      std::sort(leaves.begin(), leaves.end());
    }
    for (std::vector<std::uint32_t>& clause : clauses) {
      std::sort(clause.begin(), clause.end());
      // A row holds each leaf once, so the clauses are sorted and deduplicated before comparing.
      clause.erase(std::unique(clause.begin(), clause.end()), clause.end());
    }
    EXPECT_EQ(rows, clauses);
  }
}

TEST(ClausesTest, CancelledBeforehandNothingIsMadeOrAdded) {
  Cancellation cancel;
  cancel.cancel();
  const LeafIndex index{{"a", 0}, {"-a", 1}};
  // A cancelled conversion makes nothing: an empty sum, whatever the models hold.
  EXPECT_EQ(clauses_to_sum_product(SolvedModels{{"a"}, {{{0, false}}, {{0, true}}}}, index, cancel), SumProduct{});
  Mutex<ReactiveCircuit<LogProb>> circuit(std::size_t{1});
  const Status added = add_clauses(circuit, SumProduct{{}}, "/t", cancel);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind, ErrorKind::kCancelled);
  // The cancelled add leaves the circuit without a target node.
  EXPECT_TRUE(circuit.lock()->target_nodes().empty());
}

}  // namespace
}  // namespace quorl
