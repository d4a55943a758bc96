"""Source gradients and fitting steps are derivatives by the probability a leaf and its negated
twin share. Expected values are closed forms worked out by hand, each also checked against a
central finite difference of the target's probability, taken by compiling the model again (or
writing the source again) under LogProb: independent of the gradient lanes."""
import math
import random

import pytest

import quorl

Q = quorl.Quorl

SICK = 'v <- source("/v", Probability). sick <- P({s}) if not v. sick -> target("/t").'
ALARM = ('burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability). '
         'alarm <- P({a0}) if burglary. alarm <- P({a1}) if earthquake. alarm -> target("/alarm").')
VACCINE = ('vaccinated <- source("/vaccinated", Probability). exposed <- source("/exposed", Probability). '
           'sick <- P(0.6) if exposed and not vaccinated. sick <- P(0.05) if exposed and vaccinated. '
           'sick <- P(0.1) if not exposed. sick -> target("/sick").')
# A cause that the target needs to fail: the derivative by its probability lives in the twin.
BLOCKED = ('x <- source("/x", Probability). y <- source("/y", Probability). a <- P({a}) if x. '
           't if not a and y. t -> target("/t").')
# One parameter shared by two groundings, both of which reach the target.
ROOMS = ('room(kitchen). room(hall). smoke(kitchen) <- source("/sk", Probability). '
         'smoke(hall) <- source("/sh", Probability). fire(X) <- P({f}) if room(X) and smoke(X). '
         'alarm if fire(kitchen). alarm if fire(hall). alarm -> target("/alarm").')
COMPARISONS = ('temp <- source("/temp", Number). smoke <- source("/smoke", Probability). '
               'alarm <- P(0.8) if temp > 50.0 and smoke. alarm <- P(0.3) if temp < 10.0. '
               'alarm -> target("/alarm").')
WEATHER = ('{{sunny, rainy}} <- source("/w", Categorical). wet <- P(0.9) if rainy. wet <- P(0.1) if sunny. '
           'wet -> target("/wet").')
T_MODEL = 'x <- source("/x", Probability). t <- P({t}) if x. t -> target("/t").'

H = 1e-3


def write_leaves(q, rc, leaves, timestamp=1.0):
    """Writes each leaf's probability and its twin's complement, where the twin exists."""
    names = q.get_names()
    for name, p in leaves.items():
        rc.update_leaf(names.index(name), [p], timestamp)
        if "-" + name in names:
            rc.update_leaf(names.index("-" + name), [1.0 - p], timestamp)


def probability(template, params, leaves):
    """The target's probability under LogProb, from a fresh compile."""
    q = Q.compile(template.format(**params))
    rc = q.get_reactive_circuit()
    write_leaves(q, rc, leaves)
    (value,) = rc.full_update().values()
    return value[0]


def by_parameter(template, params, leaves, name):
    up, down = dict(params, **{name: params[name] + H}), dict(params, **{name: params[name] - H})
    return (probability(template, up, leaves) - probability(template, down, leaves)) / (2 * H)


def by_leaf(template, params, leaves, name):
    up, down = dict(leaves, **{name: leaves[name] + H}), dict(leaves, **{name: leaves[name] - H})
    return (probability(template, params, up) - probability(template, params, down)) / (2 * H)


def gradients(template, params, leaves):
    q = Q.compile(template.format(**params), semiring="ProbGradient")
    rc = q.get_reactive_circuit()
    write_leaves(q, rc, leaves)
    (result,) = rc.full_gradient_update().values()
    return q, rc, result["gradients"]


# --- source gradients --------------------------------------------------------------------------

# (model, its parameters, leaf probabilities, source name, {leaf: closed-form derivative})
SOURCE_CASES = [
    # P = 0.3 (1 - v): the leaf v appears in no clause, its twin in all.
    ("sick", SICK, {"s": 0.3}, {"v": 0.5}, "v", {"v": -0.3}),
    ("sick by topic", SICK, {"s": 0.3}, {"v": 0.5}, "/v", {"v": -0.3}),
    # P = 1 - (1 - 0.9 b)(1 - 0.2 e)
    ("alarm burglary", ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5}, "burglary",
     {"burglary": 0.9 * (1 - 0.2 * 0.5)}),
    ("alarm quake", ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5}, "/s/quake",
     {"earthquake": 0.2 * (1 - 0.9 * 0.3)}),
    # P = e ((1 - v) 0.6 + v 0.05) + (1 - e) 0.1
    ("vaccinated", VACCINE, {}, {"vaccinated": 0.7, "exposed": 0.5}, "vaccinated", {"vaccinated": 0.5 * (0.05 - 0.6)}),
    ("exposed", VACCINE, {}, {"vaccinated": 0.7, "exposed": 0.5}, "/exposed",
     {"exposed": 0.3 * 0.6 + 0.7 * 0.05 - 0.1}),
    # P = 1 - (1 - 0.8 q s)(1 - 0.3 r), q and r the probabilities of the two comparisons
    ("comparisons", COMPARISONS, {}, {"temp_gt_50": 0.4, "temp_lt_10": 0.2, "smoke": 0.5}, "temp",
     {"temp_gt_50": 0.8 * 0.5 * (1 - 0.3 * 0.2), "temp_lt_10": 0.3 * (1 - 0.8 * 0.4 * 0.5)}),
    # Categories have no twin: P = 0.9 rainy + 0.1 sunny
    ("categories", WEATHER, {}, {"sunny": 0.25, "rainy": 0.75}, "/w", {"sunny": 0.1, "rainy": 0.9}),
]


