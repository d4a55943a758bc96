"""Floods from Python: how fast a thread writes 2,048-lane values, and what the leaf's update
frequency reads once a flood has been applied.

Write rates: 20,000 writes of 2,048 lanes as fast as one Python thread sends them, (1) values that
change (0.3 and 0.6 by turns) with the listener free, (2) the same while another thread holds the
circuit lock throughout, asleep (a drawing whose `dot`, a stand-in put first on PATH, waits), so
that every message but the last few gives way to a later one, (3) jitter within the tolerance
(0.5 and 0.5004 by turns) under that held lock, and (4) that jitter with the listener free.

Change rates: the leaf set to 0.5 (a categorical source: 0.5 and 0.5), then 3,000 writes of 2,048
lanes stamped 1 ms apart while the lock is held, then one last value (0.9) 1 ms later, whose
arrival shows that everything before it was taken; the lock is held by the drawing throughout, or
by another thread's full updates of a big node, back to back. Beside them, the same values applied
one by one with `ReactiveCircuit.update_leaf`. Cases: values 0.5 e^+-0.0007 by turns; uniform
noise within +-0.0007 in ln p, lane by lane; the categorical source under that noise; a drift of
+0.0003 in ln p a write from 0.1; and 0.3 and 0.6 by turns.

Runs the `quorl` module that the interpreter imports, so that builds can be compared in turn:

    PYTHONPATH=<directory holding a build's quorl*.so> python bench/flood_bench.py [rounds]
"""
import math
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

import quorl

LANES = 2048
MODEL = 's <- source("/s", Probability). t <- P(0.5) if s. t -> target("/t").'
CATEGORICAL = '{a, b} <- source("/c", Categorical). t <- P(0.5) if a. t -> target("/t").'
TIMEOUT = 60.0


def compiled(model):
    return quorl.Quorl.compile(model, LANES, False, "LogProb")


def wait_until(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("the last write never arrived")
        time.sleep(0.001)


# The stand-in for Graphviz's dot: it waits until the file named by QUORL_BENCH_GO exists.
FAKE_DOT = f"""#!/bin/sh
while [ ! -e "$QUORL_BENCH_GO" ]; do sleep 0.001; done
cat > /dev/null
echo '<svg/>'
"""


class Drawing:
    """Holds the circuit lock, asleep, from a drawing whose dot waits until the holder leaves."""

    def __init__(self, q, scratch):
        self.circuit = q.get_reactive_circuit()
        self.scratch = scratch
        self.go = scratch / "go"
        self.thread = threading.Thread(target=self.circuit.to_svg, args=(str(scratch / "c.svg"), False), daemon=True)

    def __enter__(self):
        self.go.unlink(missing_ok=True)
        os.environ["QUORL_BENCH_GO"] = str(self.go)
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.go.touch()
        self.thread.join()


class Updater:
    """Full updates of a node of `rows` rows over the leaves, back to back on a thread of its own."""

    def __init__(self, q, rows):
        self.circuit = q.get_reactive_circuit()
        self.circuit.add_sum_product([[0, 1]] * rows, "/big")
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while self.running:
            self.circuit.full_update()

    def __enter__(self):
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


class Free:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def write_rate(values, hold, writes=20_000):
    q = compiled(MODEL)
    writer = q.make_writer("/s")
    rows = [[v] * LANES for v in values]
    with hold(q):
        started = time.perf_counter()
        for i in range(writes):
            writer.write(rows[i % len(rows)], None)
        rate = writes / (time.perf_counter() - started)
    return rate


# Per case: the value of write i as a probability, from a seeded generator where it is noise.
def alternating(i, rng):
    return [0.5 * math.exp(0.0007 if i % 2 else -0.0007)] * LANES


def uniform(i, rng):
    return [0.5 * math.exp(rng.uniform(-0.0007, 0.0007)) for _ in range(LANES)]


def drift(i, rng):
    return [0.1 * math.exp(0.0003 * (i + 1))] * LANES


def turns(i, rng):
    return [0.6 if i % 2 else 0.3] * LANES


def row_of(first):
    """A categorical row: each lane's category probabilities sum to 1."""
    return first + [1.0 - p for p in first]


CASES = [
    ("0.5 e^+-0.0007 by turns", MODEL, alternating),
    ("uniform noise within +-0.0007", MODEL, uniform),
    ("categorical, uniform noise", CATEGORICAL, uniform),
    ("drift +0.0003 a write", MODEL, drift),
    ("0.3 and 0.6 by turns", MODEL, turns),
]
WRITES, STEP, START = 3000, 0.001, 1000.0


def values_of(model, case):
    rng = random.Random(45)
    values = [case(i, rng) for i in range(WRITES)]
    if model is CATEGORICAL:
        return [row_of(v) for v in values], row_of([0.5] * LANES), row_of([0.9] * LANES)
    return values, [0.5] * LANES, [0.9] * LANES


def flooded(model, values, initial, last, hold):
    q = compiled(model)
    if model is CATEGORICAL:
        writer = q.make_categorical_writer("/c")
    else:
        writer = q.make_writer("/s")
    writer.write(initial, START - STEP)
    wait_until(lambda: abs(q.get_values()[0][0] - 0.5) < 1e-9)
    with hold(q):
        for i, value in enumerate(values):
            writer.write(value, START + STEP * i)
    writer.write(last, START + STEP * len(values))
    wait_until(lambda: abs(q.get_values()[0][0] - 0.9) < 1e-9)
    return q.get_frequencies()[0]


def one_by_one(model, values, initial, last):
    q = compiled(model)
    rc = q.get_reactive_circuit()

    def apply(value, stamp):
        if model is CATEGORICAL:
            rc.update_leaf(0, value[:LANES], stamp)
            rc.update_leaf(1, value[LANES:], stamp)
        else:
            rc.update_leaf(0, value, stamp)
            rc.update_leaf(1, [1.0 - p for p in value], stamp)

    apply(initial, START - STEP)
    for i, value in enumerate(values):
        apply(value, START + STEP * i)
    apply(last, START + STEP * len(values))
    return q.get_frequencies()[0]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"quorl from {quorl.__file__}")
    scratch = Path(tempfile.mkdtemp(prefix="flood_bench"))
    (scratch / "dot").write_text(FAKE_DOT)
    (scratch / "dot").chmod(0o755)
    os.environ["PATH"] = f"{scratch}{os.pathsep}{os.environ['PATH']}"
    drawing = lambda q: Drawing(q, scratch)  # noqa: E731
    updating = lambda q: Updater(q, 1000)  # noqa: E731
    for r in range(rounds):
        print(f"round {r + 1}: writes a second: changing, listener free {write_rate([0.3, 0.6], lambda q: Free()):,.0f}; "
              f"changing, lock held {write_rate([0.3, 0.6], drawing):,.0f}; "
              f"jitter, lock held {write_rate([0.5, 0.5004], drawing):,.0f}; "
              f"jitter, listener free {write_rate([0.5, 0.5004], lambda q: Free()):,.0f}")
    for name, model, case in CASES:
        values, initial, last = values_of(model, case)
        expected = one_by_one(model, values, initial, last)
        for holder, hold in (("a drawing", drawing), ("full updates", updating)):
            read = [flooded(model, values, initial, last, hold) for _ in range(rounds)]
            print(f"{name}, lock held by {holder}: changes a second " + ", ".join(f"{f:.1f}" for f in read) +
                  f"; one by one {expected:.1f}")


if __name__ == "__main__":
    main()
