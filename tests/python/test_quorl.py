"""Quorl: compiling under a chosen semiring, the runtime queries, source gradients and parameter
fitting, and the gradient methods of a compiled ProbGradient circuit. Expected numbers come from
brute force over the stable models or from closed forms, never from the module."""
import itertools
import math
import threading

import numpy as np
import pytest

import quorl
from runtime_support import NO_TARGET, SEMIRING_RULES, world_value

Q = quorl.Quorl

ALARM = ('burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability). '
         'alarm <- P(0.9) if burglary. alarm <- P(0.2) if earthquake. alarm -> target("/alarm").')
ALARM_NAMES = ["burglary", "-burglary", "earthquake", "-earthquake",
               "alarm_cause_0", "-alarm_cause_0", "alarm_cause_1", "-alarm_cause_1"]
FIRE = ('smoke(kitchen) <- source("/smoke", Probability). temp(kitchen) <- source("/temp", Number). '
        'room(kitchen). fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0. '
        'fire(kitchen) -> target("/fire").')
FIRE_NAMES = ["smoke(kitchen)", "-smoke(kitchen)", "temp_kitchen_gt_50", "-temp_kitchen_gt_50",
              "fire_cause_0(kitchen)", "-fire_cause_0(kitchen)"]
ROOMS = ('room(kitchen). room(hall). smoke(kitchen) <- source("/sk", Probability). '
         'smoke(hall) <- source("/sh", Probability). fire(X) <- P(0.7) if room(X) and smoke(X). '
         'fire(kitchen) -> target("/fire").')
SOURCES = ('burglary <- source("/s/burglary", Probability). temp(kitchen) <- source("/temp", Number). '
           '{sunny, rainy} <- source("/weather", Categorical). alarm <- P(0.9) if burglary. '
           'hot <- P(0.5) if temp(kitchen) > 50.0. alarm -> target("/alarm").')

# The alarm model's choice atoms, and its stable models as lists of literal leaf names.
ALARM_ATOMS = ["burglary", "earthquake", "alarm_cause_0", "alarm_cause_1"]


def alarm_models():
    for truth in itertools.product([True, False], repeat=4):
        b, e, c0, c1 = truth
        if (b and c0) or (e and c1):
            yield [atom if holds else "-" + atom for atom, holds in zip(ALARM_ATOMS, truth)]


def alarm_leaves(b, e, c0=0.9, c1=0.2, twins=None):
    leaves = {"burglary": b, "earthquake": e, "alarm_cause_0": c0, "alarm_cause_1": c1}
    leaves.update({"-" + atom: 1.0 - p for atom, p in list(leaves.items())})
    leaves.update(twins or {})
    return leaves


# Sum and product of each semiring over probabilities, and how a leaf's probability is read.
def alarm_value(semiring, leaves):
    add, times, read = SEMIRING_RULES[semiring]
    return add(times(read(leaves[name]) for name in model) for model in alarm_models())


def alarm_partial(leaves, name):
    """The derivative of the circuit's polynomial with respect to one leaf, twins independent."""
    return sum(math.prod(leaves[other] for other in model if other != name)
               for model in alarm_models() if name in model)


def set_alarm_sources(rc, b, e, timestamp=1.0):
    for index, p in enumerate([b, 1.0 - b, e, 1.0 - e]):
        rc.update_leaf(index, [p], timestamp)


def lane0(q):
    return [value[0] for value in q.get_values()]


# --- compile and the choice of semiring ----------------------------------------------------------

ACCEPTED = [(None, "LogProb"), ("LogProb", "LogProb"), ("LOGPROB", "LogProb"), ("Log_Prob", "LogProb"),
            ("MaxProduct", "MaxProduct"), ("max_product", "MaxProduct"), ("MAXPRODUCT", "MaxProduct"),
            ("Fuzzy", "Fuzzy"), ("fUZZY", "Fuzzy"), ("Boolean", "Boolean"), ("BOOLEAN", "Boolean"),
            ("ProbGradient", "ProbGradient"), ("PROB_GRADIENT", "ProbGradient"), ("probgradient", "ProbGradient")]


