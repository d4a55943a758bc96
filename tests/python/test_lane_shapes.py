"""Lanes given in the wrong dimensions: every argument that takes a flat sequence of lanes (the
writers, SharedVector.set, add_leaf, update_leaf) says so, with the shape it got, and the params
of DensityWriter.write, one sequence of lanes per parameter, likewise."""
import numpy
import pytest

import quorl
from runtime_support import compiled

MODEL = """
b <- source("/b", Probability).
n <- source("/n", Number).
d <- source("/d", Density).
{x, y} <- source("/c", Categorical).
t if b and n > 0.5 and d > 0.5 and x.
t -> target("/t").
"""

# Per argument: a call with the value in its place.
LANE_ARGUMENTS = [
    pytest.param("value", lambda q, rc, v: q.make_writer("/b").write(v, None), id="ProbabilityWriter.write"),
    pytest.param("value", lambda q, rc, v: q.make_writer("/n").write(v, None), id="NumberWriter.write"),
    pytest.param("probabilities", lambda q, rc, v: q.make_categorical_writer("/c").write(v, None),
                 id="CategoricalWriter.write"),
    pytest.param("value", lambda q, rc, v: q.make_timed_writer("/b", 1.0).set(v), id="SharedVector.set"),
    pytest.param("initial_value", lambda q, rc, v: rc.add_leaf(v, 0.0, "x"), id="ReactiveCircuit.add_leaf"),
    pytest.param("new_value", lambda q, rc, v: rc.update_leaf(0, v, 1.0), id="ReactiveCircuit.update_leaf"),
]

FLAT = "takes a flat sequence of lanes, one number each, not "
# (value, what the message says it got): an array of two dimensions or none, and nested lists.
WRONG_SHAPES = [
    pytest.param(numpy.array([[0.25], [0.5]]), "an array of shape (2, 1)", id="2-D array"),
    pytest.param(numpy.array([[0.25, 0.5]]), "an array of shape (1, 2)", id="one row"),
    pytest.param(numpy.zeros((2, 2, 2)), "an array of shape (2, 2, 2)", id="3-D array"),
    pytest.param(numpy.array(0.25), "an array of shape ()", id="0-D array"),
    pytest.param(memoryview(numpy.zeros((2, 2))), "an array of shape (2, 2)", id="2-D memoryview"),
    pytest.param([[0.25], [0.5]], "a nested sequence of shape (2, 1)", id="list of lists"),
    pytest.param(([0.25, 0.5],), "a nested sequence of shape (1, 2)", id="tuple of a list"),
    pytest.param([numpy.array([0.25]), numpy.array([0.5])], "a nested sequence of shape (2, 1)",
                 id="list of arrays"),
]


@pytest.fixture
def runtime():
    q = compiled(MODEL, "LogProb", 2)
    rc = quorl.ReactiveCircuit(2)
    rc.add_leaf([0.5, 0.5], 0.0, "a")
    yield q, rc
    q.stop_timed_writers()


@pytest.mark.parametrize("value, got", WRONG_SHAPES)
@pytest.mark.parametrize("name, call", LANE_ARGUMENTS)
def test_lanes_in_the_wrong_dimensions_are_refused_naming_the_shape(runtime, name, call, value, got):
    q, rc = runtime
    with pytest.raises(TypeError) as caught:
        call(q, rc, value)
    assert str(caught.value) == f"argument '{name}': {FLAT}{got}"


PARAMS = "takes one sequence of lanes per parameter, such as [[means], [stds]], not "


@pytest.mark.parametrize("params, message", [
    (numpy.array([0.0, 1.0]), "an array of shape (2,)"),
    (numpy.zeros((2, 1, 2)), "an array of shape (2, 1, 2)"),
    ([0.0, 1.0], "a flat sequence: item 0 is a 'float'"),
    ([[0.0], 1.0], "a flat sequence: item 1 is a 'float'"),
    ([[[0.0]], [[1.0]]], "a nested sequence of shape (2, 1, 1)"),
    ([numpy.array([[0.0], [1.0]]), [1.0]], "a nested sequence of shape (2, 2, 1)"),
    ([numpy.array(0.0), [1.0]], "a flat sequence: item 0 is a 'ndarray'"),
], ids=["1-D array", "3-D array", "flat list", "a number among lists", "lists of lists of lists",
        "a 2-D array among lists", "a 0-D array among lists"])
def test_density_parameters_in_the_wrong_dimensions_are_refused_naming_the_shape(params, message):
    writer = compiled(MODEL, "LogProb", 1).make_writer("/d")
    with pytest.raises(TypeError) as caught:
        writer.write("normal", params, None)
    assert str(caught.value) == f"argument 'params': {PARAMS}{message}"


def test_flat_lanes_of_every_kind_still_pass():
    q = compiled(MODEL, "Fuzzy", 2)
    q.make_writer("/b").write(numpy.array([0.25, 0.5]), None)
    q.make_writer("/d").write("normal", numpy.array([[0.0, 0.0], [1.0, 1.0]]), None)
    q.make_writer("/d").write("normal", [numpy.array([0.0, 0.0]), (1.0, 1.0)], None)
    q.make_categorical_writer("/c").write(numpy.array([0.25, 0.5, 0.75, 0.5]), None)
    rc = quorl.ReactiveCircuit(2)
    rc.add_leaf(memoryview(numpy.array([0.25, 0.5])), 0.0, "a")
    rc.update_leaf(0, numpy.array([0.5, 0.25])[::1], 1.0)


@pytest.mark.parametrize("value, message", [
    (numpy.float64(0.5), "'float64' object cannot be cast as 'Sequence'"),
    (0.5, "'float' object cannot be cast as 'Sequence'"),
    ([0.5, "x"], "must be real number, not str"),
    ([0.5, numpy.complex128(0.5)], "'complex128' object cannot be cast as 'float'"),
    ([0.5, b"x"], "must be real number, not bytes"),
], ids=["numpy scalar", "number", "a text among the lanes", "a complex lane", "bytes among the lanes"])
def test_other_mistakes_keep_their_own_words(runtime, value, message):
    q, _ = runtime
    with pytest.raises(TypeError) as caught:
        q.make_writer("/b").write(value, None)
    assert str(caught.value) == f"argument 'value': {message}"
