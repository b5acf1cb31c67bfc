"""The installed type stub describes the module as it is: the same classes and
methods with the same parameters, and what each method returns has the
declared type."""
import ast
import importlib.util
import inspect
import os

import pytest

import quarrix
from conftest import QrxBytes

WHERE = os.path.dirname(importlib.util.find_spec("quarrix").origin)
STUB = os.path.join(WHERE, "quarrix.pyi")


@pytest.fixture(scope="module")
def stub():
    """The stub's top-level definitions by name, `__all__` among them."""
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    defs = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    for n in tree.body:
        if isinstance(n, ast.Assign) and ast.unparse(n.targets[0]) == "__all__":
            defs["__all__"] = ast.literal_eval(n.value)
    return defs


def methods(class_node):
    return {n.name: n for n in class_node.body if isinstance(n, ast.FunctionDef)}


@pytest.fixture
def objects(small_qrx):
    """One object of each value class, and the classes by name."""
    with quarrix.open(QrxBytes(small_qrx)) as reader:
        boundary = reader.boundary()
        block = reader.read_full()[0]
    values = {"PyBlock": block, "PyBlockState": block.state(),
              "PyBlockPosition": block.position(), "PyBoundary": boundary}
    classes = {name: type(v) for name, v in values.items()}
    classes["QuarrixReader"] = quarrix.QuarrixReader
    return values, classes


def conforms(value, ann, classes):
    """Whether `value` has the type that the annotation node names."""
    if isinstance(ann, ast.Constant) and ann.value is None:
        return value is None
    if isinstance(ann, ast.Name):
        known = {"int": int, "str": str, **classes}
        return type(value) is known[ann.id]
    if isinstance(ann, ast.Subscript):
        base, args = ast.unparse(ann.value), ann.slice
        items = args.elts if isinstance(args, ast.Tuple) else [args]
        if base == "list":
            return type(value) is list and all(conforms(v, items[0], classes) for v in value)
        if base == "tuple":
            return (type(value) is tuple and len(value) == len(items)
                    and all(conforms(v, a, classes) for v, a in zip(value, items)))
        if base == "_npt.NDArray":
            import numpy as np
            return isinstance(value, np.ndarray) and value.dtype == np.float64
    raise AssertionError(f"no check for the annotation {ast.unparse(ann)}")


def test_installed_beside_the_module():
    with open(STUB, encoding="utf-8") as f:
        text = f.read()
    with open(os.path.join(WHERE, "quarrix-stubs", "__init__.pyi"), encoding="utf-8") as f:
        assert f.read() == text
    assert os.path.isfile(os.path.join(WHERE, "quarrix-stubs", "py.typed"))


def test_same_classes_methods_and_parameters(stub, objects):
    _, classes = objects
    assert {n for n in stub if not n.startswith("_")} == {"open", *classes}
    assert stub["__all__"] == quarrix.__all__

    def same_parameters(node, runtime):
        try:
            sig = inspect.signature(runtime)
        except (TypeError, ValueError):
            return  # PyPy gives no signatures for methods of extension types
        declared = [a.arg for a in node.args.posonlyargs + node.args.args]
        declared = declared[1:] if declared and declared[0] in ("self", "cls") else declared
        actual = [p for p in sig.parameters.values() if p.name not in ("self", "$self")]
        assert [p.name for p in actual] == declared, node.name
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        assert [p.default for p in actual if p.default is not p.empty] == defaults, node.name

    same_parameters(stub["open"], quarrix.open)
    for name, cls in classes.items():
        declared = methods(stub[name])
        assert {m for m in vars(cls) if not m.startswith("_")} == \
            {m for m in declared if not m.startswith("_")}, name
        for m, node in declared.items():
            assert hasattr(cls, m), f"{name}.{m}"
            if m not in ("__iter__", "__next__"):  # interpreter slots
                same_parameters(node, cls if m == "__new__" else getattr(cls, m))


def test_imports_offer_no_names_of_their_own():
    # A stub exports `import x` and every `... as y`, and editors then offer
    # x or y beside the module's names; an unaliased `from x import y` stays
    # the stub's own.
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    bound = []
    for n in tree.body:
        if isinstance(n, ast.Import):
            bound += [a.asname or a.name.split(".")[0] for a in n.names]
        elif isinstance(n, ast.ImportFrom):
            bound += [a.asname for a in n.names if a.asname]
    assert [name for name in bound if not name.startswith("_")] == []


def test_value_classes_are_for_type_checkers_only(stub):
    # Not attributes of the module, so a call such as quarrix.PyBoundary(...)
    # must not type-check.
    for name in ("PyBlock", "PyBlockState", "PyBlockPosition", "PyBoundary"):
        assert "type_check_only" in [ast.unparse(d) for d in stub[name].decorator_list], name
        assert not hasattr(quarrix, name), name
    assert "type_check_only" not in [ast.unparse(d) for d in stub["QuarrixReader"].decorator_list]


def test_value_methods_return_the_declared_types(stub, objects):
    values, classes = objects
    for name, value in values.items():
        for m, node in methods(stub[name]).items():
            if m == "to_numpy" and importlib.util.find_spec("numpy") is None:
                continue  # its own tests skip too
            if m == "__new__":
                result = classes[name](-1, -2, -3, 4, 5, 6)
            else:
                result = getattr(value, m)()
            assert conforms(result, node.returns, classes), f"{name}.{m} gave {result!r}"


def test_reader_methods_return_the_declared_types(stub, objects, small_qrx, tmp_path):
    _, classes = objects
    got = {}
    reader = quarrix.open(QrxBytes(small_qrx))
    got["open"] = reader
    got["__enter__"] = reader.__enter__()
    got["boundary"] = reader.boundary()
    got["iter_bulks"] = reader.iter_bulks()
    got["__iter__"] = iter(reader)
    got["__next__"] = next(reader)
    got["save"] = reader.save(str(tmp_path / "out.qrx"))
    got["__exit__"] = reader.__exit__(None, None, None)
    got["close"] = reader.close()
    with quarrix.open(QrxBytes(small_qrx)) as other:
        got["read_full"] = other.read_full()

    declared = {"open": stub["open"], **methods(stub["QuarrixReader"])}
    assert set(got) == set(declared)
    for m, node in declared.items():
        assert conforms(got[m], node.returns, classes), f"{m} gave {got[m]!r}"