@pytest.mark.parametrize("name, semiring", ACCEPTED)
def test_every_spelling_of_a_semiring_compiles_under_it(name, semiring):
    q = Q.compile(ALARM, semiring=name)
    rc = q.get_reactive_circuit()
    set_alarm_sources(rc, 0.3, 0.5)
    lanes = rc.full_update()["/alarm"]
    assert lanes[0] == pytest.approx(alarm_value(semiring, alarm_leaves(0.3, 0.5)), abs=1e-12)
    # Only ProbGradient carries a gradient lane per leaf.
    assert len(lanes) == (9 if semiring == "ProbGradient" else 1)


def test_the_semiring_defaults_to_log_prob_when_left_out():
    rc = Q.compile(model=ALARM).get_reactive_circuit()
    set_alarm_sources(rc, 0.3, 0.5)
    assert rc.full_update()["/alarm"] == pytest.approx([0.343], abs=1e-12)


@pytest.mark.parametrize("name, folded", [("log-prob", "log-prob"), ("Fuzzy ", "fuzzy "), ("", ""),
                                          ("ＦＵＺＺＹ", "ＦＵＺＺＹ"), ("FUZZÝ", "fuzzÝ"),
                                          (" LogProb", " logprob"), ("Max-Product", "max-product")])
def test_unknown_semirings_are_refused_with_the_folded_name(name, folded):
    with pytest.raises(RuntimeError) as caught:
        Q.compile(ALARM, semiring=name)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == (f"Unknown semiring '{folded}'. "
                                 "Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient")


@pytest.mark.parametrize("value_size", [2, 0, 7])
def test_prob_gradient_refuses_batching_as_a_bad_argument(value_size):
    with pytest.raises(ValueError) as caught:
        Q.compile(ALARM, value_size, semiring="prob_gradient")
    assert str(caught.value) == f"ProbGradient does not support batching (value_size must be 1, got {value_size})"


@pytest.mark.parametrize("semiring", ["LogProb", "Fuzzy"])
def test_a_value_size_of_zero_is_a_compile_error(semiring):
    with pytest.raises(RuntimeError, match=r"^value_size needs to be positive integer greater than 0!$"):
        Q.compile(ALARM, 0, semiring=semiring)


def test_lanes_follow_value_size_under_the_other_semirings():
    q = Q.compile(FIRE, 3)
    # Comparison leaves hold one lane until their first message.
    assert [len(value) for value in q.get_values()] == [3, 3, 1, 1, 3, 3]


def test_compile_arguments_are_checked():
    with pytest.raises(TypeError, match=r"^Quorl.compile\(\) missing 1 required positional argument: 'model'$"):
        Q.compile()
    with pytest.raises(TypeError, match=r"^Quorl.compile\(\) takes from 1 to 4 positional arguments but 5 were given$"):
        Q.compile(ALARM, 1, False, None, 5)
    with pytest.raises(TypeError, match=r"^argument 'verbose': 'int' object cannot be cast as 'bool'$"):
        Q.compile(ALARM, 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'semiring': 'int' object cannot be cast as 'str'$"):
        Q.compile(ALARM, semiring=4)
    with pytest.raises(OverflowError):
        Q.compile(ALARM, -1)
    assert Q.compile(ALARM, True, np.bool_(False), "fuzzy").get_names() == ALARM_NAMES
    assert Q.compile(model=ALARM, semiring="fuzzy").get_names() == ALARM_NAMES
    assert Q.compile(ALARM, semiring=None).get_names() == ALARM_NAMES
    assert Q.compile(ALARM).compile(FIRE).get_names() == FIRE_NAMES  # static, callable on an instance


def test_the_verbose_trace_goes_to_the_standard_output_descriptor(capfd):
    model = 'a <- source("/a", Probability). b <- P(0.5) if a.'
    with pytest.warns(UserWarning, match=f"^{NO_TARGET}$"):
        Q.compile(model, verbose=False)
    assert capfd.readouterr().out == ""
    with pytest.warns(UserWarning, match=f"^{NO_TARGET}$"):
        Q.compile(model, verbose=True)
    assert capfd.readouterr().out == f"Compiling Quorl from program:\n{model}\n{NO_TARGET}\nSetup 4 signals.\n"


def test_compile_docstring_and_signature():
    import inspect
    assert str(inspect.signature(Q.compile)) == "(model, value_size=1, verbose=False, semiring=None)"
    assert Q.compile.__doc__ == (
        "Compiles a Quorl model string into a runtime instance.\n\n"
        "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
        '`"LogProb"` (default), `"MaxProduct"`, `"Fuzzy"`, `"Boolean"`, `"ProbGradient"`.')


def test_compilations_in_threads_make_independent_runtimes():
    results, errors = {}, []

    def run(name, model):
        try:
            results[name] = Q.compile(model).get_names()
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=run, args=(name, model))
               for name, model in [("alarm", ALARM), ("fire", FIRE)] * 4]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60.0)
    assert not errors
    assert results == {"alarm": ALARM_NAMES, "fire": FIRE_NAMES}


