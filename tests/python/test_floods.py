"""Floods of writes far ahead of their listener: a value within the leaf's tolerance of the one it
holds reads as no change, whether its message was applied or gave way to a later one in a full
channel, and real changes keep their rate."""
import threading

import pytest

from runtime_support import TIMEOUT, compiled, leaf_index, wait_for_leaf, wait_until
from test_drawing import graphviz  # noqa: F401 - the fixture

MODEL = 's <- source("/s", Probability). t <- P(0.5) if s. t -> target("/t").'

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
