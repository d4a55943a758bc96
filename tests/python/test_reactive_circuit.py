"""ReactiveCircuit: building, feeding and updating circuits, checked against closed-form
probabilities of the models the circuits are built from."""
import gc
import itertools
import math
import random

import pytest

import quorl
from runtime_support import needs_failing_allocations

RC = quorl.ReactiveCircuit
BROKEN_LOCK = "a previous operation failed while holding this lock; the object can no longer be used"


def approx(values):
    return pytest.approx(values, rel=1e-12, abs=1e-15)


# Models over independent atoms: (name, atom count, the predicate whose worlds become the rows,
# the closed-form probability of the predicate).
MODELS = [
    ("noisy-or", 3, lambda w: any(w), lambda p: 1 - math.prod(1 - q for q in p)),
    ("conjunction", 3, lambda w: all(w), lambda p: math.prod(p)),
    ("exclusive-or", 2, lambda w: w[0] != w[1], lambda p: p[0] * (1 - p[1]) + p[1] * (1 - p[0])),
    # alarm <- P(0.9) if burglary; alarm <- P(0.2) if earthquake: atoms b, e, c1, c2.
    ("burglary", 4, lambda w: (w[0] and w[2]) or (w[1] and w[3]),
     lambda p: 1 - (1 - p[0] * p[2]) * (1 - p[1] * p[3])),
]


class Model:
    """Atom i is fed to leaf 2i, its complement to leaf 2i + 1; each target's rows are the
    worlds in which its predicate holds."""

    def __init__(self, lanes, atom_count, seed):
        rng = random.Random(seed)
        self.rc = RC(lanes)
        self.lanes = lanes
        self.p = [[rng.uniform(0.05, 0.95) for _ in range(lanes)] for _ in range(atom_count)]
        for i, p in enumerate(self.p):
            assert self.rc.add_leaf(p, 0.0, f"a{i}") == 2 * i
            assert self.rc.add_leaf([1 - q for q in p], 0.0, f"-a{i}") == 2 * i + 1

    def add_target(self, token, atoms, predicate):
        rows = [[2 * a + (not world[k]) for k, a in enumerate(atoms)]
                for world in itertools.product([True, False], repeat=len(atoms)) if predicate(world)]
        self.rc.add_sum_product(rows, token)

    def set_atom(self, i, p, timestamp):
        self.p[i] = p
        self.rc.update_leaf(2 * i, p, timestamp)
        self.rc.update_leaf(2 * i + 1, [1 - q for q in p], timestamp)

    def expected(self, atoms, closed_form):
        return [closed_form([self.p[a][lane] for a in atoms]) for lane in range(self.lanes)]


@pytest.mark.parametrize("name, count, predicate, closed_form", MODELS, ids=[m[0] for m in MODELS])
def test_targets_follow_their_leaves(name, count, predicate, closed_form):
    model = Model(3, count + 1, seed=count)
    # Two targets: one over atoms 0..count-1, one over atoms 1..count, so they share some leaves.
    first, second = list(range(count)), list(range(1, count + 1))
    model.add_target("/first", first, predicate)
    model.add_target("/second", second, predicate)

    values = model.rc.update()
    assert values == {"/first": approx(model.expected(first, closed_form)),
                      "/second": approx(model.expected(second, closed_form))}
    assert model.rc.update() == {}

    # Atom 0 is read by the first target only.
    model.set_atom(0, [0.5, 0.0, 1.0], 1.0)
    assert model.rc.update() == {"/first": approx(model.expected(first, closed_form))}

    model.set_atom(count, [0.3, 0.6, 0.9], 2.0)
    assert model.rc.update() == {"/second": approx(model.expected(second, closed_form))}

    full = model.rc.full_update()
    assert full == {"/first": approx(model.expected(first, closed_form)),
                    "/second": approx(model.expected(second, closed_form))}
    assert model.rc.full_update() == full


def test_changes_within_the_tolerance_are_ignored_and_lane_counts_always_count():
    # LogProb leaves hold ln p, so the 0.001 tolerance applies to ln p.
    rc = RC(2)
    rc.add_leaf([0.9], 0.0, "a")  # one lane, read by every lane of the node
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": approx([0.9, 0.9])}
    rc.update_leaf(0, [0.9005], 1.0)  # ln 0.9005 - ln 0.9 = 0.00056
    assert rc.update() == {}
    rc.update_leaf(0, [0.902], 1.0)   # 0.0022
    assert rc.update() == {"t": approx([0.902, 0.902])}
    rc.update_leaf(0, [0.902, 0.902], 2.0)  # equal lanes, but two of them
    assert rc.update() == {"t": approx([0.902, 0.902])}


def test_a_leaf_no_row_reads_marks_nothing():
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "read")
    rc.add_leaf([0.5], 0.0, "unread")
    rc.add_sum_product([[0]], "t")
    rc.update()
    rc.update_leaf(1, [0.9], 1.0)
    assert rc.update() == {}


