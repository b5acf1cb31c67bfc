import gc
import sys

import pytest

import quarrix
import qrxgen
from conftest import PYPY, QrxBytes


def read_blocks(states, min_corner=(0, 0, 0), size=None):
    size = size or (len(states), 1, 1)
    with quarrix.open(QrxBytes(qrxgen.qrx_file(min_corner, size, states))) as r:
        return r.read_full()


@pytest.fixture
def boundary_type():
    with quarrix.open(QrxBytes(qrxgen.qrx_file((0, 0, 0), (1, 1, 1), []))) as r:
        return type(r.boundary())


@pytest.fixture
def log_block():
    # Properties in their stored order, not sorted.
    (b,) = read_blocks(["minecraft:oak_log[waterlogged=false,axis=y]"], (1, 2, 3), (1, 1, 1))
    return b


def test_block_texts_and_parts(log_block):
    text = "Block at (1, 2, 3) with state minecraft:oak_log[waterlogged=false, axis=y]"
    assert str(log_block) == text and repr(log_block) == text
    pos = log_block.position()
    assert (pos.x(), pos.y(), pos.z()) == (1, 2, 3)
    assert str(pos) == repr(pos) == "(1, 2, 3)"
    state = log_block.state()
    assert state.id() == state.name() == "minecraft:oak_log"
    assert state.properties() == [("waterlogged", "false"), ("axis", "y")]
    assert str(state) == "minecraft:oak_log[waterlogged=false, axis=y]"
    assert repr(state).startswith("<")  # the interpreter's default


def test_state_without_properties():
    (b,) = read_blocks(["minecraft:stone"])
    assert str(b.state()) == "minecraft:stone[]"
    assert b.state().properties() == []


def test_each_call_gives_a_new_object(log_block):
    s1, s2 = log_block.state(), log_block.state()
    assert s1 is not s2
    assert s1 != s2  # identity comparison
    assert log_block.position() is not log_block.position()


def test_state_outlives_its_block_and_reader():
    (b,) = read_blocks(["minecraft:chest[facing=north]"])
    s = b.state()
    del b
    gc.collect()
    assert s.properties() == [("facing", "north")]


def test_states_stay_right_when_many_are_met():
    # More distinct states than the module keeps at hand, blocks kept while
    # others are read, and each state met twice.
    first = read_blocks([f"minecraft:b{i}[n={i}]" for i in range(10000)])
    second = read_blocks([f"minecraft:c{i}" for i in range(5000)] * 2)
    gc.collect()
    assert [str(b.state()) for b in first] == [f"minecraft:b{i}[n={i}]" for i in range(10000)]
    assert [b.state().properties() for b in first[::999]] == [
        [("n", str(i))] for i in range(0, 10000, 999)]
    assert [str(b.state()) for b in second] == [f"minecraft:c{i}[]" for i in range(5000)] * 2
    assert [str(b) for b in second[4999:5001]] == [
        "Block at (4999, 0, 0) with state minecraft:c4999[]",
        "Block at (5000, 0, 0) with state minecraft:c0[]"]


def test_negative_positions():
    (b,) = read_blocks(["minecraft:stone"], (-5, -2147483648, 2147483647), (1, 1, 1))
    assert str(b.position()) == "(-5, -2147483648, 2147483647)"


@pytest.mark.parametrize("corner", [(-1026, -1025, -1024), (8190, 8191, 8192), (-1, 0, 255)])
def test_coordinates_read_back(corner):
    # Each coordinate twice, so that an int handed out again is checked too.
    blocks = read_blocks(["minecraft:stone"] * 2, corner, (2, 1, 1))
    got = [(p.x(), p.y(), p.z()) for p in (b.position() for b in blocks * 2)]
    x, y, z = corner
    assert got == [(x, y, z), (x + 1, y, z)] * 2


