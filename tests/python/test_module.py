"""The module and its classes: start-up, order, class properties, docstrings and signatures."""
import importlib
import inspect
import sys
import types

import pytest

import quorl

CLASS_NAMES = ["Quorl", "ReactiveCircuit", "SharedVector", "ProbabilityWriter", "DensityWriter",
               "NumberWriter", "BooleanWriter", "CategoricalWriter"]
CLASSES = [getattr(quorl, name) for name in CLASS_NAMES]
NOT_INSTANTIABLE = [cls for cls in CLASSES if cls is not quorl.ReactiveCircuit]


def test_the_extension_module_imports_as_one_shared_object():
    assert quorl.__name__ == "quorl"
    assert quorl.__doc__ == ""
    assert quorl.__file__.endswith(".so")
    assert quorl.__spec__.origin == quorl.__file__


def test_the_module_holds_the_eight_classes_in_order_and_no_functions():
    assert quorl.__all__ == CLASS_NAMES
    public = [name for name in vars(quorl) if not name.startswith("__")]
    assert public == CLASS_NAMES + ["PanicException"]
    functions = [name for name, value in vars(quorl).items()
                 if isinstance(value, types.BuiltinFunctionType)]
    assert functions == []


def test_importing_again_gives_the_same_module_and_classes():
    assert importlib.import_module("quorl") is sys.modules["quorl"] is quorl
    del sys.modules["quorl"]
    try:
        again = importlib.import_module("quorl")
        assert again is quorl
        assert [getattr(again, name) for name in CLASS_NAMES] == CLASSES
        assert again.__all__ == CLASS_NAMES
    finally:
        sys.modules["quorl"] = quorl


