"""Writers end to end: the factories' lookups and refusals, and every writer class feeding the
leaves of a compiled model through its receiving threads. Values are read back under Fuzzy, which
stores them as sent, unless a test is about another semiring."""
import gc
import math

import numpy
import pytest

import quorl
from runtime_support import SEMIRINGS, compiled, leaf_index, leaf_value, wait_for, wait_for_leaf

MODEL = """
burglary <- source("/s/burglary", Probability).
door <- source("/s/door", Boolean).
temp(kitchen) <- source("/temp", Density).
count <- source("/count", Number).
idle <- source("/idle", Number).
{sunny, rainy, cloudy} <- source("/weather", Categorical).
hot if temp(kitchen) > 2.5.
chilly if temp(kitchen) < 2.5.
many if count > 50.
few if count < 50.
wet if rainy.
busy if door and hot and chilly and many and few and wet.
alarm <- P(0.9) if burglary.
alarm -> target("/alarm").
"""
HOT, CHILLY, MANY, FEW = "temp_kitchen_gt_2_5", "temp_kitchen_lt_2_5", "count_gt_50", "count_lt_50"

WRITER_CLASSES = [("/s/burglary", "burglary", quorl.ProbabilityWriter),
                  ("/s/door", "door", quorl.BooleanWriter),
                  ("/temp", "temp(kitchen)", quorl.DensityWriter),
                  ("/count", "count", quorl.NumberWriter),
                  ("/idle", "idle", quorl.NumberWriter)]


@pytest.fixture
def fuzzy():
    return compiled(MODEL)


@pytest.mark.parametrize("semiring", SEMIRINGS)
def test_factories_give_the_class_of_the_source_in_every_semiring(semiring):
    q = compiled(MODEL, semiring)
    for channel, atom, cls in WRITER_CLASSES:
        by_topic, by_atom = q.make_writer(channel), q.make_writer_for(atom)
        assert type(by_topic) is cls and type(by_atom) is cls and by_topic is not by_atom
    assert type(q.make_categorical_writer("/weather")) is quorl.CategoricalWriter


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("call, error, message", [
    (lambda q: q.make_writer("/alarm"), RuntimeError, "No source with channel '/alarm' found"),
    (lambda q: q.make_writer("/weather"), RuntimeError,
     "No source with channel '/weather' found; '/weather' is the topic of a categorical source: "
     "make_categorical_writer('/weather') feeds it"),
    (lambda q: q.make_writer("/s/Burglary"), RuntimeError, "No source with channel '/s/Burglary' found"),
    (lambda q: q.make_writer(" /s/burglary"), RuntimeError, "No source with channel ' /s/burglary' found"),
    (lambda q: q.make_writer_for("sunny"), RuntimeError,
     "Source 'sunny' not found; 'sunny' is a category of the categorical source on '/weather': "
     "make_categorical_writer('/weather') feeds it"),
    (lambda q: q.make_writer_for("temp(kitchen) "), RuntimeError, "Source 'temp(kitchen) ' not found"),
    (lambda q: q.make_writer_for("/s/burglary"), RuntimeError, "Source '/s/burglary' not found"),
    (lambda q: q.make_categorical_writer("/s/burglary"), RuntimeError,
     "No categorical source with channel '/s/burglary' found"),
    (lambda q: q.make_categorical_writer("/Weather"), RuntimeError,
     "No categorical source with channel '/Weather' found"),
    (lambda q: q.make_writer(1), TypeError, "argument 'channel': 'int' object cannot be cast as 'str'"),
    (lambda q: q.make_writer_for(None), TypeError, "argument 'source_name': 'NoneType' object cannot be cast as 'str'"),
    (lambda q: q.make_categorical_writer(b"/weather"), TypeError,
     "argument 'channel': 'bytes' object cannot be cast as 'str'"),
    (lambda q: q.make_writer(), TypeError, "Quorl.make_writer() missing 1 required positional argument: 'channel'"),
])
def test_factory_refusals(semiring, call, error, message):
    q = compiled(MODEL, semiring)
    with pytest.raises(error) as caught:
        call(q)
    assert type(caught.value) is error and caught.value.args == (message,)
    # The runtime is untouched and usable.
    assert type(q.make_writer("/s/burglary")) is quorl.ProbabilityWriter


