"""Every value is checked where it enters: each table holds calls with a bad value and the exception
they raise at the call, with nothing sent, stored or applied; a good call after them shows that the
runtime or circuit still works. Expected values are computed by hand in the tests."""
import math
import warnings

import numpy
import pytest

import quorl
from runtime_support import compiled, leaf_index, leaf_value, wait_for, wait_for_leaf

RC = quorl.ReactiveCircuit
NAN, INF = math.nan, math.inf

MODEL = """
burglary <- source("/s/burglary", Probability).
door <- source("/s/door", Boolean).
temp <- source("/temp", Density).
count <- source("/count", Number).
{sunny, rainy, foggy} <- source("/weather", Categorical).
warm if temp > 50.0.
many if count > 3.0.
busy if door and warm and many and rainy.
alarm <- P(0.9) if burglary.
alarm -> target("/alarm").
"""
WARM, MANY = "temp_gt_50", "count_gt_3"


def runtime(value_size=1, semiring="LogProb"):
    return compiled(MODEL, semiring, value_size)


def refused(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert caught.value.args == (message,)


def certain_weather(q):
    """Every world holds one category of the weather: sunny gets 1 in every lane."""
    weather = q.make_categorical_writer("/weather")
    width = weather.value_size()
    weather.write([1.0] * width + [0.0] * (2 * width), None)


def alarm_follows(q, p):
    """A good write reaches the target: with the weather certain, one cause of 0.9 on burglary
    gives P(alarm) = 0.9 p."""
    certain_weather(q)
    q.make_writer("/s/burglary").write([p], None)
    circuit = q.get_reactive_circuit()
    lanes = len(circuit.full_update()["/alarm"])
    wait_for(lambda: circuit.full_update()["/alarm"], [0.9 * p] * lanes, 1e-12)


def applied_once(q, name, expected):
    """Waits for `expected` at leaf `name` and checks that it is the only change the leaf took:
    a leaf's frequency stays 0.0 until its second accepted change, so a refused value written
    before would show."""
    wait_for_leaf(q, name, expected, 1e-12)
    assert q.get_frequencies()[leaf_index(q, name)] == 0.0


def value_error(argument, text):
    return f"argument '{argument}': {text}"


def not_probability(argument, lane, shown):
    return value_error(argument, f"lane {lane} is {shown}, not a probability in [0, 1]")


def lanes_text(lanes, value_size):
    either = f"give {value_size} lanes, or 1 for every lane" if value_size != 1 else "give 1 lane"
    return f"{lanes} lane{'s' if lanes != 1 else ''}, but value_size is {value_size}: {either}"


def lane_count(argument, lanes, value_size):
    return value_error(argument, lanes_text(lanes, value_size))


# --- 1. Probabilities --------------------------------------------------------------------------

PROBABILITY_WRITES = [
    ([1.7], not_probability("value", 0, "1.7")),
    ([0.5, -0.2], not_probability("value", 1, "-0.2")),
    ([NAN, 0.5], not_probability("value", 0, "nan")),
    ([0.5, INF], not_probability("value", 1, "inf")),
    ([-INF], not_probability("value", 0, "-inf")),
    ([1e308], not_probability("value", 0, "1e+308")),
    ([1.0 + 2e-9], not_probability("value", 0, "1.000000002")),  # past the rounding allowance
    ([-2e-9, 0.5], not_probability("value", 0, "-2e-09")),
]


@pytest.mark.parametrize("value, message", PROBABILITY_WRITES)
def test_a_probability_writer_refuses_what_is_no_probability_and_sends_nothing(value, message):
    q = runtime(2)
    writer = q.make_writer("/s/burglary")
    refused(lambda: writer.write(value, 5.0), ValueError, message)
    writer.write([0.25, 0.75], 10.0)
    applied_once(q, "burglary", [0.25, 0.75])
    assert leaf_value(q, "-burglary") == pytest.approx([0.75, 0.25], abs=1e-12)
    alarm_follows(q, 0.5)


@pytest.mark.parametrize("value, held, twin", [
    ([0.34 + 0.55 + 0.11], [1.0], [0.0]),  # 1.0000000000000002 is taken as 1
    ([1.0 + 1e-9], [1.0], [0.0]),
    ([-1e-9], [0.0], [1.0]),
    ([-0.0], [0.0], [1.0]),
])
def test_a_rounding_excess_of_at_most_1e_9_is_taken_as_the_bound(value, held, twin):
    q = runtime(1, "Fuzzy")  # Fuzzy holds the probabilities as they are
    q.make_writer("/s/burglary").write(value, None)
    wait_for_leaf(q, "burglary", held)
    assert leaf_value(q, "-burglary") == twin  # exactly: 1 - 1.0000000000000002 would be below 0
    rc = RC(1)
    rc.add_leaf(value, 0.0, "a")
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": held}


@pytest.mark.parametrize("call, message", [
    (lambda rc: rc.add_leaf([1.7], 0.0, "b"), not_probability("initial_value", 0, "1.7")),
    (lambda rc: rc.add_leaf([0.5, NAN], 0.0, "b"), not_probability("initial_value", 1, "nan")),
    (lambda rc: rc.update_leaf(0, [-0.5], 1.0), not_probability("new_value", 0, "-0.5")),
    (lambda rc: rc.update_leaf(0, [0.5, INF], 1.0), not_probability("new_value", 1, "inf")),
    (lambda rc: rc.update_leaf(0, numpy.array([0.5, 2.0]), 1.0), not_probability("new_value", 1, "2")),
])
def test_a_hand_built_circuit_refuses_what_is_no_probability_and_changes_nothing(call, message):
    rc = RC(2)
    rc.add_leaf([0.5, 0.25], 0.0, "a")
    rc.add_sum_product([[0]], "/t")
    assert rc.update() == {"/t": pytest.approx([0.5, 0.25], abs=1e-15)}
    refused(lambda: call(rc), ValueError, message)
    assert rc.update() == {}  # nothing was marked
    assert rc.add_leaf([0.75], 0.0, "b") == 1  # and no leaf was added
    rc.update_leaf(0, [0.125, 1.0], 2.0)
    assert rc.update() == {"/t": pytest.approx([0.125, 1.0], abs=1e-15)}


def test_a_shared_vector_refuses_what_is_no_probability_and_keeps_sending_what_it_held():
    q = runtime(1, "Fuzzy")
    q.read(leaf_index(q, "door"), "/r", False)
    shared = q.make_timed_writer("/r", 1000.0)
    shared.set([0.25])
    wait_for_leaf(q, "door", [0.25])
    for value, message in [([1.7], not_probability("value", 0, "1.7")), ([NAN], not_probability("value", 0, "nan"))]:
        refused(lambda: shared.set(value), ValueError, message)
    assert shared.get() == [0.25]
    shared.set([0.34 + 0.55 + 0.11])
    assert shared.get() == [1.0]
    wait_for_leaf(q, "door", [1.0])
    q.stop_timed_writers()


# --- 2. Lane counts ----------------------------------------------------------------------------

def test_the_issue_empty_write_is_refused_and_every_later_update_works():
    q = runtime(1)
    writer = q.make_writer("/s/burglary")
    refused(lambda: writer.write([], None), ValueError, lane_count("value", 0, 1))
    alarm_follows(q, 0.4)
    assert q.get_reactive_circuit().full_update() == {"/alarm": pytest.approx([0.36], abs=1e-12)}


@pytest.mark.parametrize("call, message", [
    (lambda q: q.make_writer("/s/burglary").write([], None), lane_count("value", 0, 3)),
    (lambda q: q.make_writer("/s/burglary").write([0.5, 0.5], None), lane_count("value", 2, 3)),
    (lambda q: q.make_writer("/s/burglary").write([0.5] * 4, None), lane_count("value", 4, 3)),
    (lambda q: q.make_writer("/count").write([1.0, 2.0], None), lane_count("value", 2, 3)),
    (lambda q: q.make_writer("/count").write([], None), lane_count("value", 0, 3)),
    (lambda q: q.make_writer("/temp").write("normal", [[1.0, 2.0], [1.0, 1.0]], None),
     value_error("params", "normal means: " + lanes_text(2, 3))),
    (lambda q: q.make_writer("/temp").write("exponential", [[]], None),
     value_error("params", "exponential rates: " + lanes_text(0, 3))),
    (lambda q: q.make_timed_writer("/s/burglary", 1000.0).set([0.5, 0.5]), lane_count("value", 2, 3)),
    (lambda q: q.make_timed_writer("/s/burglary", 1000.0).set([]), lane_count("value", 0, 3)),
    (lambda q: q.get_reactive_circuit().update_leaf(0, [0.5, 0.5], 1.0), lane_count("new_value", 2, 3)),
    (lambda q: q.get_reactive_circuit().add_leaf([], 0.0, "x"), lane_count("initial_value", 0, 3)),
])
def test_a_lane_count_other_than_value_size_or_one_is_refused_naming_both(call, message):
    q = runtime(3)
    names = q.get_names()
    refused(lambda: call(q), ValueError, message)
    q.stop_timed_writers()
    assert q.get_names() == names
    certain_weather(q)
    writer = q.make_writer("/s/burglary")
    writer.write([0.1, 0.2, 0.3], None)  # value_size lanes
    wait_for_leaf(q, "burglary", [0.1, 0.2, 0.3], 1e-12)
    writer.write([0.4], None)  # one lane for every lane
    wait_for(lambda: q.get_reactive_circuit().full_update()["/alarm"], [0.36] * 3, 1e-12)


@pytest.mark.parametrize("value_size, call, message", [
    (1, lambda rc: rc.add_leaf([0.5, 0.5], 0.0, "x"), lane_count("initial_value", 2, 1)),
    (2, lambda rc: rc.add_leaf([], 0.0, "x"), lane_count("initial_value", 0, 2)),
    (2, lambda rc: rc.update_leaf(0, [0.5, 0.5, 0.5], 1.0), lane_count("new_value", 3, 2)),
    (2, lambda rc: rc.update_leaf(0, [], 1.0), lane_count("new_value", 0, 2)),
])
def test_a_hand_built_circuit_refuses_a_lane_count_it_could_not_evaluate(value_size, call, message):
    rc = RC(value_size)
    rc.add_leaf([0.5], 0.0, "a")  # one lane, read by every lane
    rc.add_sum_product([[0]], "/t")
    rc.update()
    refused(lambda: call(rc), ValueError, message)
    assert rc.update() == {}
    rc.update_leaf(0, [0.25] * value_size, 1.0)
    assert rc.update() == {"/t": pytest.approx([0.25] * value_size, abs=1e-15)}


def test_under_prob_gradient_a_one_lane_leaf_stands_for_every_lane():
    # Its gradient lanes exist, so a product can read it; with one lane only, evaluation could not.
    q = compiled('a <- P(0.5). a -> target("/a").', "ProbGradient")
    rc = q.get_reactive_circuit()
    lanes = len(q.get_names()) + 1
    leaf = rc.add_leaf([0.8], 0.0, "x")
    rc.add_sum_product([[leaf]], "/x")
    assert q.get_values()[leaf] == [0.8] + [0.0] * (lanes - 1)  # its gradient lane lies outside
    result = rc.full_update()
    assert (result["/x"][0], result["/a"][0]) == pytest.approx((0.8, 0.5), abs=1e-15)
    refused(lambda: rc.add_leaf([0.5, 0.5], 0.0, "y"), ValueError, lane_count("initial_value", 2, lanes))


# --- 3. Density parameters ---------------------------------------------------------------------

def density_error(text):
    return value_error("params", text)


ABOVE_ZERO, FINITE = "a finite number above 0", "a finite number"

DENSITY_REFUSALS = [
    ("normal", [[45.0], [-1.0]], density_error(f"normal stds, lane 0: -1 is not {ABOVE_ZERO}")),
    ("normal", [[45.0, 45.0], [5.0, 0.0]], density_error(f"normal stds, lane 1: 0 is not {ABOVE_ZERO}")),
    ("normal", [[45.0], [NAN]], density_error(f"normal stds, lane 0: nan is not {ABOVE_ZERO}")),
    ("normal", [[45.0], [INF]], density_error(f"normal stds, lane 0: inf is not {ABOVE_ZERO}")),
    ("normal", [[NAN], [5.0]], density_error(f"normal means, lane 0: nan is not {FINITE}")),
    ("normal", [[45.0, -INF], [5.0, 5.0]], density_error(f"normal means, lane 1: -inf is not {FINITE}")),
    ("normal", [[45.0, 45.0], [5.0]], density_error("normal means have 2 lanes but stds have 1 lane: "
                                                     "give both the same count")),
    ("lognormal", [[3.0], [-0.5]], density_error(f"lognormal log_stds, lane 0: -0.5 is not {ABOVE_ZERO}")),
    ("lognormal", [[INF], [0.5]], density_error(f"lognormal log_means, lane 0: inf is not {FINITE}")),
    ("exponential", [[-1.0]], density_error(f"exponential rates, lane 0: -1 is not {ABOVE_ZERO}")),
    ("exponential", [[0.5, 0.0]], density_error(f"exponential rates, lane 1: 0 is not {ABOVE_ZERO}")),
    ("exponential", [[INF]], density_error(f"exponential rates, lane 0: inf is not {ABOVE_ZERO}")),
    ("uniform", [[NAN], [60.0]], density_error(f"uniform lows, lane 0: nan is not {FINITE}")),
    ("uniform", [[40.0], [INF]], density_error(f"uniform highs, lane 0: inf is not {FINITE}")),
    ("uniform", [[40.0, 60.0], [60.0, 60.0]], density_error("uniform, lane 1: low 60 is not below high 60")),
    ("uniform", [[70.0], [60.0]], density_error("uniform, lane 0: low 70 is not below high 60")),
    ("Uniform", [[40.0], [60.0, 70.0]], density_error("uniform lows have 1 lane but highs have 2 lanes: "
                                                       "give both the same count")),
]


def normal_above(x, mean, std):
    return 0.5 * math.erfc((x - mean) / (std * math.sqrt(2.0)))


@pytest.mark.parametrize("name, params, message", DENSITY_REFUSALS)
def test_a_density_writer_refuses_impossible_parameters_naming_distribution_parameter_and_lane(name, params,
                                                                                                 message):
    q = runtime(2, "Fuzzy")
    writer = q.make_writer("/temp")
    refused(lambda: writer.write(name, params, 5.0), ValueError, message)
    # The mean 45 and deviation 5 of the issue: P(temp > 50) = 0.1587, not the mirror image.
    writer.write("normal", [[45.0, 55.0], [5.0, 5.0]], 10.0)
    above = [normal_above(50.0, 45.0, 5.0), normal_above(50.0, 55.0, 5.0)]
    wait_for_leaf(q, WARM, above, 1e-7)
    assert q.get_frequencies()[leaf_index(q, WARM)] == 0.0  # the refused write never arrived
    writer.write("exponential", [[0.01]], 11.0)  # one lane for both
    wait_for_leaf(q, WARM, [math.exp(-0.5)], 1e-12)
    writer.write("uniform", [[40.0, 0.0], [60.0, 50.0]], 12.0)
    wait_for_leaf(q, WARM, [0.5, 0.0], 1e-12)


# --- 4. Categorical rows -----------------------------------------------------------------------

CATEGORICAL_REFUSALS = [
    ([0.9, 0.9], value_error("probabilities", "2 entries, but 3 categories of value_size 2 take 6")),
    ([], value_error("probabilities", "0 entries, but 3 categories of value_size 2 take 6")),
    ([0.2] * 7, value_error("probabilities", "7 entries, but 3 categories of value_size 2 take 6")),
    ([0.9, 0.9, 0.9, 0.9, 0.0, 0.0], value_error("probabilities", "lane 0 sums to 1.8 over the 3 categories, not 1")),
    ([0.5, 0.5, 0.5, 0.5, 0.0, 0.1], value_error("probabilities", "lane 1 sums to 1.1 over the 3 categories, not 1")),
    ([0.5, 0.5, 0.5, 0.5, 0.0, -2e-6],
     value_error("probabilities", "entry 5 (category 2, lane 1) is -2e-06, not a probability in [0, 1]")),
    ([1.5, 0.5, -0.5, 0.5, 0.0, 0.0],
     value_error("probabilities", "entry 0 (category 0, lane 0) is 1.5, not a probability in [0, 1]")),
    ([0.5, 0.5, 0.5, NAN, 0.0, 0.0],
     value_error("probabilities", "entry 3 (category 1, lane 1) is nan, not a probability in [0, 1]")),
    ([0.5, 0.5, 0.5, 0.5, 2e-6, 0.0],
     value_error("probabilities", "lane 0 sums to 1.000002 over the 3 categories, not 1")),
]


@pytest.mark.parametrize("row, message", CATEGORICAL_REFUSALS)
def test_a_categorical_writer_refuses_a_row_that_is_no_distribution_and_sends_nothing(row, message):
    q = runtime(2, "Fuzzy")
    writer = q.make_categorical_writer("/weather")
    refused(lambda: writer.write(row, 5.0), ValueError, message)
    writer.write([0.2, 0.5, 0.3, 0.5, 0.5, 0.0], 10.0)
    applied_once(q, "foggy", [0.5, 0.0])
    assert (leaf_value(q, "sunny"), leaf_value(q, "rainy")) == ([0.2, 0.5], [0.3, 0.5])


def test_a_categorical_row_within_a_millionth_of_one_is_taken_as_it_is():
    q = runtime(1, "Fuzzy")
    writer = q.make_categorical_writer("/weather")
    writer.write([0.5, 0.3, 0.2 + 5e-7], None)
    wait_for_leaf(q, "foggy", [0.2 + 5e-7])
    writer.write([0.34, 0.55, 0.11], None)  # 1.0000000000000002 in all
    wait_for_leaf(q, "sunny", [0.34])


def test_a_timed_writer_on_a_categorical_topic_takes_its_rows():
    q = runtime(2, "Fuzzy")
    shared = q.make_timed_writer("/weather", 1000.0)
    refused(lambda: shared.set([0.5, 0.5]), ValueError,
            value_error("value", "2 entries, but 3 categories of value_size 2 take 6"))
    refused(lambda: shared.set([0.5, 0.5] * 3), ValueError,
            value_error("value", "lane 0 sums to 1.5 over the 3 categories, not 1"))
    shared.set([0.25, 1.0, 0.25, 0.0, 0.5, 0.0])
    wait_for_leaf(q, "foggy", [0.5, 0.0])
    q.stop_timed_writers()
    # A reader cannot take the topic from its categorical source, so a new timed writer still
    # takes rows, and starts from those the categories hold.
    with pytest.raises(RuntimeError, match="^Channel '/weather' is already read by a categorical source; "):
        q.read(leaf_index(q, "door"), "/weather", False)
    shared = q.make_timed_writer("/weather", 1000.0)
    assert shared.get() == [0.25, 1.0, 0.25, 0.0, 0.5, 0.0]
    refused(lambda: shared.set([0.75, 0.75]), ValueError,
            value_error("value", "2 entries, but 3 categories of value_size 2 take 6"))
    q.stop_timed_writers()


# --- 5. Numbers --------------------------------------------------------------------------------

@pytest.mark.parametrize("value, lane", [([NAN], 0), ([1.0, NAN], 1), ([NAN, NAN], 0)])
def test_a_number_lane_that_is_nan_is_refused(value, lane):
    q = runtime(2, "Fuzzy")
    writer = q.make_writer("/count")
    refused(lambda: writer.write(value, 5.0), ValueError,
            value_error("value", f"lane {lane} is nan, which is neither above nor below a threshold"))
    writer.write([INF, -INF], 10.0)  # infinities compare
    applied_once(q, MANY, [1.0, 0.0])
    writer.write([2.0, 4.0], 11.0)
    wait_for_leaf(q, MANY, [0.0, 1.0])


# --- 6. Types ----------------------------------------------------------------------------------

BYTES, BYTEARRAY = "a 'bytes' object is not accepted as a sequence", "a 'bytearray' object is not accepted as a sequence"

TYPE_REFUSALS = [
    (lambda q, rc: q.make_writer("/s/burglary").write(b"x", None), "value", BYTES),
    (lambda q, rc: q.make_writer("/s/burglary").write(bytearray(b"x"), None), "value", BYTEARRAY),
    (lambda q, rc: q.make_writer("/s/burglary").write([0.5j], None), "value",
     "'complex' object cannot be cast as 'float'"),
    (lambda q, rc: q.make_writer("/s/burglary").write(numpy.array([0.5 + 0j]), None), "value",
     "'complex128' object cannot be cast as 'float'"),
    (lambda q, rc: q.make_writer("/s/burglary").write(numpy.array([0.5], dtype=numpy.complex64), None), "value",
     "'complex64' object cannot be cast as 'float'"),
    (lambda q, rc: q.make_writer("/s/burglary").write([0.5], 1j), "timestamp",
     "'complex' object cannot be cast as 'float'"),
    (lambda q, rc: q.make_writer("/count").write(b"\x05", None), "value", BYTES),
    (lambda q, rc: q.make_writer("/temp").write("normal", b"ab", None), "params", BYTES),
    (lambda q, rc: q.make_writer("/temp").write("normal", [b"\x01", b"\x01"], None), "params", BYTES),
    (lambda q, rc: q.make_categorical_writer("/weather").write(bytearray(3), None), "probabilities", BYTEARRAY),
    (lambda q, rc: q.make_timed_writer("/s/burglary", 1000.0).set(b"\x00"), "value", BYTES),
    (lambda q, rc: q.make_timed_writer("/x", numpy.complex128(1.0)), "frequency",
     "'complex128' object cannot be cast as 'float'"),
    (lambda q, rc: rc.add_leaf(b"\x00", 0.0, "x"), "initial_value", BYTES),
    (lambda q, rc: rc.update_leaf(0, bytearray(1), 1.0), "new_value", BYTEARRAY),
    (lambda q, rc: rc.update_leaf(0, [numpy.complex64(0.5)], 1.0), "new_value",
     "'complex64' object cannot be cast as 'float'"),
    (lambda q, rc: rc.add_sum_product(b"\x00", "/y"), "sum_product", BYTES),
    (lambda q, rc: rc.add_sum_product([b"\x00"], "/y"), "sum_product", BYTES),
    (lambda q, rc: rc.adapt(1 + 0j, 1), "bin_size", "'complex' object cannot be cast as 'float'"),
]


@pytest.mark.parametrize("call, argument, message", TYPE_REFUSALS)
def test_bytes_and_complex_numbers_are_no_lanes(call, argument, message):
    q = runtime(1, "Fuzzy")
    rc = q.get_reactive_circuit()
    names = q.get_names()
    refused(lambda: call(q, rc), TypeError, f"argument '{argument}': {message}")
    q.stop_timed_writers()
    assert q.get_names() == names
    # Float arrays of any stride stay lanes.
    q.make_writer("/s/burglary").write(numpy.array([0.0, 0.625, 0.0])[1::2], None)
    wait_for_leaf(q, "burglary", [0.625])


# --- 7. Other numbers --------------------------------------------------------------------------

NOT_FINITE, NOT_POSITIVE = " is not a finite number", " is not a finite number above 0"


@pytest.mark.parametrize("call, message", [
    (lambda q, rc: q.make_writer("/s/burglary").write([0.5], NAN), value_error("timestamp", "nan" + NOT_FINITE)),
    (lambda q, rc: q.make_writer("/s/door").write(True, INF), value_error("timestamp", "inf" + NOT_FINITE)),
    (lambda q, rc: q.make_writer("/count").write([1.0], -INF), value_error("timestamp", "-inf" + NOT_FINITE)),
    (lambda q, rc: q.make_writer("/temp").write("normal", [[1.0], [1.0]], NAN),
     value_error("timestamp", "nan" + NOT_FINITE)),
    (lambda q, rc: q.make_categorical_writer("/weather").write([1.0, 0.0, 0.0], INF),
     value_error("timestamp", "inf" + NOT_FINITE)),
    (lambda q, rc: rc.update_leaf(0, [0.5], NAN), value_error("timestamp", "nan" + NOT_FINITE)),
    (lambda q, rc: rc.add_leaf([0.5], INF, "x"), value_error("initial_timestamp", "inf" + NOT_FINITE)),
    (lambda q, rc: rc.add_leaf([0.5], NAN, "x"), value_error("initial_timestamp", "nan" + NOT_FINITE)),
    (lambda q, rc: rc.fit({"burglary": 1.0}, NAN, 1.0, None, 1.0), value_error("lr", "nan" + NOT_FINITE)),
    (lambda q, rc: rc.fit({"burglary": 1.0}, 0.1, INF, None, 1.0), value_error("loss", "inf" + NOT_FINITE)),
    (lambda q, rc: rc.fit({"burglary": 1.0}, 0.1, 1.0, None, NAN), value_error("timestamp", "nan" + NOT_FINITE)),
    (lambda q, rc: q.fit_parameters({"alarm_cause_0": 1.0}, INF, 1.0, None, 1.0), value_error("lr", "inf" + NOT_FINITE)),
    (lambda q, rc: q.fit_parameters({"alarm_cause_0": 1.0}, 0.1, NAN, None, 1.0),
     value_error("loss", "nan" + NOT_FINITE)),
    (lambda q, rc: q.fit_parameters({"alarm_cause_0": 1.0}, 0.1, 1.0, None, -INF),
     value_error("timestamp", "-inf" + NOT_FINITE)),
    (lambda q, rc: rc.adapt(NAN, 2), value_error("bin_size", "nan" + NOT_POSITIVE)),
    (lambda q, rc: rc.adapt(-1.0, 2), value_error("bin_size", "-1" + NOT_POSITIVE)),
    (lambda q, rc: rc.adapt(0.0, 2), value_error("bin_size", "0" + NOT_POSITIVE)),
    (lambda q, rc: rc.adapt(INF, 2), value_error("bin_size", "inf" + NOT_POSITIVE)),
    (lambda q, rc: q.make_timed_writer("/x", 0.0), value_error("frequency", "0" + NOT_POSITIVE)),
    (lambda q, rc: q.make_timed_writer("/x", INF), value_error("frequency", "inf" + NOT_POSITIVE)),
])
def test_times_rates_and_steps_must_be_finite(call, message, capfd):
    q = compiled(MODEL, "ProbGradient")
    rc = q.get_reactive_circuit()
    names, values = q.get_names(), q.get_values()
    refused(lambda: call(q, rc), ValueError, message)
    assert capfd.readouterr().out == ""  # adapt printed no levels
    assert (q.get_names(), q.get_values()) == (names, values)
    # Good calls: a fitting step of 0.1 on alarm's cause, 0.9 - 0.1 * 1.0 * 1.0, then an adaptation,
    # then a write: P(alarm) = 0.8 * 0.5.
    q.fit_parameters({"alarm_cause_0": 1.0}, 0.1, 1.0, None, 1.0)
    assert leaf_value(q, "alarm_cause_0")[0] == pytest.approx(0.8, abs=1e-12)
    rc.adapt(1.0, 2)
    assert capfd.readouterr().out.startswith("[")
    certain_weather(q)
    q.make_writer("/s/burglary").write([0.5], None)
    wait_for(lambda: rc.full_gradient_update()["/alarm"]["probability"], 0.4, 1e-12)


# --- 8. Names ----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, argument", [
    (lambda rc: rc.add_leaf([0.5], 0.0, "rain\0"), "token"),
    (lambda rc: rc.add_leaf([0.5], 0.0, "\0"), "token"),
    (lambda rc: rc.add_sum_product([[0]], "/storm\0x"), "target_token"),
    (lambda rc: RC.from_sum_product(1, [[0]], "\0"), "target_token"),
])
def test_a_nul_character_in_a_name_is_refused_and_the_circuit_still_draws(call, argument, tmp_path):
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "rain")
    refused(lambda: call(rc), ValueError, value_error(argument, "a NUL character cannot stand in a name"))
    assert rc.add_leaf([0.25], 0.0, "wind") == 1
    rc.add_sum_product([[0, 1]], "/storm")
    assert rc.update() == {"/storm": pytest.approx([0.125], abs=1e-15)}
    rc.to_svg(str(tmp_path / "storm.svg"), True)
    assert "\0" not in (tmp_path / "storm.svg.dot").read_text()
    assert "/storm" in (tmp_path / "storm.svg").read_text()


@pytest.mark.parametrize("model", [
    'a <- P(0.5). a -> target("/x\0y").',
    'a\0b <- P(0.5). a\0b -> target("/x").',
    'a(x\0y) <- P(0.5). a(x\0y) -> target("/x").',
    'b <- source("/s\0", Probability). a if b. a -> target("/x").',
    't if temp > 5\0. t -> target("/x"). temp <- source("/t", Number).',
])
def test_a_model_text_carries_no_nul_into_a_leaf_name_or_a_target(model):
    # The statement patterns take no NUL in an atom, a topic or a number: the text around it is
    # not understood (and reported), or ends the number.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        q = quorl.Quorl.compile(model)
    names = q.get_names()
    targets = q.get_reactive_circuit().full_update()
    assert not any("\0" in name for name in names + list(targets))