def test_boundary_constructor_and_texts(boundary_type):
    b = boundary_type(-1, -2, -3, 4, 5, 6)
    assert str(b) == repr(b) == "Boundary(min=(-1, -2, -3), size=(4, 5, 6))"
    assert (b.min_x(), b.min_y(), b.min_z(), b.d_x(), b.d_y(), b.d_z()) == (-1, -2, -3, 4, 5, 6)
    assert b.size() == (4, 5, 6)
    assert str(b.min()) == "(-1, -2, -3)" and str(b.max()) == "(2, 2, 2)"
    kw = boundary_type(d_z=6, min_x=-1, d_y=5, min_z=-3, d_x=4, min_y=-2)
    assert str(kw) == str(b)
    assert boundary_type(1, 2, 3, 4, 5, 6) != boundary_type(1, 2, 3, 4, 5, 6)


@pytest.mark.parametrize("args, max_text", [
    ((0, 0, 0, 0, 0, 0), "(-1, -1, -1)"),
    ((2147483647, 0, 0, 2, 1, 1), "(-2147483648, 0, 0)"),
    ((-2147483648, 0, 0, 4294967295, 1, 1), "(2147483646, 0, 0)"),
])
def test_boundary_max_wraps(boundary_type, args, max_text):
    assert str(boundary_type(*args).max()) == max_text


def test_boundary_unsigned_sizes(boundary_type):
    b = boundary_type(0, 0, 0, 4294967295, 1, 1)
    assert b.d_x() == 4294967295
    assert b.size() == (4294967295, 1, 1)
    assert str(b) == "Boundary(min=(0, 0, 0), size=(4294967295, 1, 1))"


@pytest.mark.parametrize("args", [
    (0, 0, 0, -1, 1, 1),
    (0, 0, 0, 4294967296, 1, 1),
    (2147483648, 0, 0, 1, 1, 1),
    (0, -2147483649, 0, 1, 1, 1),
])
def test_boundary_out_of_range(boundary_type, args):
    with pytest.raises(OverflowError) as e:
        boundary_type(*args)
    assert str(e.value) == "out of range integral type conversion attempted"


@pytest.mark.parametrize("args, kwargs, text", [
    ((1, 2, 3, 4, 5), {}, "PyBoundary.__new__() missing 1 required positional argument: 'd_z'"),
    ((1, 2, 3, 4), {}, "PyBoundary.__new__() missing 2 required positional arguments: 'd_y' and 'd_z'"),
    ((1,), {}, "PyBoundary.__new__() missing 5 required positional arguments: "
               "'min_y', 'min_z', 'd_x', 'd_y', and 'd_z'"),
    ((1, 2, 3, 4, 5, 6, 7), {}, "PyBoundary.__new__() takes 6 positional arguments but 7 were given"),
    ((1, 2, 3, 4, 5, 6), {"min_x": 1}, "PyBoundary.__new__() got multiple values for argument 'min_x'"),
    ((1, 2, 3, 4, 5, 6), {"d_w": 1}, "PyBoundary.__new__() got an unexpected keyword argument 'd_w'"),
    # The text after the parameter name is the interpreter's own.
    ((1.5, 2, 3, 4, 5, 6), {}, "argument 'min_x': *"),
    ((1, 2, 3, 4, "5", 6), {}, "argument 'd_y': *"),
])
def test_boundary_constructor_argument_errors(boundary_type, args, kwargs, text):
    with pytest.raises(TypeError) as e:
        boundary_type(*args, **kwargs)
    if text.endswith("*"):
        assert str(e.value).startswith(text[:-1]) and len(str(e.value)) > len(text)
    else:
        assert str(e.value) == text


def test_boundary_conversion_order_and_index(boundary_type):
    class Index:
        def __index__(self):
            return 7

    class Broken:
        def __index__(self):
            raise KeyError("own error")

    assert boundary_type(Index(), 0, 0, Index(), 1, 1).d_x() == 7
    # Values are converted in parameter order; a non-TypeError goes on unchanged.
    with pytest.raises(KeyError):
        boundary_type(0, Broken(), 0, -1, 1, 1)
    with pytest.raises(OverflowError):
        boundary_type(0, 0, 0, -1, Broken(), 1)


