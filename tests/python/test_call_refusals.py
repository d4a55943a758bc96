"""Calls that cannot do what they are asked say so: each table holds the mistake, the exception and
the key words of its message, then a good call showing that the runtime still works and that the
mistake applied nothing. A new timed writer leaves every leaf as it is until its first `set`.
Expected values are worked out by hand in the tests."""
import math
import re
import time

import pytest

import quorl
from runtime_support import compiled, leaf_index, leaf_value, thread_ids, wait_for, wait_for_leaf

SEMIRINGS = ["LogProb", "Fuzzy", "ProbGradient"]


def lane0(q, name):
    return leaf_value(q, name)[0]


def target(q, token="/t"):
    return q.get_reactive_circuit().full_update()[token][0]


def refused(call, error, *key_words):
    """Runs `call`, which must raise `error` whose message holds every key word, and gives it."""
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    for words in key_words:
        assert words in str(caught.value), (words, str(caught.value))
    return caught.value


# --- 1. A new timed writer changes nothing until set() ---------------------------------------------

BURGLARY = 'burglary <- source("/s/burglary", Probability). t if burglary. t -> target("/t").'
CROSSED = ('a <- source("/b", Probability). b <- source("/a", Probability). t if a and b. '
           't -> target("/t").')
WEATHER = '{sunny, rainy} <- source("/weather", Categorical). t if sunny. t -> target("/t").'
MINE = 'x <- source("/x", Probability). y <- source("/y", Probability). t if x and y. t -> target("/t").'


def burglary_at_0_3(q):
    q.make_writer("/s/burglary").write([0.3], None)
    wait_for(lambda: lane0(q, "burglary"), 0.3, 1e-12)


def crossed_a_0_2_b_0_9(q):
    q.make_writer("/b").write([0.2], None)  # the topic /b feeds the atom a
    q.make_writer("/a").write([0.9], None)
    wait_for(lambda: [lane0(q, "a"), lane0(q, "b")], [0.2, 0.9], 1e-12)


def weather_0_7_0_3(q):
    q.make_categorical_writer("/weather").write([0.7, 0.3], None)
    wait_for(lambda: [lane0(q, "sunny"), lane0(q, "rainy")], [0.7, 0.3], 1e-12)


def mine_inverted_x_0_25(q):
    q.make_writer("/x").write([0.25], None)
    q.make_writer("/y").write([0.8], None)
    wait_for(lambda: [lane0(q, "x"), lane0(q, "y")], [0.25, 0.8], 1e-12)
    q.read(leaf_index(q, "x"), "/mine", True)


# Per model: how it is written, the channel of the timed writer and what its SharedVector starts
# as, the leaves and the target that every send before set() leaves as they are (by semiring),
# and a set() with the leaf it moves and the target it then gives.
TIMED_CASES = [
    ("source", BURGLARY, burglary_at_0_3, "/s/burglary", [0.3],
     {"burglary": 0.3, "-burglary": 0.7}, {"LogProb": 0.3, "Fuzzy": 0.3, "ProbGradient": 0.3},
     [0.6], "burglary", 0.6, 0.6),
    ("another atom's topic", CROSSED, crossed_a_0_2_b_0_9, "/b", [0.2],
     {"a": 0.2, "b": 0.9}, {"LogProb": 0.18, "Fuzzy": 0.2, "ProbGradient": 0.18},
     [0.5], "a", 0.5, {"LogProb": 0.45, "Fuzzy": 0.5, "ProbGradient": 0.45}),
    ("categorical", WEATHER, weather_0_7_0_3, "/weather", [0.7, 0.3],
     {"sunny": 0.7, "rainy": 0.3}, {"LogProb": 0.7, "Fuzzy": 0.7, "ProbGradient": 0.7},
     [0.4, 0.6], "sunny", 0.4, 0.4),
    ("inverted read", MINE, mine_inverted_x_0_25, "/mine", [0.75],
     {"x": 0.25, "-x": 0.75, "y": 0.8}, {"LogProb": 0.2, "Fuzzy": 0.25, "ProbGradient": 0.2},
     [0.5], "x", 0.5, {"LogProb": 0.4, "Fuzzy": 0.5, "ProbGradient": 0.4}),
]


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("case", TIMED_CASES, ids=[case[0] for case in TIMED_CASES])
def test_a_new_timed_writer_leaves_every_leaf_as_it_is_until_set(semiring, case):
    _, model, written, channel, initial, leaves, before, value, moved, moved_to, after = case
    q = compiled(model, semiring)
    written(q)
    shared = q.make_timed_writer(channel, 50.0)
    # The probabilities only: under ProbGradient a value also carries its gradient lanes.
    assert shared.get()[:len(initial)] == pytest.approx(initial, abs=1e-12)
    time.sleep(0.3)  # about 15 sends, none after a set()
    assert {name: lane0(q, name) for name in leaves} == pytest.approx(leaves, abs=1e-12)
    assert target(q) == pytest.approx(before[semiring], abs=1e-12)
    # The writer runs: a set() reaches the leaf, and with it the target.
    shared.set(value)
    wait_for(lambda: lane0(q, moved), moved_to, 1e-12)
    expected = after[semiring] if isinstance(after, dict) else after
    assert target(q) == pytest.approx(expected, abs=1e-12)
    q.stop_timed_writers()