@pytest.mark.parametrize("method", ["source_gradients", "source_gradients_for"])
@pytest.mark.parametrize("label, template, params, leaves, name, expected", SOURCE_CASES,
                         ids=[case[0] for case in SOURCE_CASES])
def test_source_gradients_are_derivatives_by_the_source(method, label, template, params, leaves, name, expected):
    q, _, partials = gradients(template, params, leaves)
    got = getattr(q, method)(partials, name)
    assert got == {leaf: pytest.approx(value, abs=1e-12) for leaf, value in expected.items()}
    for leaf, value in expected.items():
        assert by_leaf(template, params, leaves, leaf) == pytest.approx(value, abs=1e-9), leaf


def test_the_twin_term_counts_only_where_the_gradients_hold_it():
    q, _, partials = gradients(SICK, {"s": 0.3}, {"v": 0.5})
    assert partials["v"] == 0.0 and partials["-v"] == pytest.approx(0.3, abs=1e-12)
    assert q.source_gradients_for({"v": 0.25}, "v") == {"v": 0.25}
    # Without the leaf's own gradient the source has no entry, as before.
    assert q.source_gradients_for({"-v": 0.25}, "v") == {}


# --- fit_parameters ----------------------------------------------------------------------------

# (model, its parameters, leaf probabilities, group key, the group's first cause, parameter name,
#  closed-form derivative of the target by the group's probability)
PARAMETER_CASES = [
    ("alarm#0", ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5}, "alarm#0", "alarm_cause_0",
     "a0", 0.3 * (1 - 0.2 * 0.5)),
    # The issue's step: e (1 - 0.9 b) = 0.365, not the 0.635 of the cause leaf alone.
    ("alarm#1", ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5}, "alarm#1", "alarm_cause_1",
     "a1", 0.365),
    ("sick", SICK, {"s": 0.3}, {"v": 0.25}, "sick#0", "sick_cause_0", "s", 0.75),
    # P = y (1 - a x)
    ("blocked", BLOCKED, {"a": 0.6}, {"x": 0.5, "y": 0.8}, "a#0", "a_cause_0", "a", -0.5 * 0.8),
    # P = 1 - (1 - f k)(1 - f h): both groundings step together
    ("groundings", ROOMS, {"f": 0.7}, {"smoke(kitchen)": 0.4, "smoke(hall)": 0.6}, "fire#0",
     "fire_cause_0(kitchen)", "f", 0.4 * (1 - 0.7 * 0.6) + 0.6 * (1 - 0.7 * 0.4)),
]


@pytest.mark.parametrize("label, template, params, leaves, key, cause, parameter, derivative", PARAMETER_CASES,
                         ids=[case[0] for case in PARAMETER_CASES])
def test_fit_parameters_steps_by_the_derivative_of_the_shared_probability(label, template, params, leaves, key,
                                                                          cause, parameter, derivative):
    assert by_parameter(template, params, leaves, parameter) == pytest.approx(derivative, abs=1e-9)
    q, rc, partials = gradients(template, params, leaves)
    groups = q.get_parameter_groups()
    assert groups[key][0] == cause
    lr, loss = 0.1, 0.5
    q.fit_parameters(partials, lr, loss, [key], 2.0)
    stepped = params[parameter] - lr * loss * derivative
    names, values = q.get_names(), q.get_values()
    for name in groups[key]:
        assert values[names.index(name)][0] == pytest.approx(stepped, abs=1e-12), name
        assert values[names.index("-" + name)][0] == pytest.approx(1.0 - stepped, abs=1e-12), name
    # The next gradient update sees the stepped parameter.
    (after,) = rc.gradient_update().values()
    assert after["probability"] == pytest.approx(probability(template, dict(params, **{parameter: stepped}), leaves),
                                                 abs=1e-12)