# --- models whose choices the solver reads with care ------------------------------------------

def feed(q, rc, name, p):
    names = q.get_names()
    rc.update_leaf(names.index(name), [p], 1.0)
    rc.update_leaf(names.index("-" + name), [1.0 - p], 1.0)


# alarm_cause_0 of the ground rule has the name, not the arity, of the guarded alarm_cause_0(R).
SAME_NAME = ('a <- source("/a", Probability). room(k). alarm <- P(0.5) if a. alarm(R) <- P(0.7) if room(R). '
             'out if alarm. out if alarm(k). out -> target("/o").')


@pytest.mark.parametrize("semiring, by_hand", [("LogProb", 0.85), ("ProbGradient", 0.85), ("MaxProduct", 0.35),
                                               ("Fuzzy", 0.5), ("Boolean", 1.0)])
def test_a_cause_without_arguments_is_no_instance_of_a_guarded_template(semiring, by_hand):
    q = Q.compile(SAME_NAME, semiring=semiring)
    # One pair per cause: the ground rule's, then the one grounding of the template.
    assert q.get_names() == ["a", "-a", "alarm_cause_0", "-alarm_cause_0", "alarm_cause_0(k)", "-alarm_cause_0(k)"]
    rc = q.get_reactive_circuit()
    feed(q, rc, "a", 1.0)
    expected = world_value(semiring, {"a": 1.0, "c0": 0.5, "c1": 0.7}, lambda a, c0, c1: (a and c0) or c1)
    assert expected == pytest.approx(by_hand, abs=1e-12)
    assert rc.full_update()["/o"][0] == pytest.approx(expected, abs=1e-12)


def test_a_grounding_whose_guard_never_holds_gets_its_pair():
    q = Q.compile('room(kitchen). room(hall). a <- source("/a", Probability). hot(kitchen) if room(kitchen). '
                  'hot(hall) if a and not fire(kitchen). fire(X) <- P(0.7) if hot(X). '
                  'fire(kitchen) -> target("/fire").')
    assert q.get_names() == ["a", "-a", "fire_cause_0(kitchen)", "-fire_cause_0(kitchen)",
                             "fire_cause_0(hall)", "-fire_cause_0(hall)"]
    assert q.get_parameter_groups() == {"fire#0": ["fire_cause_0(kitchen)", "fire_cause_0(hall)"]}
    rc = q.get_reactive_circuit()
    feed(q, rc, "a", 1.0)
    assert rc.full_update()["/fire"] == pytest.approx([0.7], abs=1e-12)


CYCLE = ('s <- source("/s", Probability). a if not b. b if not a. t if a and s. t if b and s. '
         't -> target("/t").')


@pytest.mark.parametrize("semiring", list(SEMIRING_RULES))
def test_negation_that_is_not_stratified_is_refused(semiring):
    with pytest.raises(RuntimeError) as caught:
        Q.compile(CYCLE, semiring=semiring)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == ("Negation that is not stratified: a loop through 'not' joins the atoms a, b, so an "
                                 "assignment of the sources, categories and rule causes may have no stable model or "
                                 "several")


@pytest.mark.parametrize("semiring", list(SEMIRING_RULES))
def test_negation_of_a_derived_atom_keeps_one_model_per_world(semiring):
    q = Q.compile('s <- source("/s", Probability). c <- P(0.4). b if c. a if not b. t if a and s. '
                  't if b and s. t -> target("/t").', semiring=semiring)
    rc = q.get_reactive_circuit()
    feed(q, rc, "s", 0.7)
    expected = world_value(semiring, {"s": 0.7, "c": 0.4}, lambda s, c: s)
    assert rc.full_update()["/t"][0] == pytest.approx(expected, abs=1e-12)


def test_unsafe_variables_are_refused_in_the_rule_as_written():
    # A PanicException "Failed to ground the ASP with Clingo." before.
    with pytest.raises(RuntimeError) as caught:
        Q.compile('r(k). fire(X) <- P(0.7) if not r(X). fire(k) -> target("/f").')
    assert type(caught.value) is RuntimeError
    assert caught.value.args == ('line 1: unsafe variables in the rule "fire(X) <- P(0.7) if not r(X).": X',)