def test_a_timed_writer_on_a_categorical_topic_starts_from_its_rows_in_every_lane():
    q = compiled(WEATHER, "LogProb", 2)
    q.make_categorical_writer("/weather").write([0.7, 0.2, 0.3, 0.8], None)
    wait_for(lambda: leaf_value(q, "rainy"), [0.3, 0.8], 1e-12)
    shared = q.make_timed_writer("/weather", 50.0)
    assert shared.get() == pytest.approx([0.7, 0.2, 0.3, 0.8], abs=1e-12)  # n_categories * value_size
    time.sleep(0.3)
    assert [leaf_value(q, "sunny"), leaf_value(q, "rainy")] == [pytest.approx([0.7, 0.2], abs=1e-12),
                                                              pytest.approx([0.3, 0.8], abs=1e-12)]
    q.stop_timed_writers()


# --- 2. A timed writer on a channel nothing reads is refused --------------------------------------

READ_MODEL = """
door <- source("/door", Probability).
temp <- source("/temp", Number).
level <- source("/level", Density).
{day, night} <- source("/mode", Categorical).
t if door and temp > 50.0 and level < 2.0 and day.
t -> target("/t").
"""
NOTHING_READS = "a timed writer takes the topic of a Probability, Boolean or Categorical source"


@pytest.mark.parametrize("channel, key_words", [
    ("/dor", ["Nothing reads the channel '/dor'", NOTHING_READS]),  # a typo
    ("/t", ["Nothing reads the channel '/t'", NOTHING_READS]),  # the target's topic
    ("door", ["Nothing reads the channel 'door'"]),  # an atom
    ("/temp", ["Channel '/temp' is the topic of the Number source 'temp'", "NumberWriter",
               "make_writer('/temp')"]),
    ("/level", ["Channel '/level' is the topic of the Density source 'level'", "DensityWriter",
                "make_writer('/level')"]),
])
def test_a_timed_writer_on_a_channel_nothing_reads_is_refused(channel, key_words):
    q = compiled(READ_MODEL, "LogProb")
    threads = thread_ids()
    refused(lambda: q.make_timed_writer(channel, 50.0), RuntimeError, *key_words)
    assert not thread_ids() - threads  # no writer thread started
    q.stop_timed_writers()  # and none listed: nothing to stop
    # The runtime works: a timed writer on the source's topic feeds its leaf, and a make_writer
    # of the channel still finds nothing or the source it found before.
    shared = q.make_timed_writer("/door", 50.0)
    assert shared.get() == [0.0]
    shared.set([0.4])
    wait_for(lambda: lane0(q, "door"), 0.4, 1e-12)
    q.stop_timed_writers()


# --- 3. read refuses a leaf past the leaves and a channel that has a reader -----------------------

