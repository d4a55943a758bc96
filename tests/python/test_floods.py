"""Floods of writes far ahead of their listener: a value within the leaf's tolerance of the one it
holds reads as no change, whether its message was applied or gave way to a later one in a full
channel, however widely such values spread, and real changes keep their rate."""
import math
import threading

import numpy
import pytest

from runtime_support import TIMEOUT, compiled, leaf_index, wait_for_leaf, wait_until
from test_drawing import graphviz  # noqa: F401 - the fixture

MODEL = 's <- source("/s", Probability). t <- P(0.5) if s. t -> target("/t").'
CATEGORICAL = '{a, b} <- source("/c", Categorical). t <- P(0.5) if a. t -> target("/t").'

# (lanes, writes, the two values written by turns, seconds between their stamps). 0.5 and 0.5004
# lie within 0.001 of each other as probabilities, as logarithms (0.0008) and as the logarithms
# of their complements; 0.3 and 0.6 do not.
FLOODS = [
    pytest.param(2048, 3000, 0.5, 0.5004, 0.001, id="2048 lanes of noise"),
    pytest.param(1, 200_000, 0.5, 0.5004, 0.001, id="one lane of noise"),
    pytest.param(2048, 3000, 0.3, 0.6, 0.005, id="2048 lanes of 0.3 and 0.6"),
    pytest.param(1, 20_000, 0.3, 0.6, 0.005, id="one lane of 0.3 and 0.6"),
]


class LockHeld:
    """Holds the circuit lock from another thread: a drawing whose dot waits for a go."""

    def __init__(self, q, graphviz):
        self.graphviz = graphviz
        graphviz.set("dot", wait=b"")
        circuit = q.get_reactive_circuit()
        self.thread = threading.Thread(target=circuit.to_svg, args=("c.svg", False), daemon=True)
        self.thread.start()
        wait_until((graphviz.log / "dot.started").exists, "dot never started")

    def release(self):
        (self.graphviz.log / "go").touch()
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive()


def frequency_after(q, lanes, writes, low, high, step, lock=None):
    """Writes the flood stamped from 1000.0 on, then one more value (0.9) a step later, a change
    at the flood's own pace, whose arrival shows that every write before it has been applied; gives
    the leaf's frequency then."""
    writer = q.make_writer("/s")
    values = [[low] * lanes, [high] * lanes]
    for i in range(writes):
        writer.write(values[i % 2], 1000.0 + step * i)
    if lock is not None:
        lock.release()
    writer.write([0.9] * lanes, 1000.0 + step * writes)
    wait_for_leaf(q, "s", [0.9] * lanes, 1e-12)
    return q.get_frequencies()[leaf_index(q, "s")]


@pytest.mark.parametrize("semiring", ["LogProb", "Fuzzy"])
@pytest.mark.parametrize("lagging", [False, True], ids=["listener free", "circuit lock held"])
@pytest.mark.parametrize("lanes, writes, low, high, step", FLOODS)
def test_noise_within_the_tolerance_is_no_change_and_real_changes_keep_their_rate(
        graphviz, semiring, lagging, lanes, writes, low, high, step):  # noqa: F811 - the fixture
    q = compiled(MODEL, semiring, lanes)
    lock = LockHeld(q, graphviz) if lagging else None
    frequency = frequency_after(q, lanes, writes, low, high, step, lock)
    if high - low < 0.001:
        # The first write and the last are the only changes, seconds apart.
        assert 0.0 <= frequency < 10.0
    else:
        assert 150.0 < frequency < 250.0


# Enough writes that most give way while the lock is held, on 2,048 lanes (a channel holds 63 such
# values) and on one (over 13,000).
WRITES = {2048: 3000, 1: 50_000}
START = 1000.0


def ln_noise(spread, by_turns):
    """Values around 0.5 within `spread` in ln p: by turns +-spread, or spread evenly lane by lane."""
    def values(lanes, writes):
        if by_turns:
            return numpy.array([[0.5 * math.exp(spread if i % 2 else -spread)] * lanes for i in range(writes)])
        return 0.5 * numpy.exp(numpy.random.default_rng(45).uniform(-spread, spread, (writes, lanes)))
    return values


def drift(lanes, writes):
    """From 0.1 up by 0.0003 in ln p a write, back to 0.1 every 3,000 writes: a change every
    fourth write, one by one."""
    return numpy.array([[0.1 * math.exp(0.0003 * (i % 3000 + 1))] * lanes for i in range(writes)])


