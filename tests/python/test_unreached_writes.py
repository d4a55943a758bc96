"""Writes that can reach nothing raise: a writer of any kind once its Quorl and every
ReactiveCircuit taken from it are gone, whose receiving threads have then ended. SharedVector.set,
a store into a shared vector, still succeeds once its timed writer has stopped, and nothing is
sent. The runtime goes on: new writers and timed writers work."""
import gc

import pytest

import quorl
from runtime_support import compiled, leaf_value, raises_thousands_of_times, thread_ids, wait_for, wait_for_leaf
from test_resources import assert_counts_stable, fail_each

MODEL = """
p <- source("/p", Probability).
b <- source("/b", Boolean).
n <- source("/n", Number).
d <- source("/d", Density).
{x, y} <- source("/c", Categorical).
t if p and b and n > 0.5 and d > 0.5 and x.
t -> target("/t").
"""

UNREACHED = "^the value reaches nothing: no thread receives this writer's channel any more"

# Per writer kind: how the writer is made, one write, and the leaf that shows it with its value.
WRITERS = [
    pytest.param(lambda q: q.make_writer("/p"), lambda w: w.write([0.3], None), "p", [0.3], id="Probability"),
    pytest.param(lambda q: q.make_writer("/b"), lambda w: w.write(True, None), "b", [1.0], id="Boolean"),
    pytest.param(lambda q: q.make_writer("/n"), lambda w: w.write([1.0], None), "n_gt_0_5", [1.0], id="Number"),
    pytest.param(lambda q: q.make_writer("/d"), lambda w: w.write("uniform", [[0.0], [2.0]], None), "d_gt_0_5",
                 [0.75], id="Density"),
    pytest.param(lambda q: q.make_categorical_writer("/c"), lambda w: w.write([0.4, 0.6], None), "x", [0.4],
                 id="Categorical"),
]


@pytest.mark.parametrize("make, write, leaf, value", WRITERS)
def test_a_write_raises_once_the_quorl_and_its_circuits_are_gone(make, write, leaf, value):
    q = compiled(MODEL)
    writer = make(q)
    assert write(writer) is None
    wait_for_leaf(q, leaf, value, 1e-12)
    del q
    gc.collect()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=UNREACHED):
            write(writer)
    # The runtime goes on: a new compile's writer of the kind feeds it.
    again = compiled(MODEL)
    assert write(make(again)) is None
    wait_for_leaf(again, leaf, value, 1e-12)


def test_writes_reach_a_circuit_kept_by_a_reactive_circuit_until_it_goes():
    q = compiled(MODEL, "Fuzzy")
    writers = [q.make_writer("/p"), q.make_writer("/b"), q.make_writer("/n"), q.make_writer("/d"),
               q.make_categorical_writer("/c")]
    circuit = q.get_reactive_circuit()
    del q
    gc.collect()
    writers[0].write([0.3], None)
    writers[1].write(True, None)
    writers[2].write([1.0], None)
    writers[3].write("uniform", [[0.0], [2.0]], None)
    writers[4].write([0.4, 0.6], None)
    # min(p, b, n > 0.5, d > 0.5, x) under Fuzzy: 0.3.
    wait_for(lambda: circuit.full_update()["/t"], [0.3], 1e-12)
    writers[0].write([0.2], None)
    wait_for(lambda: circuit.full_update()["/t"], [0.2], 1e-12)
    del circuit
    gc.collect()
    for writer, write in zip(writers, [lambda w: w.write([0.3], None), lambda w: w.write(True, None),
                                       lambda w: w.write([1.0], None),
                                       lambda w: w.write("uniform", [[0.0], [2.0]], None),
                                       lambda w: w.write([0.4, 0.6], None)]):
        with pytest.raises(RuntimeError, match=UNREACHED):
            write(writer)


def test_a_number_source_without_comparisons_takes_writes_after_its_quorl_is_gone():
    # Its writer has no channel at all: it never sent anything, before or after.
    q = compiled('n <- source("/n", Number). t <- P(0.5). t -> target("/t").')
    writer = q.make_writer("/n")
    del q
    gc.collect()
    assert writer.write([1.0], None) is None


@pytest.mark.parametrize("end", ["stop_timed_writers", "the Quorl is gone"])
def test_shared_vector_set_still_stores_once_its_timed_writer_has_stopped_and_nothing_is_sent(end):
    # A ReactiveCircuit keeps the circuit, and so its receiving threads, after the Quorl is gone.
    q = compiled('p <- source("/p", Probability). t if p. t -> target("/t").')
    circuit = q.get_reactive_circuit()
    p = q.make_writer("/p")
    before = thread_ids()
    shared = q.make_timed_writer("/p", 1000.0)
    writer_thread = thread_ids() - before
    assert shared.set([0.25]) is None
    wait_for(lambda: circuit.full_update()["/t"], [0.25], 1e-12)
    if end == "stop_timed_writers":
        q.stop_timed_writers()
    else:
        del q
        gc.collect()
    assert not writer_thread & thread_ids()  # joined: nothing can send the vector any more
    for value in ([0.75], [0.125]):
        assert shared.set(value) is None
        assert shared.get() == value
    # A value it does not take is still refused as such, and changes nothing.
    with pytest.raises(ValueError):
        shared.set([1.5])
    assert shared.get() == [0.125]
    # The leaf keeps the value sent last; the channel still feeds it.
    assert circuit.full_update()["/t"] == [0.25]
    p.write([0.5], None)
    wait_for(lambda: circuit.full_update()["/t"], [0.5], 1e-12)
    if end == "stop_timed_writers":
        # The runtime goes on: a new timed writer feeds it.
        again = q.make_timed_writer("/p", 1000.0)
        again.set([0.625])
        wait_for_leaf(q, "p", [0.625], 1e-12)
        q.stop_timed_writers()
        assert leaf_value(q, "p") == [0.625]


@raises_thousands_of_times
def test_unreached_writes_keep_reference_counts():
    q = compiled(MODEL)
    probability, boolean, number, density = (q.make_writer(c) for c in ("/p", "/b", "/n", "/d"))
    categorical = q.make_categorical_writer("/c")
    del q
    gc.collect()
    value, params, row, name = [0.5], [[0.0], [1.0]], [0.4, 0.6], "normal"
    objects = [probability, boolean, number, density, categorical, value, params, params[0], row, name]

    def failing(i):
        fail_each([(lambda: probability.write(value, None), RuntimeError),
                   (lambda: boolean.write(True, float(i)), RuntimeError),
                   (lambda: number.write(value, None), RuntimeError),
                   (lambda: density.write(name, params, None), RuntimeError),
                   (lambda: categorical.write(row, None), RuntimeError)])

    assert_counts_stable(objects, failing)


@pytest.mark.parametrize("method", [quorl.ProbabilityWriter.write, quorl.BooleanWriter.write,
                                    quorl.NumberWriter.write, quorl.DensityWriter.write,
                                    quorl.CategoricalWriter.write],
                         ids=lambda method: method.__qualname__)
def test_help_says_when_a_write_raises_for_reaching_nothing(method):
    raised = method.__doc__.partition("Raises ")[2]
    assert "`RuntimeError`" in raised
    assert ("`Quorl`" in raised) and ("gone" in raised)


def test_help_says_that_shared_vector_set_still_stores_once_its_writer_has_stopped():
    doc = quorl.SharedVector.set.__doc__
    assert "`RuntimeError`" not in doc
    assert "stopped" in doc and "still stores" in doc and "nothing sends it" in doc