@pytest.mark.parametrize("model, message", [
    ('a <- source("/t", Probability).\nb <- source("/t", Boolean).',
     "Sources 'a' (line 1) and 'b' (line 2) both read the topic '/t'; give each source its own topic"),
    ('c <- source("/u", Probability).\nc <- source("/v", Boolean).',
     "Atom 'c' is declared as a source twice (lines 1 and 2); declare it once"),
    ('{x, y} <- source("/k", Categorical).\n{p, r, s} <- source("/k", Categorical).',
     "Sources '{x, y}' (line 1) and '{p, r, s}' (line 2) both read the topic '/k'; give each source its own topic"),
])
def test_sources_sharing_a_topic_or_an_atom_are_refused(model, message):
    # Before, the first source of a topic or an atom found the writer, and a later one took the data.
    with pytest.raises(RuntimeError) as refused:
        compiled(model + '\nz if a and b and c and x and p.\nz -> target("/z").')
    assert refused.value.args == (message,)


@pytest.mark.parametrize("value, expected", [
    ([0.25, 0.5], [0.25, 0.5]),
    ((0.25, 0.5), [0.25, 0.5]),
    (numpy.array([0.75, 0.125]), [0.75, 0.125]),
    (numpy.array([0.75, 0.0, 0.125, 0.0])[::2], [0.75, 0.125]),  # strided
    ([1, 0], [1.0, 0.0]),
    ([0.375], [0.375]),  # one lane for both
])
def test_a_probability_writer_feeds_its_source_and_the_twin(value, expected):
    q = compiled(MODEL, "Fuzzy", 2)
    writer = q.make_writer("/s/burglary")
    assert writer.write(value, 0.0) is None
    wait_for_leaf(q, "burglary", expected)
    assert leaf_value(q, "-burglary") == pytest.approx([1.0 - p for p in expected])


@pytest.mark.parametrize("value_size", [1, 3])
def test_a_boolean_writer_sends_one_lane(value_size):
    q = compiled(MODEL, "Fuzzy", value_size)
    writer = q.make_writer_for("door")
    for value, expected in [(True, 1.0), (False, 0.0), (numpy.bool_(True), 1.0)]:
        writer.write(value, None)
        wait_for_leaf(q, "door", [expected])
        assert leaf_value(q, "-door") == [1.0 - expected]
    with pytest.raises(TypeError) as caught:
        writer.write(1, None)
    assert caught.value.args == ("argument 'value': 'int' object cannot be cast as 'bool'",)


def test_number_comparisons_are_strict_and_infinities_compare():
    q = compiled(MODEL, "Fuzzy", 5)
    writer = q.make_writer("/count")
    writer.write([49.0, 50.0, 51.0, float("inf"), float("-inf")], None)
    wait_for_leaf(q, MANY, [0.0, 0.0, 1.0, 1.0, 0.0])
    wait_for_leaf(q, FEW, [1.0, 0.0, 0.0, 0.0, 1.0])
    assert leaf_value(q, "-" + MANY) == [1.0, 1.0, 0.0, 0.0, 1.0]


def test_a_number_source_without_comparisons_sends_nothing_and_accepts_writes(fuzzy):
    assert fuzzy.make_writer("/idle").write([1.0], None) is None


def normal_cdf(x, mean, std):
    return 0.5 * (1.0 + math.erf((x - mean) / (std * math.sqrt(2.0))))


# (value_size, name, params, P(X <= 2.5) per lane); the normal ones within the error function
# approximation.
DENSITIES = [
    (1, "normal", [[1.0], [2.0]], [normal_cdf(2.5, 1.0, 2.0)]),
    (2, "Normal", [[1.0, 4.0], [2.0, 0.5], [7.0]], [normal_cdf(2.5, 1.0, 2.0), normal_cdf(2.5, 4.0, 0.5)]),
    (3, "normal", [[1.0], [2.0]], [normal_cdf(2.5, 1.0, 2.0)]),  # one lane for every lane
    (1, "LOGNORMAL", [[0.0], [1.0]], [normal_cdf(math.log(2.5), 0.0, 1.0)]),
    (2, "exponential", [[0.4, 2.0]], [1.0 - math.exp(-1.0), 1.0 - math.exp(-5.0)]),
    (3, "Uniform", [[0.0, 0.0, 3.0], [10.0, 5.0, 4.0]], [0.25, 0.5, 0.0]),
    (1, "uniform", numpy.array([[0.0], [2.0]]), [1.0]),
]


@pytest.mark.parametrize("value_size, name, params, below", DENSITIES)
def test_a_density_writer_sends_the_cdf_below_and_its_complement_above(value_size, name, params, below):
    q = compiled(MODEL, "Fuzzy", value_size)
    q.make_writer("/temp").write(name, params, None)
    wait_for_leaf(q, CHILLY, below, 1e-7)
    wait_for_leaf(q, HOT, [1.0 - p for p in below], 1e-7)


SUPPORTED = ". Supported: normal, lognormal, exponential, uniform"