@pytest.mark.parametrize("call, error, key_words", [
    (lambda q: q.read(10, "/new", False), IndexError, ["index out of bounds: the len is 10 but the index is 10"]),
    (lambda q: q.read(2**32 - 1, "/new", True), IndexError, ["the len is 10 but the index is 4294967295"]),
    (lambda q: q.read(2, "/mine", False), RuntimeError,
     ["Channel '/mine' is already read by an earlier read() into leaf 0", "nothing reads yet"]),
    (lambda q: q.read(2, "/door", False), RuntimeError, ["Channel '/door' is already read by the source 'door'"]),
    (lambda q: q.read(2, "temp_gt_50", False), RuntimeError,
     ["Channel 'temp_gt_50' is already read by the comparison 'temp_gt_50'"]),
    (lambda q: q.read(2, "/mode", True), RuntimeError, ["Channel '/mode' is already read by a categorical source"]),
])
def test_read_refuses_a_leaf_past_the_leaves_and_a_channel_that_has_a_reader(call, error, key_words):
    q = compiled(READ_MODEL + 'extra <- source("/extra", Probability). u if extra. ', "LogProb")
    assert len(q.get_names()) == 10
    q.read(leaf_index(q, "door"), "/mine", False)
    threads = thread_ids()
    refused(lambda: call(q), error, *key_words)
    assert not thread_ids() - threads
    # The first readers keep their channels: the read of /mine feeds door, the listener of /mode
    # its categories, and t = door * P(temp > 50) * P(level < 2) * day.
    shared = q.make_timed_writer("/mine", 50.0)
    shared.set([0.6])
    q.make_writer("/temp").write([60.0], None)
    q.make_writer("/level").write("uniform", [[0.0], [4.0]], None)
    q.make_categorical_writer("/mode").write([0.8, 0.2], None)
    wait_for(lambda: target(q), 0.6 * 1.0 * 0.5 * 0.8, 1e-12)
    q.stop_timed_writers()


def test_a_second_read_leaves_the_first_reader_working():
    # The case of the report: a second read of /mine took the channel, and t stayed at 0.0.
    q = compiled(MINE, "LogProb")
    q.make_writer("/y").write([0.4], None)
    q.read(leaf_index(q, "x"), "/mine", False)
    refused(lambda: q.read(leaf_index(q, "y"), "/mine", False), RuntimeError, "'/mine'")
    q.make_timed_writer("/mine", 50.0).set([0.6])
    wait_for(lambda: target(q), 0.24, 1e-12)
    assert lane0(q, "y") == pytest.approx(0.4, abs=1e-12)
    q.stop_timed_writers()


# --- 4. Fitting and gradient lookups name what they cannot find -----------------------------------

INTRUSION = """
door <- source("/door", Probability).
window <- source("/window", Probability).
{day, night} <- source("/mode", Categorical).
intrusion <- P(0.6) if door.
intrusion <- P(0.3) if window.
intrusion -> target("/intrusion").
"""
CAUSES = ["intrusion_cause_0", "-intrusion_cause_0", "intrusion_cause_1", "-intrusion_cause_1"]


def intrusion():
    """The ProbGradient runtime with door at 0.5 and window at 0.4, and its gradients. One
    category of the mode holds in every world, so the mode leaves P as it is."""
    q = compiled(INTRUSION, "ProbGradient")
    q.make_writer("/door").write([0.5], None)
    q.make_writer("/window").write([0.4], None)
    q.make_categorical_writer("/mode").write([0.25, 0.75], None)
    wait_for(lambda: [lane0(q, name) for name in ("door", "window", "night")], [0.5, 0.4, 0.75], 1e-12)
    return q, q.get_reactive_circuit().full_gradient_update()["/intrusion"]["gradients"]