def test_a_second_interpreter_is_refused():
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = subinterpreters.create()
    try:
        with pytest.raises(subinterpreters.RunFailedError,
                           match="^<class 'ImportError'>: quorl does not support sub-interpreters: "
                                 "it is already in use by another interpreter of this process$"):
            subinterpreters.run_string(interpreter, "import quorl")
    finally:
        subinterpreters.destroy(interpreter)
    assert quorl.ReactiveCircuit(1).full_update() == {}


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_classes_report_builtins_and_cannot_be_subclassed(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == CLASS_NAMES[CLASSES.index(cls)]
    with pytest.raises(TypeError) as caught:
        type("Derived", (cls,), {})
    assert caught.value.args == (f"type 'builtins.{cls.__name__}' is not an acceptable base type",)


@pytest.mark.parametrize("attribute", ["__doc__", "update", "new_attribute"])
@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_classes_are_immutable(cls, attribute):
    before = dict(vars(cls))
    with pytest.raises(TypeError, match=f"cannot set '{attribute}' attribute of immutable type"):
        setattr(cls, attribute, None)
    with pytest.raises(TypeError, match=f"cannot set '{attribute}' attribute of immutable type"):
        delattr(cls, attribute)
    assert dict(vars(cls)) == before


@pytest.mark.parametrize("cls", NOT_INSTANTIABLE, ids=[c.__name__ for c in NOT_INSTANTIABLE])
def test_only_reactive_circuit_can_be_made_by_calling_its_class(cls):
    with pytest.raises(TypeError) as caught:
        cls()
    assert caught.value.args == (f"cannot create 'builtins.{cls.__name__}' instances",)


def test_reactive_circuit_objects_have_no_instance_dictionary():
    circuit = quorl.ReactiveCircuit(1)
    assert not hasattr(circuit, "__dict__")
    with pytest.raises(AttributeError) as caught:
        circuit.anything = 1
    assert caught.value.args == ("'builtins.ReactiveCircuit' object has no attribute 'anything'",)


# The methods of the classes made by Quorl's factories, in table order, with their text
# signatures; what their docstrings say is checked in test_call_refusals.py.
FACTORY_MADE_METHODS = {
    "SharedVector": [("set", "($self, value)"), ("get", "($self)")],
    "ProbabilityWriter": [("write", "($self, value, timestamp)")],
    "DensityWriter": [("write", "($self, distribution, params, timestamp)")],
    "NumberWriter": [("write", "($self, value, timestamp)")],
    "BooleanWriter": [("write", "($self, value, timestamp)")],
    "CategoricalWriter": [("write", "($self, probabilities, timestamp)"), ("n_categories", "($self)"),
                          ("value_size", "($self)")],
}
QUORL_STREAM_METHODS = [("make_writer", "($self, channel)"), ("make_writer_for", "($self, source_name)"),
                        ("make_categorical_writer", "($self, channel)"),
                        ("read", "($self, receiver_idx, channel, invert)"),
                        ("make_timed_writer", "($self, channel, frequency)"), ("stop_timed_writers", "($self)")]


def own_methods(cls):
    return [name for name in vars(cls) if not name.startswith("__")]


def check_methods(cls, methods):
    for name, signature in methods:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__, name
        assert all(p.default is inspect.Parameter.empty for p in inspect.signature(method).parameters.values())


@pytest.mark.parametrize("name", FACTORY_MADE_METHODS)
def test_factory_made_classes_have_their_methods_in_order(name):
    cls = getattr(quorl, name)
    assert own_methods(cls) == [method for method, _ in FACTORY_MADE_METHODS[name]]
    check_methods(cls, FACTORY_MADE_METHODS[name])


def test_quorl_has_its_methods_in_order():
    assert own_methods(quorl.Quorl) == [
        "compile", "get_reactive_circuit", "get_names", "get_frequencies", "get_values", "get_parameter_groups",
        "make_writer", "make_writer_for", "make_categorical_writer", "read", "make_timed_writer",
        "stop_timed_writers", "source_gradients_for", "source_gradients", "fit_parameters"]
    check_methods(quorl.Quorl, QUORL_STREAM_METHODS)


DENSITY_DOC = (
    "Fan-out density writer.  A single call dispatches to every comparison\n"
    "threshold registered for the source, computing CDF or SF element-wise\n"
    "across all value-space slots (e.g. particle-filter particles).\n"
    "\n"
    "Supported distributions and their `params` layout (each inner list is a\n"
    "Vector with one value per particle / value-space slot):\n"
    "- `\"normal\"`      \u2192 `[means, stds]`\n"
    "- `\"lognormal\"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n"
    "- `\"exponential\"` \u2192 `[rates]`\n"
    "- `\"uniform\"`     \u2192 `[lows, highs]`")


@pytest.mark.parametrize("name, doc", [
    ("Quorl", "A Python wrapper for the high-level `Quorl` language compiler and runtime."),
    ("ReactiveCircuit", None),
    ("SharedVector", "A wrapper around a shared, mutable `Vector` for timed writers."),
    ("ProbabilityWriter", "Passes a probability vector straight through to the circuit."),
    ("DensityWriter", DENSITY_DOC),
    ("NumberWriter", "Fan-out number writer.  Compares a value vector against every registered\n"
                     "threshold element-wise: 1.0 where the comparison holds, else 0.0."),
    ("BooleanWriter", "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0."),
    ("CategoricalWriter", "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each "
                          "column has\n`value_size` entries, one per batch slot.  Accepts a flat list "
                          "of length\n`n_categories * value_size`."),
])
def test_class_docstrings(name, doc):
    assert getattr(quorl, name).__doc__ == doc


def test_reactive_circuit_has_only_a_text_signature():
    assert quorl.ReactiveCircuit.__text_signature__ == "(value_size)"
    assert str(inspect.signature(quorl.ReactiveCircuit)) == "(value_size)"


GRADIENT_NOTE = "Raises `RuntimeError` if the semiring is not `ProbGradient`."


# None: a docstring of the system's own, which test_call_refusals.py checks.
@pytest.mark.parametrize("name, signature, doc", [
    ("from_sum_product", "(value_size, sum_product, target_token)", None),
    ("add_leaf", "($self, initial_value, initial_timestamp, token)", None),
    ("update_leaf", "($self, leaf_index, new_value, timestamp)", None),
    ("add_sum_product", "($self, sum_product, target_token)", None),
    ("update", "($self)", None),
    ("full_update", "($self)", None),
    ("gradient_update", "($self)",
     "Reactive update with gradients unpacked by leaf name.\n" + GRADIENT_NOTE),
    ("full_gradient_update", "($self)",
     "Full (invalidating) update with gradients unpacked by leaf name.\n" + GRADIENT_NOTE),
    ("fit", "($self, gradients, lr, loss, atoms, timestamp)",
     "One gradient-descent step over leaf probabilities.\n" + GRADIENT_NOTE),
    ("adapt", "($self, bin_size, number_bins)", None),
    ("lift_leaf", "($self, index)", None),
    ("drop_leaf", "($self, index)", None),
    ("to_dot", "($self, path)", None),
    ("to_svg", "($self, path, keep_dot)", None),
    ("to_combined_svg", "($self, path)", None),
])
def test_reactive_circuit_method_docstrings_and_signatures(name, signature, doc):
    method = getattr(quorl.ReactiveCircuit, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc if doc is not None else method.__doc__
    parameters = list(inspect.signature(method).parameters.values())
    expected = [p.strip().lstrip("$") for p in signature.strip("()").split(",") if p.strip()]
    assert [p.name for p in parameters] == expected
    assert all(p.default is inspect.Parameter.empty for p in parameters)


def test_from_sum_product_is_static_and_callable_on_an_instance():
    circuit = quorl.ReactiveCircuit(1)
    assert isinstance(inspect.getattr_static(quorl.ReactiveCircuit, "from_sum_product"), staticmethod)
    made = circuit.from_sum_product(1, [[]], "t")
    assert type(made) is quorl.ReactiveCircuit and made is not circuit