def test_a_category_the_solver_cannot_read_never_reaches_the_program(capfd):
    model = '{big dog, cat} <- source("/c", Categorical). x if cat. x -> target("/x").'
    dropped = 'line 1: statement not understood, ignored: {big dog, cat} <- source("/c", Categorical).'
    with pytest.warns(UserWarning) as caught:
        Q.compile(model, verbose=True)
    undefined = "line 1: 'cat' is never defined, so it is always false"
    assert [str(warning.message) for warning in caught] == [dropped, undefined]
    assert capfd.readouterr().out == (f"Compiling Quorl from program:\n{model}\n{dropped}\n{undefined}\n"
                                      "Setup 0 signals.\n"
                                      "Compiled Quorl for target x into ASP:\nx :- cat.\n:- not x.\n\n"
                                      "Solved Quorl into a DNF with 0 clauses\n")


# --- runtime queries -------------------------------------------------------------------------

@pytest.mark.parametrize("model, names, groups", [
    (ALARM, ALARM_NAMES, {"alarm#0": ["alarm_cause_0"], "alarm#1": ["alarm_cause_1"]}),
    (FIRE, FIRE_NAMES, {"fire#0": ["fire_cause_0(kitchen)"]}),
    ("", [], {}),
    ('a <- source("/a", Probability). b if a. b -> target("/b").', ["a", "-a"], {}),
])
def test_names_groups_and_frequencies(model, names, groups):
    if model:
        q = Q.compile(model)
    else:
        with pytest.warns(UserWarning, match=f"^{NO_TARGET}$"):
            q = Q.compile(model)
    assert q.get_names() == names
    assert q.get_parameter_groups() == groups
    assert q.get_frequencies() == [0.0] * len(names)
    assert len(q.get_values()) == len(names)


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy"])
def test_values_come_back_as_probabilities(semiring):
    values = Q.compile(ALARM, semiring=semiring).get_values()
    assert values == [pytest.approx([p], abs=1e-15) for p in [0.0, 1.0, 0.0, 1.0, 0.9, 0.1, 0.2, 0.8]]


def test_prob_gradient_values_carry_a_seed_lane_per_leaf():
    values = Q.compile(ALARM, semiring="ProbGradient").get_values()
    probabilities = [0.0, 1.0, 0.0, 1.0, 0.9, 0.1, 0.2, 0.8]
    expected = [[p] + [1.0 if lane == k else 0.0 for lane in range(8)] for k, p in enumerate(probabilities)]
    assert values == [pytest.approx(row, abs=1e-15) for row in expected]


def test_reactive_circuits_share_the_runtime_circuit_and_outlive_it():
    q = Q.compile(ALARM)
    first, second = q.get_reactive_circuit(), q.get_reactive_circuit()
    assert first is not second and type(first) is quorl.ReactiveCircuit
    set_alarm_sources(first, 0.3, 0.5)
    assert lane0(q)[:4] == pytest.approx([0.3, 0.7, 0.5, 0.5], abs=1e-12)
    del q
    assert second.update()["/alarm"] == pytest.approx([0.343], abs=1e-12)
    assert first.update() == {}


def test_a_reactive_circuit_keeps_the_runtime_semiring():
    rc = Q.compile(ALARM, semiring="ProbGradient").get_reactive_circuit()
    assert set(rc.full_gradient_update()) == {"/alarm"}
    with pytest.raises(RuntimeError, match="^gradient_update requires the ProbGradient semiring$"):
        Q.compile(ALARM, semiring="MaxProduct").get_reactive_circuit().gradient_update()


def test_query_signatures():
    for name in ["get_reactive_circuit", "get_names", "get_frequencies", "get_values", "get_parameter_groups"]:
        method = getattr(Q, name)
        assert method.__doc__ and method.__text_signature__ == "($self)"


# --- gradients of a compiled ProbGradient circuit ------------------------------------------------

def compiled_alarm(b=0.3, e=0.5):
    q = Q.compile(ALARM, semiring="ProbGradient")
    rc = q.get_reactive_circuit()
    set_alarm_sources(rc, b, e)
    return q, rc