@pytest.mark.parametrize("call, key_words", [
    (lambda q, g: q.fit_parameters(g, 0.1, 1.0, ["intrusion#2"], 1.0),
     ["No parameter group 'intrusion#2'", "the groups are 'intrusion#0', 'intrusion#1'"]),
    # nothing applied, not even to the known group of the same call; each unknown key named
    (lambda q, g: q.fit_parameters(g, 0.1, 1.0, ["intrusion#0", "intrusion#2", "intrusion", "intrusion#2"], 1.0),
     ["No parameter groups 'intrusion#2', 'intrusion';"]),
    (lambda q, g: q.source_gradients(g, "/dor"), ["No source with channel '/dor' found"]),
    (lambda q, g: q.source_gradients_for(g, "dor"), ["Source 'dor' not found"]),
    (lambda q, g: q.source_gradients_for(g, "night"), ["Source 'night' not found"]),
    (lambda q, g: q.source_gradients(g, "-door"), ["No source with channel '-door' found"]),
])
def test_fitting_and_gradient_lookups_name_what_they_cannot_find(call, key_words):
    q, gradients = intrusion()
    before = q.get_values()
    refused(lambda: call(q, gradients), RuntimeError, *key_words)
    assert q.get_values() == before
    # P = 1 - (1 - 0.6 d)(1 - 0.3 w): dP/dd = 0.6 (1 - 0.3 w) = 0.528 at w = 0.4, and the
    # derivative by the first rule's probability, d (1 - 0.3 w) = 0.44.
    assert q.source_gradients(gradients, "/door") == {"door": pytest.approx(0.528, abs=1e-12)}
    assert q.source_gradients_for(gradients, "door") == {"door": pytest.approx(0.528, abs=1e-12)}
    q.fit_parameters(gradients, 0.5, -1.0, ["intrusion#0"], 1.0)  # climbs P: 0.6 + 0.5 * 0.44
    assert [lane0(q, name) for name in CAUSES] == pytest.approx([0.82, 0.18, 0.3, 0.7], abs=1e-12)


# --- 5. Argument mistakes are ordinary exceptions -------------------------------------------------

ALARM = 'burglary <- source("/s/burglary", Probability). alarm <- P(0.9) if burglary. alarm -> target("/a").'
CATEGORICAL_NOTE = "make_categorical_writer('/mode') feeds it"


@pytest.mark.parametrize("call, error, key_words", [
    (lambda q: quorl.ReactiveCircuit(0), ValueError, ["value_size"]),
    (lambda q: quorl.ReactiveCircuit(value_size=0), ValueError, ["value_size"]),
    (lambda q: quorl.ReactiveCircuit.from_sum_product(0, [[]], "t"), ValueError, ["value_size"]),
    (lambda q: quorl.Quorl.compile(ALARM, semiring="ProbGradient", value_size=2), ValueError,
     ["value_size must be 1, got 2"]),
    (lambda q: quorl.Quorl.compile(ALARM, value_size=0), RuntimeError, ["value_size"]),
    (lambda q: q.make_writer("/mode"), RuntimeError,
     ["No source with channel '/mode' found", "categorical source", CATEGORICAL_NOTE]),
    (lambda q: q.make_writer_for("night"), RuntimeError,
     ["Source 'night' not found", "category of the categorical source on '/mode'", CATEGORICAL_NOTE]),
])
def test_argument_mistakes_are_ordinary_exceptions(call, error, key_words):
    q = compiled(INTRUSION, "LogProb")
    try:
        call(q)
    except Exception as caught:  # noqa: BLE001 - the point: `except Exception` catches it
        assert type(caught) is error
        for words in key_words:
            assert words in str(caught)
    else:
        pytest.fail("no exception")
    # The good calls work, and the categorical source is fed by its own writer.
    assert quorl.ReactiveCircuit(1).add_leaf([0.5], 0.0, "a") == 0
    assert quorl.Quorl.compile(ALARM, semiring="ProbGradient", value_size=1).get_names()[0] == "burglary"
    q.make_categorical_writer("/mode").write([0.25, 0.75], None)
    wait_for(lambda: lane0(q, "night"), 0.75, 1e-12)


# --- 6. A uniform density whose width overflows --------------------------------------------------

DENSITY = 'd <- source("/d", Density). t if d > 1.0. t -> target("/t").'


@pytest.mark.parametrize("lows, highs, above", [
    ([-1e308], [1e308], 0.5),  # high - low is 2e308, past the largest double
    ([-1.7e308], [1.7e308], 0.5),
    ([-1e308], [1.5e308], 0.6),  # 1 - (1 + 1e308) / 2.5e308
    ([0.0], [4.0], 0.75),
])
def test_a_uniform_density_of_any_width_gives_its_probability(lows, highs, above):
    q = compiled(DENSITY, "LogProb")
    q.make_writer("/d").write("uniform", [lows, highs], None)
    wait_for(lambda: target(q), above, 1e-12)


# --- 7. Every method says what it does and what it raises -----------------------------------------