@pytest.mark.parametrize("name, params, error, message", [
    ("Gaussian", [[0.0], [1.0]], ValueError, "Unknown distribution 'gaussian'" + SUPPORTED),
    ("normal ", [[0.0], [1.0]], ValueError, "Unknown distribution 'normal '" + SUPPORTED),
    ("\uff2e\uff2f\uff32MAL", [[0.0], [1.0]], ValueError, "Unknown distribution '\uff2e\uff2f\uff32mal'" + SUPPORTED),
    ("normal", [[0.0]], ValueError, "Normal requires [[means], [stds]]"),
    ("lognormal", [[0.0]], ValueError, "LogNormal requires [[log_means], [log_stds]]"),
    ("exponential", [], ValueError, "Exponential requires [[rates]]"),
    ("uniform", [[0.0]], ValueError, "Uniform requires [[lows], [highs]]"),
    ("gamma", "abc", TypeError, None),  # the arguments are converted before the name is read
    ("normal", [[0.0], "ab"], TypeError, None),
    (5, [[0.0]], TypeError, "argument 'distribution': 'int' object cannot be cast as 'str'"),
    ("normal", [0.0, 1.0], TypeError, "argument 'params': takes one sequence of lanes per parameter, such as "
     "[[means], [stds]], not a flat sequence: item 0 is a 'float'"),
])
def test_density_writer_refusals(fuzzy, name, params, error, message):
    writer = fuzzy.make_writer("/temp")
    with pytest.raises(error) as caught:
        writer.write(name, params, None)
    assert type(caught.value) is error
    if message is None:
        assert str(caught.value).startswith("argument 'params': ")
    else:
        assert caught.value.args == (message,)


@pytest.mark.parametrize("semiring, value_size, reported", [
    ("Fuzzy", 2, 2), ("LogProb", 4, 4), ("ProbGradient", 1, 1)])
def test_categorical_writer_sizes(semiring, value_size, reported):
    writer = compiled(MODEL, semiring, value_size).make_categorical_writer("/weather")
    assert (writer.n_categories(), writer.value_size()) == (3, reported)


def test_a_categorical_message_is_cut_into_columns_and_a_short_one_is_refused():
    q = compiled(MODEL, "Fuzzy", 2)
    writer = q.make_categorical_writer("/weather")
    writer.write([0.1, 0.2, 0.3, 0.4, 0.6, 0.4], None)  # each lane's row sums to 1
    wait_for_leaf(q, "cloudy", [0.6, 0.4])
    assert (leaf_value(q, "sunny"), leaf_value(q, "rainy")) == ([0.1, 0.2], [0.3, 0.4])
    with pytest.raises(ValueError) as caught:
        writer.write(numpy.array([0.7, 0.3, 0.3]), 1.0)  # one whole column and half of one
    assert caught.value.args == ("argument 'probabilities': 3 entries, but 3 categories of value_size 2 take 6",)
    writer.write(numpy.array([0.7, 0.8, 0.1, 0.1, 0.2, 0.1]), 2.0)
    wait_for_leaf(q, "sunny", [0.7, 0.8])
    assert (leaf_value(q, "rainy"), leaf_value(q, "cloudy")) == ([0.1, 0.1], [0.2, 0.1])


def test_under_prob_gradient_a_categorical_message_laid_out_by_value_size_reaches_each_category():
    q = compiled(MODEL, "ProbGradient")
    writer = q.make_categorical_writer("/weather")
    columns = [0.2, 0.3, 0.5]
    assert writer.value_size() == 1
    writer.write(columns, None)
    for name, p in zip(["sunny", "rainy", "cloudy"], columns):
        wait_for(lambda: leaf_value(q, name)[0], p)


def test_a_writer_made_before_its_quorl_is_dropped_still_reaches_the_circuit():
    q = compiled('b <- source("/b", Probability). a if b. a -> target("/a").', "LogProb")
    circuit = q.get_reactive_circuit()
    writer = q.make_writer("/b")
    del q
    gc.collect()
    writer.write([0.7], None)
    wait_for(lambda: circuit.full_update()["/a"], [0.7], 1e-12)
    writer.write([0.2], None)
    wait_for(lambda: circuit.full_update()["/a"], [0.2], 1e-12)


def test_two_writers_of_one_channel_both_feed_it(fuzzy):
    first, second = fuzzy.make_writer("/s/burglary"), fuzzy.make_writer("/s/burglary")
    assert first is not second
    first.write([0.125], None)
    wait_for_leaf(fuzzy, "burglary", [0.125])
    second.write([0.625], None)
    wait_for_leaf(fuzzy, "burglary", [0.625])