def turns(lanes, writes):
    return numpy.array([[0.6 if i % 2 else 0.3] * lanes for i in range(writes)])


class Feed:
    """A source and how its leaf (the first of the runtime) takes a value: a probability source's
    writer, or a categorical source's, whose value then is the first category's column, the second
    being its complement; or the leaves updated one by one."""

    def __init__(self, categorical, lanes):
        self.categorical = categorical
        self.q = compiled(CATEGORICAL if categorical else MODEL, "LogProb", lanes)

    def writer(self):
        return self.q.make_categorical_writer("/c") if self.categorical else self.q.make_writer("/s")

    def row(self, value):
        value = list(value)
        return value + [1.0 - p for p in value] if self.categorical else value

    def one_by_one(self, circuit, value, stamp):
        value = list(value)
        circuit.update_leaf(0, value, stamp)
        circuit.update_leaf(1, [1.0 - p for p in value], stamp)

    def frequency(self):
        return self.q.get_frequencies()[0]


def flooded(feed, initial, values, lock, step, before):
    """The leaf set to `initial` `before` seconds ahead of the flood, the flood stamped `step`
    apart and written while `lock` holds the circuit lock, then 0.9 a step after it, whose arrival
    shows that every write before it was taken; gives the leaf's frequency then."""
    writer = feed.writer()
    lanes = values.shape[1]
    writer.write(feed.row([initial] * lanes), START - before)
    wait_for_leaf(feed.q, feed.q.get_names()[0], [initial] * lanes, 1e-12)
    lock = lock(feed.q)
    for i, value in enumerate(values):
        writer.write(feed.row(value), START + step * i)
    lock.release()
    writer.write(feed.row([0.9] * lanes), START + step * len(values))
    wait_for_leaf(feed.q, feed.q.get_names()[0], [0.9] * lanes, 1e-12)
    return feed.frequency()


def one_by_one(feed, initial, values, step, before):
    """The same writes applied to the leaves one by one."""
    circuit = feed.q.get_reactive_circuit()
    feed.one_by_one(circuit, [initial] * values.shape[1], START - before)
    for i, value in enumerate(values):
        feed.one_by_one(circuit, value, START + step * i)
    feed.one_by_one(circuit, [0.9] * values.shape[1], START + step * len(values))
    return feed.frequency()


@pytest.mark.parametrize("lanes", [2048, 1])
@pytest.mark.parametrize("values, categorical", [
    pytest.param(ln_noise(0.0007, True), False, id="0.5 e^+-0.0007 by turns"),
    pytest.param(ln_noise(0.0007, False), False, id="noise within +-0.0007 in ln p"),
    pytest.param(ln_noise(0.0007, False), True, id="a categorical source, noise within +-0.0007 in ln p"),
])
def test_noise_within_the_tolerance_of_the_held_value_reads_as_no_change_however_wide_it_spreads(
        graphviz, lanes, values, categorical):  # noqa: F811 - the fixture
    # Two values 0.0014 apart in ln p each lie within 0.001 of 0.5, which the leaf holds: applied
    # one by one none changes it, and the leaf's changes are the first write and the last, over a
    # second apart. On one lane the writes are stamped 1 us apart, so that the 13,000 or so that
    # the channel holds at the end without any giving way span 13 ms: were the noise that gave way
    # counted, the 0.9 would read its pace.
    step = 0.001 if lanes > 1 else 1e-6
    feed = Feed(categorical, lanes)
    frequency = flooded(feed, 0.5, values(lanes, WRITES[lanes]), lambda q: LockHeld(q, graphviz), step, 1.0)
    assert 0.0 <= frequency < 10.0


@pytest.mark.parametrize("lanes", [2048, 1])
@pytest.mark.parametrize("values", [drift, turns], ids=["a drift of 0.0003 in ln p", "0.3 and 0.6 by turns"])
def test_drifts_and_real_changes_under_a_flood_keep_the_rate_they_have_one_by_one(graphviz, lanes, values):  # noqa: F811
    written = values(lanes, WRITES[lanes])
    initial = written[0][0]
    expected = one_by_one(Feed(False, lanes), initial, written, 0.001, 0.001)
    assert expected == pytest.approx(250.0 if values is drift else 1000.0, rel=0.01)
    frequency = flooded(Feed(False, lanes), initial, written, lambda q: LockHeld(q, graphviz), 0.001, 0.001)
    assert frequency == pytest.approx(expected, rel=0.15)
