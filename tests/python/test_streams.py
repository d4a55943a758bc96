"""Readers, timed writers and SharedVector on compiled runtimes: what a reader applies, what a timed
writer starts from and sends after a `set`, refused frequencies, and stopping."""
import pathlib
import time

import numpy
import pytest

import quorl
from runtime_support import (TIMEOUT, compiled, leaf_index, needs_failing_allocations, thread_ids, wait_for,
                             wait_for_leaf)
from test_robustness import run_python

MODEL = """
r <- source("/s/r", Probability).
door <- source("/s/door", Probability).
count <- source("/count", Number).
t if r and door and count > 50.
t -> target("/t").
"""


def test_an_inverted_reader_fed_by_a_timed_writer_takes_the_complement_of_each_set():
    q = compiled(MODEL, "Fuzzy", 2)
    assert q.read(0, "/r", True) is None
    shared = q.make_timed_writer("/r", 1000.0)
    assert type(shared) is quorl.SharedVector
    assert shared.get() == [1.0, 1.0]  # leaf r holds [0, 0], which the inverted reader takes as 1 - 1
    assert shared.set([0.2, 0.7]) is None
    wait_for_leaf(q, "r", [0.8, 0.3], 1e-15)
    shared.set(numpy.array([0.5, 1.0]))
    wait_for_leaf(q, "r", [0.5, 0.0])
    assert shared.get() == [0.5, 1.0]
    q.stop_timed_writers()


def test_a_slow_timed_writer_stops_at_once_with_its_runtime():
    q = compiled(MODEL)
    q.read(leaf_index(q, "-r"), "/x", False)
    before = thread_ids()
    shared = q.make_timed_writer("/x", 0.001)  # the next send would come after 1000 s
    writer_thread = thread_ids() - before
    assert len(writer_thread) == 1
    assert shared.get() == [1.0]  # the twin's value: its first send changes nothing
    started = time.monotonic()
    del q
    assert time.monotonic() - started < TIMEOUT / 2
    assert not writer_thread & thread_ids()  # joined
    shared.set([0.25])  # the vector outlives its writer and runtime
    assert shared.get() == [0.25]


@pytest.mark.parametrize("channel, initial", [
    ("/s/r", [0.25]),               # a source's topic: its atom's leaf, not the twin
    ("count_gt_50", [1.0]),         # a comparison's channel: its leaf
])
def test_a_timed_writer_starts_from_what_its_channel_feeds(channel, initial):
    q = compiled(MODEL)
    q.make_writer("/s/r").write([0.25], None)
    q.make_writer("/count").write([60.0], None)
    wait_for_leaf(q, "r", [0.25])
    wait_for_leaf(q, "count_gt_50", [1.0])
    assert q.make_timed_writer(channel, 0.001).get() == initial
    q.stop_timed_writers()


def test_timed_writers_start_in_probability_form_with_every_lane():
    # The twin -r is leaf 1 and holds 1.0; under ProbGradient its gradient lane is lane 2.
    lanes = len(compiled(MODEL).get_names()) + 1
    gradient = [1.0, 0.0, 1.0] + [0.0] * (lanes - 3)
    for semiring, initial in [("LogProb", [1.0]), ("MaxProduct", [1.0]), ("Boolean", [1.0]),
                              ("ProbGradient", gradient)]:
        q = compiled(MODEL, semiring)
        q.read(leaf_index(q, "-r"), "/twin", False)
        assert q.make_timed_writer("/twin", 0.001).get() == pytest.approx(initial, rel=0, abs=1e-15)
        q.stop_timed_writers()


def test_shared_vectors_take_the_lanes_of_their_runtime_and_two_writers_on_one_name_are_independent():
    q = compiled(MODEL, "Fuzzy", 3)
    q.read(leaf_index(q, "door"), "/mine", False)
    first, second = q.make_timed_writer("/mine", 1000.0), q.make_timed_writer("/mine", 1000.0)
    assert first.get() == second.get() == [0.0, 0.0, 0.0]
    first.set([0.5])
    second.set((1, 0, 1))
    assert (first.get(), second.get()) == ([0.5], [1.0, 0.0, 1.0])
    for value, error, message in [
            ("0.5", TypeError, None),
            ([], ValueError, "argument 'value': 0 lanes, but value_size is 3: give 3 lanes, or 1 for every lane"),
            ((1, 2, 3), ValueError, "argument 'value': lane 1 is 2, not a probability in [0, 1]")]:
        with pytest.raises(error) as caught:
            first.set(value)
        assert str(caught.value).startswith("argument 'value': ")
        assert message is None or caught.value.args == (message,)
    assert first.get() == [0.5]
    q.stop_timed_writers()


NOT_POSITIVE = " is not a finite number above 0"