def assert_alarm_gradients(result, leaves):
    assert set(result) == {"/alarm"}
    alarm = result["/alarm"]
    assert list(alarm) == ["probability", "gradients"]
    assert alarm["probability"] == pytest.approx(alarm_value("LogProb", leaves), abs=1e-12)
    assert list(alarm["gradients"]) == ALARM_NAMES
    for name in ALARM_NAMES:
        assert alarm["gradients"][name] == pytest.approx(alarm_partial(leaves, name), abs=1e-12), name


def test_gradient_updates_match_the_exact_partial_derivatives():
    q, rc = compiled_alarm(0.3, 0.5)
    result = rc.gradient_update()
    assert_alarm_gradients(result, alarm_leaves(0.3, 0.5))
    # The closed form P = 1 - (1 - 0.9 b)(1 - 0.2 e), and dP/db through b and its twin.
    gradients = result["/alarm"]["gradients"]
    assert result["/alarm"]["probability"] == pytest.approx(1 - (1 - 0.9 * 0.3) * (1 - 0.2 * 0.5), abs=1e-12)
    assert gradients["burglary"] - gradients["-burglary"] == pytest.approx(0.9 * (1 - 0.2 * 0.5), abs=1e-12)
    assert gradients["earthquake"] - gradients["-earthquake"] == pytest.approx(0.2 * (1 - 0.9 * 0.3), abs=1e-12)
    assert rc.gradient_update() == {}  # nothing marked since
    assert_alarm_gradients(rc.full_gradient_update(), alarm_leaves(0.3, 0.5))


def test_fit_moves_each_named_leaf_by_its_own_gradient():
    q, rc = compiled_alarm(0.3, 0.5)
    gradients = rc.gradient_update()["/alarm"]["gradients"]
    rc.fit(gradients, 0.1, 1.0, ["alarm_cause_0", "-alarm_cause_1"], 2.0)
    leaves = alarm_leaves(0.3, 0.5)
    # fit does not keep twins complementary: each of the two moves alone.
    stepped = {"alarm_cause_0": 0.9 - 0.1 * alarm_partial(leaves, "alarm_cause_0"),
               "-alarm_cause_1": 0.8 - 0.1 * alarm_partial(leaves, "-alarm_cause_1")}
    leaves.update(stepped)
    assert lane0(q) == pytest.approx([leaves[name] for name in ALARM_NAMES], abs=1e-12)
    assert_alarm_gradients(rc.gradient_update(), leaves)


def test_fit_over_every_leaf_clamps_and_keeps_nan():
    q, rc = compiled_alarm(0.3, 0.5)
    rc.fit({"burglary": -10.0, "earthquake": 10.0, "alarm_cause_0": math.nan}, 0.5, 1.0, None, 2.0)
    values = lane0(q)
    assert values[0] == 1.0 and values[2] == 0.0 and math.isnan(values[4])
    assert values[1] == pytest.approx(0.7) and values[3] == pytest.approx(0.5)


# --- source gradients ----------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["source_gradients", "source_gradients_for"])
@pytest.mark.parametrize("name, keys", [
    ("burglary", ["burglary"]), ("/s/burglary", ["burglary"]),
    ("temp(kitchen)", ["temp_kitchen_gt_50"]), ("/temp", ["temp_kitchen_gt_50"]),
    ("/weather", ["sunny", "rainy"]),
])
def test_source_gradients_by_atom_and_by_topic(method, name, keys):
    q = Q.compile(SOURCES, semiring="ProbGradient")
    names = q.get_names()
    gradients = {leaf: float(i) + 0.5 for i, leaf in enumerate(names)}
    gradients["unrelated"] = 7.0
    # Each leaf's partial less its twin's: the derivative by the probability the two share.
    assert getattr(q, method)(gradients, name) == {key: gradients[key] - gradients.get("-" + key, 0.0)
                                                   for key in keys}
    # Leaves without a gradient are left out.
    assert getattr(q, method)({}, name) == {}


def test_source_gradients_of_a_gradient_update():
    q, rc = compiled_alarm(0.3, 0.5)
    gradients = rc.gradient_update()["/alarm"]["gradients"]
    # dP/de of P = 1 - (1 - 0.9 b)(1 - 0.2 e)
    expected = {"earthquake": pytest.approx(0.2 * (1 - 0.9 * 0.3), abs=1e-12)}
    assert q.source_gradients(gradients, "/s/quake") == expected
    assert q.source_gradients_for(gradients, "earthquake") == expected


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean"])
def test_gradient_methods_of_quorl_need_prob_gradient(semiring):
    q = Q.compile(ALARM, semiring=semiring)
    before = q.get_values()
    for call, message in [(lambda: q.source_gradients({"burglary": 1.0}, "burglary"), "source_gradients"),
                          (lambda: q.source_gradients_for({}, "burglary"), "source_gradients"),
                          (lambda: q.fit_parameters({"alarm_cause_0": 1.0}, 0.1, 1.0, None, 1.0),
                           "fit_parameters")]:
        with pytest.raises(RuntimeError, match=f"^{message} requires the ProbGradient semiring$"):
            call()
    assert q.get_values() == before


