import importlib
import sys
import types

import quorl


def test_the_extension_module_imports_as_one_shared_object():
    assert quorl.__name__ == "quorl"
    assert quorl.__doc__ == ""
    assert quorl.__file__.endswith(".so")
    assert quorl.__spec__.origin == quorl.__file__


def test_the_module_has_no_functions_of_its_own():
    functions = [name for name, value in vars(quorl).items()
                 if isinstance(value, types.BuiltinFunctionType)]
    assert functions == []


def test_importing_again_gives_the_same_module():
    assert importlib.import_module("quorl") is sys.modules["quorl"] is quorl