def test_a_zero_net_derivative_leaves_the_parameter_alone():
    q = Q.compile(T_MODEL.format(t=0.5), semiring="ProbGradient")
    rc = q.get_reactive_circuit()
    rc.full_update()
    frequencies = q.get_frequencies()
    q.fit_parameters({"t_cause_0": 0.8, "-t_cause_0": 0.8}, 0.1, 1.0, None, 1.0)
    names, values = q.get_names(), q.get_values()
    assert values[names.index("t_cause_0")][0] == 0.5
    assert values[names.index("-t_cause_0")][0] == 0.5
    # Nothing changed: no leaf timed, no target to re-evaluate.
    assert q.get_frequencies() == frequencies
    assert rc.update() == {}


def test_small_steps_add_up():
    # alarm#1 alone, at b = 0.3 and e = 0.5: P is linear in it with slope 0.365, so 100 ascent
    # steps of lr 0.0005 (each 0.0001825, far below the observations' tolerance) move it by
    # 100 * 0.0005 * 0.365.
    q, rc, _ = gradients(ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5})
    index = q.get_names().index("alarm_cause_1")
    for step in range(100):
        (result,) = rc.full_gradient_update().values()
        q.fit_parameters(result["gradients"], 0.0005, -1.0, ["alarm#1"], 2.0 + step)
    assert q.get_values()[index][0] == pytest.approx(0.2 + 100 * 0.0005 * 0.365, abs=1e-12)
    assert q.get_values()[index + 1][0] == pytest.approx(0.8 - 100 * 0.0005 * 0.365, abs=1e-12)


def test_small_fit_steps_add_up():
    # fit moves each leaf by its own gradient; dP/d(alarm_cause_1) = 0.635 holds still while only
    # that leaf moves.
    q, rc, _ = gradients(ALARM, {"a0": 0.9, "a1": 0.2}, {"burglary": 0.3, "earthquake": 0.5})
    index = q.get_names().index("alarm_cause_1")
    for step in range(100):
        (result,) = rc.full_gradient_update().values()
        rc.fit(result["gradients"], 0.0005, -1.0, ["alarm_cause_1"], 2.0 + step)
    assert q.get_values()[index][0] == pytest.approx(0.2 + 100 * 0.0005 * 0.635, abs=1e-12)


def alarm_reference(samples, theta, lr):
    """Per-sample gradient descent on the negative log-likelihood of the alarm model, with the
    closed-form derivatives of P = 1 - (1 - t0 b)(1 - t1 e)."""
    t0, t1 = theta
    for b, e, y in samples:
        p = 1 - (1 - t0 * b) * (1 - t1 * e)
        loss = (p - y) / (p * (1 - p))  # dL/dP of L = -(y ln P + (1 - y) ln(1 - P))
        d0, d1 = b * (1 - t1 * e), e * (1 - t0 * b)
        t0, t1 = (min(1.0, max(0.0, t0 - lr * loss * d0)), min(1.0, max(0.0, t1 - lr * loss * d1)))
    return t0, t1


def test_per_sample_descent_follows_the_plain_reference():
    rng = random.Random(28)
    truth = (0.6, 0.85)
    samples = []
    for _ in range(3000):
        b, e = rng.choice([0.2, 0.5, 0.8]), rng.choice([0.1, 0.4, 0.9])
        p = 1 - (1 - truth[0] * b) * (1 - truth[1] * e)
        samples.append((b, e, 1.0 if rng.random() < p else 0.0))
    lr = 0.01
    q, rc, _ = gradients(ALARM, {"a0": 0.5, "a1": 0.5}, {"burglary": 0.5, "earthquake": 0.5})
    names = q.get_names()
    for i, (b, e, y) in enumerate(samples):
        write_leaves(q, rc, {"burglary": b, "earthquake": e}, 10.0 + i)
        (result,) = rc.full_gradient_update().values()
        p = result["probability"]
        q.fit_parameters(result["gradients"], lr, (p - y) / (p * (1 - p)), None, 10.0 + i)
    values = q.get_values()
    fitted = (values[names.index("alarm_cause_0")][0], values[names.index("alarm_cause_1")][0])
    expected = alarm_reference(samples, (0.5, 0.5), lr)
    assert fitted == pytest.approx(expected, abs=1e-9)
    # and the reference learned something: both moved towards the truth
    assert abs(expected[0] - truth[0]) < 0.1 and abs(expected[1] - truth[1]) < 0.1
    assert not math.isclose(expected[1], 0.5, abs_tol=0.1)