@pytest.mark.parametrize("frequency, message", [
    (0.0, "0" + NOT_POSITIVE),
    (-1.0, "-1" + NOT_POSITIVE),
    (-0.0, "-0" + NOT_POSITIVE),
    (float("nan"), "nan" + NOT_POSITIVE),
    (float("-inf"), "-inf" + NOT_POSITIVE),
    (float("inf"), "inf" + NOT_POSITIVE),
    (1e-20, "cannot derive a period from the frequency 1e-20: value is either too big or NaN"),
])
def test_a_frequency_without_a_period_is_refused_and_the_runtime_stays_usable(frequency, message):
    q = compiled(MODEL)
    q.read(0, "/f", False)
    before = thread_ids()
    with pytest.raises(ValueError) as caught:
        q.make_timed_writer("/f", frequency)
    assert caught.value.args == ("argument 'frequency': " + message,)
    assert not thread_ids() - before
    q.make_timed_writer("/f", 1000.0).set([0.5])
    wait_for_leaf(q, "r", [0.5])
    assert q.stop_timed_writers() is None


def test_a_reader_takes_a_leaf_added_after_the_compile():
    q = compiled(MODEL, "ProbGradient")
    leaves = len(q.get_names())
    with pytest.raises(IndexError):
        q.read(leaves, "/late", False)  # past the leaves
    assert q.get_reactive_circuit().add_leaf([0.9], 0.0, "late") == leaves
    q.read(leaves, "/late", False)
    late = q.make_timed_writer("/late", 1000.0)
    assert late.get()[0] == 0.9
    late.set([0.35])
    wait_for(lambda: q.get_values()[leaves][0], 0.35)
    q.stop_timed_writers()


def test_stopping_timed_writers_joins_their_threads_and_may_be_repeated():
    q = compiled(MODEL)
    assert q.stop_timed_writers() is None
    for k in range(3):
        q.read(leaf_index(q, "door"), f"/w{k}", False)
    before = thread_ids()
    shared = [q.make_timed_writer(f"/w{k}", 1000.0) for k in range(3)]
    writers = thread_ids() - before
    assert len(writers) == 3
    assert q.stop_timed_writers() is None
    assert not writers & thread_ids()
    assert q.stop_timed_writers() is None
    shared[0].set([0.5])
    assert shared[0].get() == [0.5]


@pytest.mark.parametrize("call, error, message", [
    (lambda q: q.read(2**32, "/x", False), OverflowError, "out of range integral type conversion attempted"),
    (lambda q: q.read(0, "/x", 1), TypeError, "argument 'invert': 'int' object cannot be cast as 'bool'"),
    (lambda q: q.read(0, None, False), TypeError, "argument 'channel': 'NoneType' object cannot be cast as 'str'"),
    (lambda q: q.make_timed_writer("/x", "fast"), TypeError, None),
    (lambda q: q.stop_timed_writers(1), TypeError, "Quorl.stop_timed_writers() takes no arguments (1 given)"),
])
def test_argument_refusals(call, error, message):
    q = compiled(MODEL)
    before = thread_ids()
    with pytest.raises(error) as caught:
        call(q)
    assert type(caught.value) is error
    if message is not None:
        assert caught.value.args == (message,)
    assert not thread_ids() - before


@needs_failing_allocations
def test_a_thread_the_system_refuses_raises_and_leaves_the_runtime_and_the_earlier_reader_working():
    # Under an address-space limit too tight for a thread's stack, the system refuses new threads.
    # Timed writers that never end are made until one is refused, so no cached stack is left.
    finished = run_python(f"""
        import errno, os, resource, sys, time
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import quorl
        from runtime_support import others_asleep, thread_ids, wait_for_leaf
        q = quorl.Quorl.compile({MODEL!r}, 1, False, "Fuzzy")
        q.read(0, "/rr", False)
        q.read(1, "/held", False)
        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 1024 * 1024, hard))
        def refused_writer():
            for attempt in range(100):
                try:
                    q.make_timed_writer("/held", 0.001)
                except quorl.PanicException as refusal:
                    return refusal.args
        # A thread that ends after the refusal (one whose first allocation found no room) leaves
        # its stack to the next: writers are made again until the threads settle with none ended.
        for attempt in range(10):
            refusals = [refused_writer()]
            threads = thread_ids()
            deadline = time.monotonic() + 10
            while not others_asleep() and time.monotonic() < deadline:
                time.sleep(0.001)
            if thread_ids() >= threads:
                break
        for call in (lambda: q.read(1, "/fresh", True), lambda: q.make_timed_writer("/rr", 1000.0)):
            try:
                call()
                refusals.append("started")
            except quorl.PanicException as refusal:
                refusals.append(refusal.args)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        expected = ("failed to spawn thread: " + os.strerror(errno.EAGAIN) + f" (os error {{errno.EAGAIN}})",)
        print(refusals == [expected] * 3 or refusals)
        q.make_timed_writer("/rr", 1000.0).set([0.25])
        wait_for_leaf(q, "r", [0.25])  # the earlier reader, not inverted
        q.stop_timed_writers()
        print("usable")
    """)
    assert (finished.returncode, finished.stdout, finished.stderr) == (0, "True\nusable\n", "")