@pytest.mark.parametrize("call, message", [
    (lambda q: q.fit_parameters({}, 0.1, 1.0, "alarm#0", 1.0), "^argument 'parameters': "),
    (lambda q: q.fit_parameters({}, 0.1, 1.0, None, None), "^argument 'timestamp': "),
    (lambda q: q.fit_parameters({1: 0.5}, 0.1, 1.0, None, 1.0),
     "^argument 'gradients': 'int' object cannot be cast as 'str'$"),
    (lambda q: q.source_gradients([], "/a"), "^argument 'gradients': 'list' object cannot be cast as 'dict'$"),
    (lambda q: q.source_gradients_for({}, None), "^argument 'atom_name': 'NoneType' object cannot be cast as 'str'$"),
    (lambda q: q.fit_parameters({}, 0.1, 1.0, None), "missing 1 required positional argument: 'timestamp'$"),
])
def test_gradient_method_arguments_are_checked(call, message):
    with pytest.raises(TypeError, match=message):
        call(Q.compile(ALARM, semiring="ProbGradient"))


def test_gradient_method_docstrings():
    assert Q.source_gradients.__text_signature__ == "($self, gradients, channel)"
    assert Q.source_gradients_for.__text_signature__ == "($self, gradients, atom_name)"
    assert Q.fit_parameters.__text_signature__ == "($self, gradients, lr, loss, parameters, timestamp)"
    tail = ("\n\n`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
            "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
            "Raises `RuntimeError` if the semiring is not `ProbGradient`.")
    assert Q.source_gradients.__doc__ == "Returns the gradients for a single source looked up by **channel name**." + tail
    assert Q.source_gradients_for.__doc__ == "Returns the gradients for a single source looked up by **atom name**." + tail
    assert Q.fit_parameters.__doc__ == (
        "Applies one gradient-descent step to `P(...)` clause parameters.\n\n"
        "Aggregates gradients across all groundings of each parameter group,\n"
        "then applies a single shared update so all groundings stay in sync.\n"
        "Source atoms and comparison atoms are never modified.\n\n"
        "Raises `RuntimeError` if the semiring is not `ProbGradient`.")


# --- fit_parameters ----------------------------------------------------------------------------

# Steps on the alarm model (alarm_cause_0 at 0.9, alarm_cause_1 at 0.2): lane 0 of the four
# cause leaves afterwards. Sources and their twins never move.
FIT_STEPS = [
    ({"alarm_cause_0": 2.0}, 0.1, 1.0, None, [0.7, 0.3, 0.2, 0.8]),
    ({"alarm_cause_0": 1.0, "alarm_cause_1": -1.0}, 0.1, 2.0, None, [0.7, 0.3, 0.4, 0.6]),
    ({"alarm_cause_0": -5.0, "alarm_cause_1": 5.0}, 0.1, 1.0, None, [1.0, 0.0, 0.0, 1.0]),
    ({"alarm_cause_0": 2.0, "alarm_cause_1": 1.0}, 0.1, 1.0, [], [0.9, 0.1, 0.2, 0.8]),
    ({"alarm_cause_0": 2.0, "alarm_cause_1": 1.0}, 0.1, 1.0, ["alarm#1"], [0.9, 0.1, 0.1, 0.9]),
    ({"alarm_cause_0": 2.0, "alarm_cause_1": 1.0}, 0.1, 1.0, ("alarm#1", "alarm#0"), [0.7, 0.3, 0.1, 0.9]),
    # a twin's gradient counts against its cause (G = -2); sources and other names move nothing
    ({"-alarm_cause_0": 2.0, "burglary": 1.0, "x": 1.0}, 0.1, 1.0, None, [1.0, 0.0, 0.2, 0.8]),
    ({"alarm_cause_0": 0.5, "-alarm_cause_0": 0.5, "-alarm_cause_1": 0.5}, 0.1, 1.0, None, [0.9, 0.1, 0.25, 0.75]),
    # a step within the tolerance of observations is written all the same
    ({"alarm_cause_0": 0.005}, 0.1, 1.0, None, [0.8995, 0.1005, 0.2, 0.8]),
    ({"alarm_cause_1": math.nan}, 0.1, 1.0, None, [0.9, 0.1, math.nan, math.nan]),
]


