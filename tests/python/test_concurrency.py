"""Threads: the interpreter lock is free while a circuit is busy, concurrent calls on one circuit
are ordered by its lock, and nothing deadlocks, also among a runtime, its circuit and a drawing.
Waits are bounded; nothing sleeps."""
import random
import threading
import time

import pytest

import quorl
from runtime_support import compiled, wait_until
from test_drawing import graphviz  # noqa: F401 - the fixture

LANES = 4096
TIMEOUT = 60.0


def busy_circuit():
    """A circuit whose full update takes a noticeable time: one node of 2048 rows over 4096 lanes."""
    rc = quorl.ReactiveCircuit(LANES)
    for i in range(64):
        rc.add_leaf([0.99] * LANES, 0.0, f"l{i}")
    rng = random.Random(7)
    rows = [rng.sample(range(64), 32) for _ in range(2047)] + [[0]]
    rc.add_sum_product(rows, "/busy")
    return rc


class Counter:
    """A Python thread that counts for as long as it gets the interpreter lock."""

    def __init__(self):
        self.value = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.value += 1

    def wait_for_progress(self, steps):
        target = self.value + steps
        deadline = time.monotonic() + TIMEOUT
        while self.value < target:
            assert time.monotonic() < deadline, "the counter thread never ran"

    def stop(self):
        self._stop.set()
        self._thread.join(TIMEOUT)
        assert not self._thread.is_alive()


def run_threads(targets):
    """Starts one thread per target behind a barrier, joins them with a bound and re-raises the
    first exception any of them raised."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        def body():
            try:
                barrier.wait(TIMEOUT)
                target()
            except BaseException as error:  # noqa: BLE001 - reported below
                errors.append(error)
        return body

    threads = [threading.Thread(target=wrap(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish: deadlock"
    if errors:
        raise errors[0]


def test_the_interpreter_lock_is_free_while_a_call_waits_for_the_circuit_lock():
    rc = busy_circuit()
    before_any = rc.full_update()["/busy"][0]
    counter = Counter()
    waited = 0
    try:
        for attempt in range(5):
            started = threading.Event()
            result = {}

            def long_update():
                started.set()
                result.update(rc.full_update())

            worker = threading.Thread(target=long_update, daemon=True)
            worker.start()
            assert started.wait(TIMEOUT)
            counter.wait_for_progress(1000)  # the long update has let go of the interpreter lock
            count_before = counter.value
            rc.update_leaf(0, [0.5 - 0.05 * attempt] * LANES, float(attempt + 1))
            count_after = counter.value
            worker.join(TIMEOUT)
            assert not worker.is_alive()
            if result["/busy"][0] == before_any:
                # The full update held the lock first, so update_leaf waited for it; meanwhile
                # another Python thread kept running.
                waited += 1
                assert count_after > count_before
                break
            before_any = rc.full_update()["/busy"][0]
    finally:
        counter.stop()
    assert waited > 0, "update_leaf never had to wait for the circuit lock"


def test_the_interpreter_lock_is_free_during_a_long_update():
    rc = busy_circuit()
    counter = Counter()
    try:
        counter.wait_for_progress(1)
        before = counter.value
        rc.full_update()
        assert counter.value > before
    finally:
        counter.stop()


def test_four_threads_adding_leaves_get_distinct_indices():
    rc = quorl.ReactiveCircuit(1)
    per_thread = 500
    indices = [[] for _ in range(4)]

    def adder(k):
        return lambda: indices[k].extend(rc.add_leaf([0.5], 0.0, f"t{k}") for _ in range(per_thread))

    run_threads([adder(k) for k in range(4)])
    assert sorted(i for own in indices for i in own) == list(range(4 * per_thread))
    assert all(own == sorted(own) for own in indices)


def test_a_writer_thread_and_an_update_loop_do_not_deadlock():
    rc = quorl.ReactiveCircuit(8)
    for i in range(16):
        rc.add_leaf([0.5] * 8, 0.0, f"l{i}")
    rc.add_sum_product([[i, (i + 1) % 16] for i in range(16)], "/a")
    rc.add_sum_product([[i] for i in range(0, 16, 3)], "/b")
    reported = []
    last = {}  # leaf -> the value written last

    def writer():
        rng = random.Random(3)
        for step in range(3000):
            leaf, value = rng.randrange(16), [rng.random() for _ in range(8)]
            rc.update_leaf(leaf, value, float(step))
            last[leaf] = value

    def updater():
        for step in range(1500):
            values = rc.update() if step % 5 else rc.full_update()
            reported.append(values)

    run_threads([writer, updater, updater])
    assert all(set(values) <= {"/a", "/b"} for values in reported)
    # Every leaf was written, and holds its last write: eight random lanes never all fall within
    # the tolerance of the value held before. The targets are sums of products of those values.
    assert sorted(last) == list(range(16))
    p = [last[i] for i in range(16)]
    assert rc.full_update() == {
        "/a": pytest.approx([sum(p[i][lane] * p[(i + 1) % 16][lane] for i in range(16)) for lane in range(8)],
                            rel=1e-12),
        "/b": pytest.approx([sum(p[i][lane] for i in range(0, 16, 3)) for lane in range(8)], rel=1e-12)}


@pytest.mark.parametrize("method", ["gradient_update", "full_gradient_update"])
def test_wrong_semiring_calls_from_many_threads_leave_the_circuit_usable(method):
    rc = quorl.ReactiveCircuit(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_sum_product([[0]], "t")

    def caller():
        for _ in range(200):
            with pytest.raises(RuntimeError, match=f"^{method} requires the ProbGradient semiring$"):
                getattr(rc, method)()

    run_threads([caller] * 4)
    assert rc.update() == {"t": pytest.approx([0.5])}


def test_a_drawing_a_categorical_factory_and_a_circuit_request_wait_in_turn_and_all_finish(graphviz):
    # The drawing holds the circuit lock while a slow dot runs; the factory holds the runtime lock
    # and waits for the circuit lock; get_reactive_circuit waits for the runtime lock with the
    # interpreter lock held. Each waits only for a holder that never wants the interpreter lock.
    q = compiled('{sunny, rainy} <- source("/weather", Categorical). wet if rainy. wet -> target("/wet").')
    circuit = q.get_reactive_circuit()
    graphviz.set("dot", delay=b"1.0")
    entered = threading.Event()
    outcome = {}

    def draw():
        circuit.to_svg("c.svg", False)
        outcome["drawn"] = True

    def make_writer():
        entered.set()
        outcome["writer"] = q.make_categorical_writer("/weather")

    started = time.monotonic()
    drawing = threading.Thread(target=draw, daemon=True)
    drawing.start()
    wait_until((graphviz.log / "dot.started").exists, "dot never started")
    making = threading.Thread(target=make_writer, daemon=True)
    making.start()
    assert entered.wait(TIMEOUT)
    again = q.get_reactive_circuit()
    for thread in (drawing, making):
        thread.join(TIMEOUT)
        assert not thread.is_alive(), "deadlock"
    assert time.monotonic() - started < TIMEOUT
    assert outcome["drawn"] and outcome["writer"].n_categories() == 2
    assert type(again) is quorl.ReactiveCircuit
    assert graphviz.files() == {"c.svg": "<svg>from dot</svg>\n"}