def test_to_numpy(boundary_type):
    np = pytest.importorskip("numpy")
    b = boundary_type(-1, -2, -3, 4, 5, 4294967295)
    a = b.to_numpy()
    assert a.dtype == np.float64 and a.shape == (6,) and a.strides == (8,)
    assert a.tolist() == [-1.0, -2.0, -3.0, 4.0, 5.0, 4294967295.0]
    assert a.flags.writeable and not a.flags.owndata and a.base is not None
    a[0] = 100
    assert b.min_x() == -1
    a2 = b.to_numpy()
    assert a2.tolist()[0] == -1.0
    del a, b
    gc.collect()
    assert a2.sum() == -1 - 2 - 3 + 4 + 5 + 4294967295


NO_NUMPY_SCRIPT = """
import sys
import quarrix, qrxgen
from conftest import QrxBytes
with quarrix.open(QrxBytes(qrxgen.qrx_file((0, 0, 0), (1, 1, 1), []))) as r:
    b = r.boundary()
blocked = ("numpy", "numpy._core._multiarray_umath", "numpy.core._multiarray_umath")
for name in blocked:
    sys.modules[name] = None
for attempt in range(2):
    try:
        b.to_numpy()
        print("no error")
    except Exception as e:
        print("Exception", e)
    except BaseException as e:
        print("BaseException", e)
for name in blocked:
    del sys.modules[name]
try:
    import numpy
except ImportError:
    print("absent")
else:
    print(b.to_numpy().tolist())
"""


def test_to_numpy_without_numpy_fails_then_retries():
    import os
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", NO_NUMPY_SCRIPT], cwd=here, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == 3, out
    for line in out[:2]:
        assert line.startswith("BaseException Failed to access NumPy array API capsule")
    assert out[2] in ("absent", "[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]")


def test_value_classes_are_closed(log_block, boundary_type):
    classes = [type(log_block), type(log_block.state()), type(log_block.position()), boundary_type]
    assert [c.__name__ for c in classes] == ["PyBlock", "PyBlockState", "PyBlockPosition", "PyBoundary"]
    for cls in classes[:3]:
        with pytest.raises(TypeError):
            cls()
    for cls in classes:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (log_block, log_block.state(), log_block.position(), boundary_type(0, 0, 0, 1, 1, 1)):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.position = 1


def test_self_check(log_block, boundary_type):
    with pytest.raises(TypeError):
        type(log_block).position(boundary_type(0, 0, 0, 1, 1, 1))
    with pytest.raises(TypeError):
        boundary_type.min(None)
    # CPython's slot wrappers refuse a wrong object before our check runs;
    # PyPy's hand it through, so there our own texts show.
    cases = [
        (lambda: boundary_type.__str__(None), "'None' is not an instance of 'PyBoundary'"),
        (lambda: type(log_block).__repr__(5), "'int' object is not an instance of 'PyBlock'"),
        (lambda: quarrix.QuarrixReader.__str__(log_block),
         "'PyBlock' object is not an instance of 'QuarrixReader'"),
        (lambda: quarrix.QuarrixReader.__next__(None), "'None' is not an instance of 'QuarrixReader'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        if PYPY:
            assert str(e.value) == text


@pytest.mark.skipif(not PYPY, reason="only PyPy lets object.__new__ bypass the refusal")
def test_bare_objects_are_safe(log_block, boundary_type):
    for cls in (type(log_block), type(log_block.state())):
        obj = object.__new__(cls)
        for name in ("state", "name", "properties", "__str__"):
            if hasattr(obj, name):
                with pytest.raises(BaseException):
                    getattr(obj, name)()
        del obj
    obj = object.__new__(quarrix.QuarrixReader)
    with pytest.raises(BaseException):
        obj.close()
    del obj
    gc.collect()