def test_leaves_get_consecutive_indices_whatever_their_names():
    rc = RC(1)
    assert [rc.add_leaf([0.5], 0.0, name) for name in ["", "x", "x", ""]] == [0, 1, 2, 3]


def test_rows_and_targets():
    rc = RC(2)
    for p in (0.5, 0.25, 0.2):
        rc.add_leaf([p], 0.0, "")
    rc.add_sum_product([], "/empty")            # a node without rows: the semiring's zero
    rc.add_sum_product([[]], "/one")            # an empty row: the semiring's one
    rc.add_sum_product([[2, 1, 2]], "/shared")  # a leaf named twice is read once
    rc.add_sum_product([[0], [2, 1, 2]], "/shared")  # rows join the token's node; equal rows count
    rc.add_sum_product([[0]], "")               # an empty token is a token
    assert rc.update() == {"/empty": [0.0, 0.0], "/one": [1.0, 1.0], "": approx([0.5, 0.5]),
                           "/shared": approx([0.5 + 2 * 0.25 * 0.2] * 2)}


def test_a_zero_probability_is_stored_as_negative_infinity_and_reads_back_as_zero():
    rc = RC(1)
    rc.add_leaf([0.0], 0.0, "never")
    rc.add_leaf([0.5], 0.0, "half")
    rc.add_sum_product([[0], [0, 1]], "t")
    assert rc.update() == {"t": [0.0]}


@pytest.mark.parametrize("args, error, message", [
    ((1, [], "t"), "PanicException", "sum_product cannot be empty!"),
    ((0, [], ""), "PanicException", "sum_product cannot be empty!"),
    ((0, [[0]], ""), "PanicException", "target_token cannot be empty!"),
    ((0, [[0]], "t"), "ValueError", "value_size needs to be positive integer greater than 0!"),
    ((0, [[]], "t"), "ValueError", "value_size needs to be positive integer greater than 0!"),
    ((1, [[0]], "t"), "IndexError", "index out of bounds: the len is 0 but the index is 0"),
    ((2, [[], [3, 1]], "t"), "IndexError", "index out of bounds: the len is 0 but the index is 3"),
])
def test_from_sum_product_refusals(args, error, message):
    with pytest.raises(BaseException) as caught:
        RC.from_sum_product(*args)
    assert type(caught.value).__name__ == error
    assert caught.value.args == (message,)


def test_from_sum_product_of_empty_rows_makes_a_working_circuit():
    rc = RC.from_sum_product(2, [[], []], "t")
    assert rc.update() == {"t": approx([2.0, 2.0])}  # two rows of the semiring's one
    assert rc.add_leaf([0.5], 0.0, "a") == 0
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": approx([2.5, 2.5])}


def test_a_value_size_of_zero_is_refused_as_a_bad_argument():
    with pytest.raises(ValueError) as caught:
        RC(0)
    assert type(caught.value) is ValueError
    assert caught.value.args == ("value_size needs to be positive integer greater than 0!",)


def test_leaf_indices_past_the_leaves_are_refused_and_change_nothing():
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_leaf([0.25], 0.0, "b")
    rc.add_sum_product([[0, 1]], "t")
    rc.update()
    with pytest.raises(IndexError, match=r"^index out of bounds: the len is 2 but the index is 2$"):
        rc.update_leaf(2, [0.9], 1.0)
    with pytest.raises(IndexError, match=r"^index out of bounds: the len is 2 but the index is 7$"):
        rc.add_sum_product([[0], [1, 7]], "other")
    with pytest.raises(IndexError, match=r"^index out of bounds: the len is 2 but the index is 4$"):
        rc.add_sum_product([[4]], "t")
    # Nothing was added or marked, and the circuit stays usable.
    assert rc.update() == {}
    assert rc.full_update() == {"t": approx([0.125])}
    rc.update_leaf(1, [1.0], 1.0)
    assert rc.update() == {"t": approx([0.5])}


def test_a_lane_count_that_evaluation_could_not_combine_is_refused_at_the_call():
    rc = RC(2)
    for _ in range(2):
        with pytest.raises(ValueError) as raised:
            rc.add_leaf([0.5, 0.5, 0.5], 0.0, "three lanes")  # a two-lane product cannot read it
        assert raised.value.args == (
            "argument 'initial_value': 3 lanes, but value_size is 2: give 2 lanes, or 1 for every lane",)
    assert rc.add_leaf([0.5], 0.0, "one lane") == 0
    rc.add_leaf([0.5, 0.25], 0.0, "fine")
    rc.add_sum_product([[0, 1]], "t")
    rc.add_sum_product([[1]], "u")
    with pytest.raises(ValueError):
        rc.update_leaf(0, [0.5, 0.5, 0.5], 1.0)
    assert rc.update() == {"t": approx([0.25, 0.125]), "u": approx([0.5, 0.25])}


