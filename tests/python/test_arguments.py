"""Argument sorting and conversion: the exact texts of every refusal, and what is accepted."""
import array
import pathlib

import numpy
import pytest

import quorl

RC = quorl.ReactiveCircuit


@pytest.fixture
def circuit():
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_leaf([0.25], 0.0, "b")
    rc.add_sum_product([[0, 1]], "/t")
    rc.update()
    return rc


# (call on the fixture circuit, exact message)
SORTING_ERRORS = [
    (lambda rc: rc.update_leaf(),
     "ReactiveCircuit.update_leaf() missing 3 required positional arguments: "
     "'leaf_index', 'new_value', and 'timestamp'"),
    (lambda rc: rc.update_leaf(0),
     "ReactiveCircuit.update_leaf() missing 2 required positional arguments: 'new_value' and 'timestamp'"),
    (lambda rc: rc.update_leaf(0, [1.0]),
     "ReactiveCircuit.update_leaf() missing 1 required positional argument: 'timestamp'"),
    (lambda rc: rc.update_leaf(new_value=[1.0]),
     "ReactiveCircuit.update_leaf() missing 2 required positional arguments: 'leaf_index' and 'timestamp'"),
    (lambda rc: rc.update_leaf(0, [1.0], 1.0, 4),
     "ReactiveCircuit.update_leaf() takes 3 positional arguments but 4 were given"),
    (lambda rc: rc.add_sum_product([[0]], "t", 3),
     "ReactiveCircuit.add_sum_product() takes 2 positional arguments but 3 were given"),
    (lambda rc: rc.update_leaf(leaf_index=0, new_value=[1.0], timestamp=1.0, x=3),
     "ReactiveCircuit.update_leaf() got an unexpected keyword argument 'x'"),
    (lambda rc: rc.update_leaf(0, [1.0], 1.0, leaf_index=0),
     "ReactiveCircuit.update_leaf() got multiple values for argument 'leaf_index'"),
    (lambda rc: rc.fit({}, 1.0, 1.0, None),
     "ReactiveCircuit.fit() missing 1 required positional argument: 'timestamp'"),
    (lambda rc: RC.from_sum_product(1, [[]], "t", 4),
     "ReactiveCircuit.from_sum_product() takes 3 positional arguments but 4 were given"),
    (lambda rc: RC.from_sum_product(target_token="t"),
     "ReactiveCircuit.from_sum_product() missing 2 required positional arguments: "
     "'value_size' and 'sum_product'"),
    (lambda rc: RC(),
     "ReactiveCircuit.__new__() missing 1 required positional argument: 'value_size'"),
    (lambda rc: RC(1, 2),
     "ReactiveCircuit.__new__() takes 1 positional arguments but 2 were given"),
    (lambda rc: RC(1, value_size=1),
     "ReactiveCircuit.__new__() got multiple values for argument 'value_size'"),
    (lambda rc: RC(size=1),
     "ReactiveCircuit.__new__() got an unexpected keyword argument 'size'"),
    (lambda rc: rc.adapt(1.0),
     "ReactiveCircuit.adapt() missing 1 required positional argument: 'number_bins'"),
    (lambda rc: rc.adapt(1.0, 2, 3), "ReactiveCircuit.adapt() takes 2 positional arguments but 3 were given"),
    (lambda rc: rc.adapt(bin_size=1.0, number_bins=2, x=3),
     "ReactiveCircuit.adapt() got an unexpected keyword argument 'x'"),
    (lambda rc: rc.adapt(1.0, bin_size=1.0), "ReactiveCircuit.adapt() got multiple values for argument 'bin_size'"),
    (lambda rc: rc.drop_leaf(), "ReactiveCircuit.drop_leaf() missing 1 required positional argument: 'index'"),
    (lambda rc: rc.lift_leaf(0, 1), "ReactiveCircuit.lift_leaf() takes 1 positional arguments but 2 were given"),
    (lambda rc: rc.to_dot(file="c.dot"), "ReactiveCircuit.to_dot() got an unexpected keyword argument 'file'"),
    (lambda rc: rc.to_svg("/nowhere/c.svg"),
     "ReactiveCircuit.to_svg() missing 1 required positional argument: 'keep_dot'"),
    (lambda rc: rc.to_svg(keep_dot=True),
     "ReactiveCircuit.to_svg() missing 1 required positional argument: 'path'"),
    (lambda rc: rc.to_combined_svg(),
     "ReactiveCircuit.to_combined_svg() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("call, message", SORTING_ERRORS)
def test_argument_sorting_errors(circuit, call, message):
    with pytest.raises(TypeError) as caught:
        call(circuit)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_no_argument_methods_refuse_arguments(circuit):
    with pytest.raises(TypeError, match=r"^ReactiveCircuit\.update\(\) takes no arguments \(1 given\)$"):
        circuit.update(1)


def test_an_unbound_call_on_another_class_is_refused():
    for call, name in [(lambda: RC.update(5), "update"), (lambda: RC.update_leaf(5, 0, [1.0], 1.0), "update_leaf")]:
        with pytest.raises(TypeError) as caught:
            call()
        assert caught.value.args == (
            f"descriptor '{name}' for 'builtins.ReactiveCircuit' objects doesn't apply to a 'int' object",)


class Floaty:
    """A number whose conversion raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class Indexy:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# (call, exception class, exact message); TypeErrors carry the argument's name, others do not.
CONVERSION_ERRORS = [
    # count
    (lambda rc: RC(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda rc: RC(2**64), OverflowError, "int too big to convert"),
    (lambda rc: RC(1.0), TypeError, "argument 'value_size': 'float' object cannot be interpreted as an integer"),
    (lambda rc: RC("1"), TypeError, "argument 'value_size': 'str' object cannot be interpreted as an integer"),
    (lambda rc: RC(None), TypeError,
     "argument 'value_size': 'NoneType' object cannot be interpreted as an integer"),
    # index
    (lambda rc: rc.update_leaf(-1, [0.5], 1.0), OverflowError, "can't convert negative int to unsigned"),
    (lambda rc: rc.update_leaf(2**32, [0.5], 1.0), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda rc: rc.update_leaf(1.0, [0.5], 1.0), TypeError,
     "argument 'leaf_index': 'float' object cannot be interpreted as an integer"),
    # number
    (lambda rc: rc.update_leaf(0, [0.5], "1.0"), TypeError, "argument 'timestamp': must be real number, not str"),
    (lambda rc: rc.update_leaf(0, [0.5], None), TypeError,
     "argument 'timestamp': must be real number, not NoneType"),
    (lambda rc: rc.fit({}, 2**2000, 1.0, None, 1.0), OverflowError, "int too large to convert to float"),
    # text
    (lambda rc: rc.add_leaf([0.5], 0.0, 5), TypeError, "argument 'token': 'int' object cannot be cast as 'str'"),
    (lambda rc: rc.add_leaf([0.5], 0.0, b"a"), TypeError,
     "argument 'token': 'bytes' object cannot be cast as 'str'"),
    # list of numbers
    (lambda rc: rc.update_leaf(0, "0.5", 1.0), TypeError, "argument 'new_value': a str is not accepted as a sequence"),
    (lambda rc: rc.update_leaf(0, 0.5, 1.0), TypeError,
     "argument 'new_value': 'float' object cannot be cast as 'Sequence'"),
    (lambda rc: rc.update_leaf(0, {0: 0.5}, 1.0), TypeError,
     "argument 'new_value': 'dict' object cannot be cast as 'Sequence'"),
    (lambda rc: rc.update_leaf(0, {0.5}, 1.0), TypeError,
     "argument 'new_value': 'set' object cannot be cast as 'Sequence'"),
    (lambda rc: rc.update_leaf(0, [0.5, "x"], 1.0), TypeError,
     "argument 'new_value': must be real number, not str"),
    (lambda rc: rc.add_leaf(None, 0.0, "x"), TypeError,
     "argument 'initial_value': 'NoneType' object cannot be cast as 'Sequence'"),
    # rows of indices
    (lambda rc: rc.add_sum_product("01", "t"), TypeError,
     "argument 'sum_product': a str is not accepted as a sequence"),
    (lambda rc: rc.add_sum_product(["01"], "t"), TypeError,
     "argument 'sum_product': a str is not accepted as a sequence"),
    (lambda rc: rc.add_sum_product([0], "t"), TypeError,
     "argument 'sum_product': 'int' object cannot be cast as 'Sequence'"),
    (lambda rc: rc.add_sum_product([[0, 0.5]], "t"), TypeError,
     "argument 'sum_product': 'float' object cannot be interpreted as an integer"),
    (lambda rc: rc.add_sum_product([[0, -1]], "t"), OverflowError, "can't convert negative int to unsigned"),
    (lambda rc: rc.add_sum_product([[2**32]], "t"), OverflowError,
     "out of range integral type conversion attempted"),
    # map of numbers
    (lambda rc: rc.fit([("a", 1.0)], 1.0, 1.0, None, 1.0), TypeError,
     "argument 'gradients': 'list' object cannot be cast as 'dict'"),
    (lambda rc: rc.fit({1: 0.5}, 1.0, 1.0, None, 1.0), TypeError,
     "argument 'gradients': 'int' object cannot be cast as 'str'"),
    (lambda rc: rc.fit({"a": "0.5"}, 1.0, 1.0, None, 1.0), TypeError,
     "argument 'gradients': must be real number, not str"),
    # optional list of texts
    (lambda rc: rc.fit({}, 1.0, 1.0, "a", 1.0), TypeError, "argument 'atoms': a str is not accepted as a sequence"),
    (lambda rc: rc.fit({}, 1.0, 1.0, ["a", 1], 1.0), TypeError,
     "argument 'atoms': 'int' object cannot be cast as 'str'"),
    # structure edits, adaptation and drawing; no path below is reachable, so a conversion that
    # wrongly passed would show as OSError
    (lambda rc: rc.drop_leaf(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda rc: rc.drop_leaf(2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda rc: rc.drop_leaf(1.0), TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
    (lambda rc: rc.lift_leaf("0"), TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
    (lambda rc: rc.lift_leaf(2**64), OverflowError, "int too big to convert"),
    (lambda rc: rc.adapt("1.0", 2), TypeError, "argument 'bin_size': must be real number, not str"),
    (lambda rc: rc.adapt(1.0, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda rc: rc.adapt(1.0, 2**64), OverflowError, "int too big to convert"),
    (lambda rc: rc.adapt(1.0, 2.0), TypeError,
     "argument 'number_bins': 'float' object cannot be interpreted as an integer"),
    (lambda rc: rc.to_dot(5), TypeError, "argument 'path': 'int' object cannot be cast as 'str'"),
    (lambda rc: rc.to_dot(pathlib.Path("/nowhere/c.dot")), TypeError,
     "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
    (lambda rc: rc.to_svg(b"/nowhere/c.svg", True), TypeError,
     "argument 'path': 'bytes' object cannot be cast as 'str'"),
    (lambda rc: rc.to_svg("/nowhere/c.svg", 1), TypeError, "argument 'keep_dot': 'int' object cannot be cast as 'bool'"),
    (lambda rc: rc.to_svg("/nowhere/c.svg", None), TypeError,
     "argument 'keep_dot': 'NoneType' object cannot be cast as 'bool'"),
    (lambda rc: rc.to_svg("/nowhere/c.svg", numpy.int64(1)), TypeError,
     "argument 'keep_dot': 'int64' object cannot be cast as 'bool'"),
    (lambda rc: rc.to_combined_svg(None), TypeError, "argument 'path': 'NoneType' object cannot be cast as 'str'"),
    # the first failing argument in parameter order wins
    (lambda rc: rc.fit({1: 0.5}, "lr", "loss", "a", "t"), TypeError,
     "argument 'gradients': 'int' object cannot be cast as 'str'"),
    (lambda rc: rc.update_leaf(-1, "x", "y"), OverflowError, "can't convert negative int to unsigned"),
    # a failure of another class than TypeError passes unchanged
    (lambda rc: rc.update_leaf(0, [Floaty(ValueError("no float"))], 1.0), ValueError, "no float"),
    (lambda rc: rc.update_leaf(Indexy(-5), [0.5], 1.0), OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ERRORS)
def test_argument_conversion_errors(circuit, call, error, message):
    with pytest.raises(BaseException) as caught:
        call(circuit)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_a_string_that_cannot_be_encoded_raises_the_encoding_error(circuit):
    with pytest.raises(UnicodeEncodeError):
        circuit.add_leaf([0.5], 0.0, "\ud800")


def test_a_renamed_type_error_keeps_the_cause_of_the_original():
    rc = RC(1)
    root = KeyError("root")
    try:
        raise TypeError("inner") from root
    except TypeError as error:
        inner = error
    with pytest.raises(TypeError) as caught:
        rc.add_leaf([Floaty(inner)], 0.0, "x")
    assert str(caught.value) == "argument 'initial_value': inner"
    assert caught.value is not inner
    assert caught.value.__cause__ is root
    assert caught.value.__suppress_context__

    with pytest.raises(TypeError) as caught:
        rc.add_leaf([Floaty(TypeError("plain"))], 0.0, "x")
    assert str(caught.value) == "argument 'initial_value': plain"
    assert caught.value.__cause__ is None


def test_a_type_error_subclass_is_not_renamed():
    class Special(TypeError):
        pass

    with pytest.raises(Special, match="^special$"):
        RC(1).add_leaf([Floaty(Special("special"))], 0.0, "x")


def test_a_dict_changed_by_a_conversion_stops_with_the_panic_exception():
    gradients = {"a": 1.0}

    class Growing:
        def __float__(self):
            gradients["grown"] = 0.0
            return 0.5

    gradients["b"] = Growing()
    with pytest.raises(BaseException) as caught:
        RC(1).fit(gradients, 1.0, 1.0, None, 1.0)
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args == ("dictionary changed size during iteration",)


def test_fit_converts_its_arguments_before_it_checks_the_semiring():
    rc = RC(1)
    with pytest.raises(TypeError, match="^argument 'lr': must be real number, not str$"):
        rc.fit({}, "x", 1.0, None, 1.0)
    with pytest.raises(RuntimeError, match="^fit requires the ProbGradient semiring$"):
        rc.fit(gradients={"a": 1}, lr=True, loss=Indexy(2), atoms=("a",), timestamp=1)


@pytest.mark.parametrize("value_size, lanes", [(True, 1), (Indexy(3), 3), (numpy.int64(2), 2)])
def test_counts_take_anything_with_an_index(value_size, lanes):
    rc = RC(value_size)
    rc.add_leaf([0.5], 0.0, "x")
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": [0.5] * lanes}


def test_every_parameter_may_be_given_by_keyword():
    rc = RC(value_size=1)
    assert rc.add_leaf(initial_value=[0.5], initial_timestamp=0.0, token="a") == 0
    rc.add_sum_product(target_token="t", sum_product=[[0]])
    rc.update_leaf(timestamp=1.0, new_value=[0.25], leaf_index=0)
    assert rc.update() == {"t": [0.25]}
    made = RC.from_sum_product(target_token="t", sum_product=[[]], value_size=1)
    assert made.update() == {"t": [1.0]}


@pytest.mark.parametrize("make", [
    list,
    tuple,
    lambda values: numpy.array(values, dtype=float),
    lambda values: numpy.array(values, dtype=numpy.int64),
    lambda values: numpy.repeat(numpy.array(values, dtype=float), 2)[::2],
    lambda values: numpy.array(values, dtype=">f8"),
    lambda values: array.array("d", values),
    lambda values: memoryview(array.array("d", values)),
    lambda values: [numpy.float64(v) for v in values],
    lambda values: [float(values[0]), *values[1:]],
], ids=["list", "tuple", "float array", "int array", "strided float array", "big-endian float array",
        "array of doubles", "memoryview of doubles", "list of numpy floats", "list of a float and an int"])
@pytest.mark.parametrize("repeats", [1, 6], ids=["2 lanes", "12 lanes"])
def test_one_dimensional_sequences_are_lists_of_numbers(make, repeats):
    rc = RC(2 * repeats)
    rc.add_leaf(make([1, 0] * repeats), numpy.float64(0.0), "a")
    rc.add_sum_product([[0]], "t")
    assert rc.update() == {"t": [1.0, 0.0] * repeats}
    rc.update_leaf(numpy.uint32(0), make([0, 1] * repeats), numpy.float32(1.0))
    assert rc.update() == {"t": [0.0, 1.0] * repeats}


@pytest.mark.parametrize("rows", [
    [[0, 1], [2]],
    ((0, 1), (2,)),
    [numpy.array([0, 1]), numpy.array([2], dtype=numpy.uint8)],
    [range(2), range(2, 3)],
], ids=["lists", "tuples", "int arrays", "ranges"])
def test_sequences_of_sequences_are_rows_of_indices(rows):
    rc = RC(1)
    for p in (0.5, 0.25, 0.125):
        rc.add_leaf([p], 0.0, "")
    rc.add_sum_product(rows, "t")
    assert rc.update() == {"t": [pytest.approx(0.5 * 0.25 + 0.125, rel=1e-15)]}
    square = RC(1)
    square.add_leaf([0.5], 0.0, "")
    square.add_sum_product(numpy.array([[0, 0], [0, 0]]), "t")
    assert square.update() == {"t": [pytest.approx(1.0, rel=1e-15)]}  # each row reads its leaf once


def test_float_subclasses_and_objects_with_index_are_numbers():
    class Half(float):
        pass

    rc = RC(1)
    rc.add_leaf([Half(0.5)], 0.0, "a")
    rc.add_leaf([Indexy(1)], 0.0, "b")
    rc.add_sum_product([[0, 1]], "t")
    assert rc.update() == {"t": [0.5]}