# Per method: the exceptions its docstring names; every docstring says what the method does.
RAISES = {
    "Quorl.make_writer": ["RuntimeError"], "Quorl.make_writer_for": ["RuntimeError"],
    "Quorl.make_categorical_writer": ["RuntimeError"], "Quorl.read": ["IndexError", "RuntimeError"],
    "Quorl.make_timed_writer": ["RuntimeError", "ValueError"], "Quorl.stop_timed_writers": ["PanicException"],
    "Quorl.source_gradients": ["RuntimeError"], "Quorl.source_gradients_for": ["RuntimeError"],
    "Quorl.fit_parameters": ["RuntimeError"],
    "ReactiveCircuit.from_sum_product": ["ValueError", "IndexError"],
    "ReactiveCircuit.add_leaf": ["ValueError", "MemoryError"],
    "ReactiveCircuit.update_leaf": ["IndexError", "ValueError"],
    "ReactiveCircuit.add_sum_product": ["IndexError", "ValueError", "MemoryError"],
    "ReactiveCircuit.gradient_update": ["RuntimeError"], "ReactiveCircuit.full_gradient_update": ["RuntimeError"],
    "ReactiveCircuit.fit": ["RuntimeError"], "ReactiveCircuit.adapt": ["ValueError"],
    "ReactiveCircuit.lift_leaf": ["IndexError"], "ReactiveCircuit.drop_leaf": ["IndexError"],
    "ReactiveCircuit.to_dot": ["OSError"], "ReactiveCircuit.to_svg": ["OSError"],
    "ReactiveCircuit.to_combined_svg": ["OSError"],
    "SharedVector.set": ["ValueError"],
    "ProbabilityWriter.write": ["ValueError"], "BooleanWriter.write": ["TypeError", "ValueError"],
    "NumberWriter.write": ["ValueError"], "DensityWriter.write": ["ValueError"],
    "CategoricalWriter.write": ["ValueError"],
}
METHODS = [f"{name}.{method}" for name in quorl.__all__ for method in vars(getattr(quorl, name))
           if not method.startswith("__")]


@pytest.mark.parametrize("method", METHODS)
def test_every_method_says_what_it_does_and_what_it_raises(method):
    class_name, name = method.split(".")
    function = getattr(getattr(quorl, class_name), name)
    doc = function.__doc__
    assert doc and re.match(r"[A-Z][a-z-]+ ", doc), doc  # a sentence that says what it does
    raised = doc.partition("Raises ")[2]
    for error in RAISES.get(method, []):
        assert f"`{error}`" in raised, (error, doc)
    assert function.__text_signature__.startswith("(")  # help() shows the signature


def test_help_shows_what_a_method_does():
    import pydoc
    text = pydoc.render_doc(quorl.Quorl.read, renderer=pydoc.plaintext)
    assert "read(self, /, receiver_idx, channel, invert)" in text
    assert "Raises `IndexError`" in text


# --- The README's wait_for waits for the value itself ---------------------------------------------

def readme_wait_for():
    import pathlib
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    source = re.search(r"(def wait_for\(.*?)\n\n\n", readme, re.S)[1]
    scope = {"time": time}
    exec(source, scope)  # noqa: S102 - the README's own helper
    return scope["wait_for"]


def test_the_readme_wait_for_waits_for_a_write_within_a_thousandth():
    wait = readme_wait_for()
    q = compiled('a <- source("/a", Probability). t if a. t -> target("/t").', "LogProb")
    with pytest.raises(TimeoutError):
        wait(q, "a", 0.0005, timeout=0.2)  # nothing written: the leaf holds 0.0
    q.make_writer("/a").write([0.0005], None)
    wait(q, "a", 0.0005)
    assert lane0(q, "a") == pytest.approx(0.0005, rel=1e-12)
    # Under Fuzzy the leaf takes no first write within 0.001 of its 0.0, and wait_for says so.
    fuzzy = compiled('a <- source("/a", Probability). t if a. t -> target("/t").', "Fuzzy")
    fuzzy.make_writer("/a").write([0.0005], None)
    with pytest.raises(TimeoutError):
        wait(fuzzy, "a", 0.0005, timeout=0.2)
    assert math.isclose(lane0(fuzzy, "a"), 0.0)