def test_gradient_methods_need_the_prob_gradient_semiring_and_leave_the_marks():
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_sum_product([[0]], "t")
    for call, message in [(rc.gradient_update, "gradient_update requires the ProbGradient semiring"),
                          (rc.full_gradient_update, "full_gradient_update requires the ProbGradient semiring"),
                          (lambda: rc.fit({"a": 1.0}, 0.1, 1.0, None, 1.0),
                           "fit requires the ProbGradient semiring")]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert type(caught.value) is RuntimeError and caught.value.args == (message,)
    assert rc.update() == {"t": approx([0.5])}


def test_an_exception_under_the_circuit_lock_breaks_the_lock_for_every_holder():
    rc = RC(2**60)  # an edge memory needs more memory than any machine has
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_sum_product([[0]], "t")
    with pytest.raises(MemoryError):
        rc.drop_leaf(0)  # fails halfway through the edit: the structure cannot be trusted
    for call in [rc.update, rc.full_update, lambda: rc.add_leaf([0.5], 0.0, "b"),
                 lambda: rc.update_leaf(0, [0.1], 1.0), lambda: rc.add_sum_product([[0]], "u")]:
        try:
            call()
        except Exception:  # noqa: BLE001 - the broken-lock failure must not be caught here
            pytest.fail("the broken-lock failure was caught as an Exception")
        except BaseException as caught:
            assert type(caught).__name__ == "PanicException"
            assert caught.args == (BROKEN_LOCK,)
        else:
            pytest.fail("a broken lock was taken")
    # Other circuits are untouched.
    assert RC.from_sum_product(1, [[]], "t").update() == {"t": [1.0]}


@needs_failing_allocations
@pytest.mark.parametrize("update", ["update", "full_update"])
def test_memory_exhausted_by_an_update_leaves_the_circuit_usable(update):
    rc = RC(2**40)  # evaluation fails to allocate before it writes anything
    rc.add_sum_product([[]], "t")
    for _ in range(2):
        with pytest.raises(MemoryError):
            getattr(rc, update)()
    assert rc.add_leaf([0.5], 0.0, "a") == 0
    rc.update_leaf(0, [0.25], 1.0)


def test_the_panic_exception_derives_directly_from_base_exception():
    with pytest.raises(BaseException) as caught:
        RC.from_sum_product(1, [], "t")
    panic = type(caught.value)
    assert panic.__name__ == "PanicException"
    assert panic.__bases__ == (BaseException,)
    assert not issubclass(panic, Exception)
    with pytest.raises(BaseException) as again:
        RC.from_sum_product(1, [[]], "")
    assert type(again.value) is panic


def test_an_update_with_nothing_to_evaluate_returns_a_new_empty_dict_each_time():
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": [0.5]}
    first = rc.update()
    assert first == {}
    first["t"] = [1.0]
    assert rc.update() == {}
    rc.update_leaf(0, [0.25], 1.0)
    assert rc.update() == {"t": [0.25]}
    assert rc.update() == {}


@pytest.mark.parametrize("enabled", [True, False])
def test_a_large_result_leaves_the_collector_as_it_found_it(enabled):
    rc = RC(1)
    for t in range(100):
        rc.add_leaf([t / 100], 0.0, "")
        rc.add_sum_product([[t]], f"/t{t}")
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        result = rc.full_update()
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
    assert len(result) == 100 and result["/t37"] == approx([0.37])


CERTAIN_MODEL = ('p <- source("/p", Probability). door <- source("/door", Boolean). '
                 'temp <- source("/temp", Number). a if p. a if door. a if temp > 50.0. a -> target("/a").')


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"])
@pytest.mark.parametrize("certain", [0.0, 1.0])
def test_update_leaf_with_the_held_value_is_no_change_in_every_semiring(semiring, certain):
    # Under LogProb and MaxProduct a probability of 0 is held as -inf, and -inf - (-inf) is NaN:
    # equal lanes must still be no change.
    q = quorl.Quorl.compile(CERTAIN_MODEL, semiring=semiring)
    rc = q.get_reactive_circuit()
    names = q.get_names()
    for leaf in ["p", "door", "temp_gt_50"]:
        index = names.index(leaf)
        rc.full_update()
        rc.update_leaf(index, [certain], 1.0)
        rc.update_leaf(index + 1, [1.0 - certain], 1.0)
        rc.update()
        frequencies = q.get_frequencies()
        for k in range(10):
            rc.update_leaf(index, [certain], 2.0 + 0.1 * k)
            rc.update_leaf(index + 1, [1.0 - certain], 2.0 + 0.1 * k)
            assert rc.update() == {}, (leaf, k)
        assert q.get_frequencies() == frequencies
        assert q.get_frequencies()[index] == 0.0  # one change at most, never the write rate