ONE_LANE_MODEL = """
p <- source("/p", Probability).
door <- source("/door", Boolean).
count <- source("/count", Number).
many if count > 50.
t if p and door and not many.
t -> target("/t").
"""


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean"])
def test_one_lane_values_meet_every_lane_in_every_semiring(semiring):
    # A comparison not written yet and every boolean write hold one lane, which stands for all
    # three. The target has one world, p and door and not many: p * door * (1 - many) lane by lane,
    # which is also the minimum, as every factor but p is 0 or 1; Boolean gives 1 where it is
    # above 0.
    q = compiled(ONE_LANE_MODEL, semiring, 3)
    circuit = q.get_reactive_circuit()
    door, count = q.make_writer("/door"), q.make_writer("/count")

    def held(lanes):
        return [1.0 if x > 0.0 else 0.0 for x in lanes] if semiring == "Boolean" else lanes

    def expect(lanes):
        wait_for(lambda: circuit.full_update()["/t"], held(lanes), 1e-12)

    q.make_writer("/p").write([0.0, 0.5, 0.9], None)
    wait_for_leaf(q, "p", held([0.0, 0.5, 0.9]), 1e-12)
    expect([0.0, 0.0, 0.0])  # door is three lanes of 0.0; many, one lane of 0.0, is not written yet
    door.write(True, None)
    expect([0.0, 0.5, 0.9])
    count.write([40.0, 60.0, 40.0], None)  # many in the middle lane only
    expect([0.0, 0.0, 0.9])
    count.write([40.0], None)
    expect([0.0, 0.5, 0.9])


CERTAIN_MODEL = """
p <- source("/p", Probability).
door <- source("/door", Boolean).
temp <- source("/temp", Number).
a if p. a if door. a if temp > 50.0.
a -> target("/a").
"""
# Per writer: its channel, the leaf it feeds, and what it writes to make that leaf 0 or 1.
CERTAIN_WRITES = [
    ("/p", "p", lambda certain: [float(certain)]),
    ("/door", "door", lambda certain: bool(certain)),
    ("/temp", "temp_gt_50", lambda certain: [60.0 if certain else 40.0]),
]


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("channel, leaf, write", CERTAIN_WRITES, ids=[row[0] for row in CERTAIN_WRITES])
@pytest.mark.parametrize("certain", [0, 1])
def test_writing_a_held_zero_or_one_again_is_no_change(semiring, channel, leaf, write, certain):
    # Under LogProb and MaxProduct a leaf or its twin then holds ln 0 = -inf. A sensor written
    # the same value ten times a second must not read as changing ten times a second. A source
    # nobody wrote holds 0, so a first write of 0 is no change either.
    q = compiled(CERTAIN_MODEL, semiring)
    index = leaf_index(q, leaf)
    writer = q.make_writer(channel)
    writer.write(write(certain), 1.0)
    wait_for(lambda: q.get_values()[index][0], float(certain))
    for k in range(10):
        writer.write(write(certain), 1.1 + 0.1 * k)
    # One channel's messages are applied in order: once the last write, the other value, shows,
    # every write before it has been applied.
    writer.write(write(1 - certain), 2.1)
    wait_for(lambda: q.get_values()[index][0], float(1 - certain))
    frequency = q.get_frequencies()[index]
    if certain:
        # Two changes 1.1 s apart, at 1.0 and 2.1: a rate near 1 per second, not the write rate.
        assert 0.5 < frequency < 1.0
    else:
        # The last write is the leaf's first change.
        assert frequency == 0.0
    assert q.get_frequencies()[index + 1] == frequency  # the twin changed with it


def test_the_normal_probabilities_are_as_accurate_as_the_readme_says():
    # P(temp > 0) for means -6 .. 6 (std 1), one lane each, against the exact 0.5 erfc(-m / sqrt 2).
    means = [k / 20 for k in range(-120, 121)]
    q = compiled('temp <- source("/temp", Density). hot if temp > 0.0. hot -> target("/h").', "Fuzzy", len(means))
    (comparison,) = [name for name in q.get_names() if name.startswith("temp_gt")]
    q.make_writer("/temp").write("normal", [means, [1.0] * len(means)], None)
    wait_for(lambda: len(leaf_value(q, comparison)), len(means))
    got = leaf_value(q, comparison)
    exact = [0.5 * math.erfc(-m / math.sqrt(2)) for m in means]
    errors = [abs(p - e) for p, e in zip(got, exact)]
    assert max(errors) <= 7.5e-8
    assert max(errors) > 5e-8  # the bound is close to what the approximation reaches
    relative = {m: abs(p - e) / e for m, p, e in zip(means, got, exact)}
    assert relative[-3.0] == pytest.approx(5.1e-5, rel=0.05)
    assert relative[-4.0] == pytest.approx(4.7e-4, rel=0.05)
    assert relative[-5.0] == pytest.approx(1.6e-3, rel=0.05)
    assert relative[-6.0] == pytest.approx(3.6e-3, rel=0.05)