@pytest.mark.parametrize("gradients, lr, loss, parameters, causes", FIT_STEPS)
def test_fit_parameters_steps(gradients, lr, loss, parameters, causes):
    q = Q.compile(ALARM, semiring="ProbGradient")
    q.fit_parameters(gradients, lr, loss, parameters, 5.0)
    values = q.get_values()
    assert [value[0] for value in values[:4]] == [0.0, 1.0, 0.0, 1.0]
    assert [value[0] for value in values[4:]] == pytest.approx(causes, abs=1e-12, nan_ok=True)
    # A set leaf keeps its seed lane.
    assert [value[1 + k] for k, value in enumerate(values)] == [1.0] * 8


def test_fit_parameters_takes_one_step_for_all_groundings():
    q = Q.compile(ROOMS, semiring="ProbGradient")
    causes = ["fire_cause_0(kitchen)", "fire_cause_0(hall)"]
    assert q.get_parameter_groups() == {"fire#0": causes}
    names = q.get_names()
    index = {name: names.index(name) for name in causes + ["-" + name for name in causes]}
    rc = q.get_reactive_circuit()
    rc.update_leaf(index["fire_cause_0(hall)"], [0.4], 1.0)  # a drifted grounding
    q.fit_parameters({causes[0]: 0.5, causes[1]: 0.25}, 0.1, 1.0, None, 2.0)
    values = lane0(q)
    for name in causes:
        assert values[index[name]] == pytest.approx(0.7 - 0.1 * 0.75, abs=1e-12)
        assert values[index["-" + name]] == pytest.approx(1 - (0.7 - 0.1 * 0.75), abs=1e-12)


def test_fit_parameters_decides_a_leaf_and_its_twin_together():
    q = Q.compile(ALARM, semiring="ProbGradient")
    rc = q.get_reactive_circuit()
    q.fit_parameters({"alarm_cause_0": 2.0}, 0.1, 1.0, None, 1.0)  # 0.7 and 0.3
    rc.update_leaf(5, [0.5], 2.0)  # the twin drifts
    frequencies = q.get_frequencies()
    # A zero step: the leaf itself needs no change, its twin does; both take their values.
    q.fit_parameters({}, 0.1, 1.0, None, 3.0)
    assert lane0(q)[4:6] == pytest.approx([0.7, 0.3], abs=1e-12)
    after = q.get_frequencies()
    assert after[4] != frequencies[4] and after[5] != frequencies[5]
    assert after[:4] == frequencies[:4] and after[6:] == frequencies[6:]


def test_fit_parameters_writes_a_leaf_and_its_twin_in_one_lock_hold():
    # With burglary and earthquake certain, P = c0 + 0.2 (1 - c0) while c0 and its twin agree:
    # 0.76 at c0 = 0.7, 0.92 at 0.9. A circuit update (circuit lock only) between the writes of
    # the leaf and of its twin would see 0.72 or 0.96.
    q, rc = compiled_alarm(1.0, 1.0)
    done = threading.Event()
    errors = []

    def fit():
        try:
            for i in range(20000):
                q.fit_parameters({"alarm_cause_0": 2.0 if i % 2 == 0 else -2.0}, 0.1, 1.0, ["alarm#0"], float(i))
        except BaseException as error:  # noqa: BLE001
            errors.append(error)
        finally:
            done.set()

    thread = threading.Thread(target=fit)
    thread.start()
    seen = set()
    while not done.is_set() or not seen:
        seen.add(round(rc.full_update()["/alarm"][0], 9))
    thread.join(60.0)
    assert not errors
    assert seen <= {0.76, 0.92}


def test_fit_then_update_reaches_the_target():
    q, rc = compiled_alarm(0.3, 0.5)
    rc.gradient_update()
    q.fit_parameters({"alarm_cause_0": 2.0}, 0.1, 1.0, np.array(["alarm#0"]), 2.0)
    assert_alarm_gradients(rc.gradient_update(), alarm_leaves(0.3, 0.5, c0=0.7))
