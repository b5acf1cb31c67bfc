import inspect
import os
import subprocess
import sys

import pytest

import quarrix
from conftest import PYPY, FileLike, QrxBytes


def test_module_exposes_only_open_and_reader():
    assert quarrix.__all__ == ["open", "QuarrixReader"]
    assert quarrix.__doc__ in ("", None)
    for name in ("PyBlock", "PyBlockState", "PyBlockPosition", "PyBoundary", "PanicException"):
        assert not hasattr(quarrix, name)


@pytest.mark.skipif(PYPY, reason="PyPy does not expose text signatures of builtin methods")
def test_text_signatures(small_qrx):
    assert str(inspect.signature(quarrix.open)) == "(input)"
    R = quarrix.QuarrixReader
    assert str(inspect.signature(R.save)) == "(self, /, path, format='qrx')"
    assert str(inspect.signature(R.__exit__)) == "(self, /, _exc_type, _exc_val, _exc_tb)"
    for name in ("__enter__", "boundary", "iter_bulks", "read_full", "close"):
        assert str(inspect.signature(getattr(R, name))) == "(self, /)"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        b = r.boundary()
        blk = r.read_full()[0]
    assert str(inspect.signature(type(b))) == "(min_x, min_y, min_z, d_x, d_y, d_z)"
    assert str(inspect.signature(type(b).to_numpy)) == "(self, /)"
    assert str(inspect.signature(type(blk).position)) == "(self, /)"
    assert str(inspect.signature(type(blk.state()).properties)) == "(self, /)"


def test_open_signature_texts():
    # The open() signature texts are the binding layer's own.
    with pytest.raises(TypeError) as e:
        quarrix.open()
    assert str(e.value) == "open() missing 1 required positional argument: 'input'"
    with pytest.raises(TypeError) as e:
        quarrix.open(b"", b"")
    assert str(e.value) == "open() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as e:
        quarrix.open(b"", type="qrx")
    assert str(e.value) == "open() got an unexpected keyword argument 'type'"
    with pytest.raises(TypeError) as e:
        quarrix.open(b"", input=b"")
    assert str(e.value) == "open() got multiple values for argument 'input'"


def test_open_by_keyword(small_qrx):
    with quarrix.open(input=FileLike(small_qrx, type="QRX")) as r:
        assert str(r.boundary()) == "Boundary(min=(1, 2, 3), size=(3, 2, 2))"


def test_reader_class_is_closed_to_python():
    R = quarrix.QuarrixReader
    assert R.__name__ == "QuarrixReader"
    with pytest.raises(TypeError):
        R()
    with pytest.raises(TypeError):
        class Sub(R):
            pass


def test_import_twice_shares_the_type():
    import importlib
    import sys

    mod = sys.modules.pop("quarrix")
    try:
        again = importlib.import_module("quarrix")
        assert again is not mod
        assert again.QuarrixReader is mod.QuarrixReader
    finally:
        sys.modules["quarrix"] = mod


def has_sub_interpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            __import__(name)
            return True
        except ImportError:
            pass
    return False


# The module's log sink, interrupt poll and NumPy interface are the process's,
# so a sub-interpreter is refused: by the interpreter where the module can say
# so (3.12 and later), by the module itself before.
@pytest.mark.skipif(not has_sub_interpreters(), reason="no sub-interpreters")
def test_a_sub_interpreter_gets_an_import_error(tmp_path):
    out = tmp_path / "outcome"
    inner = ("import sys\n"
             f"sys.path[:] = {sys.path!r}\n"
             "try:\n"
             "    import quarrix\n"
             "    outcome = 'imported'\n"
             "except ImportError as e:\n"
             "    outcome = 'ImportError: ' + str(e)\n"
             f"open({str(out)!r}, 'w').write(outcome)\n")
    code = ("try:\n"
            "    import _interpreters as interpreters\n"
            "except ImportError:\n"
            "    import _xxsubinterpreters as interpreters\n"
            "import quarrix\n"
            "i = interpreters.create()\n"
            f"interpreters.run_string(i, {inner!r})\n"
            "interpreters.destroy(i)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr
    assert out.read_text() == "ImportError: module quarrix does not support loading in subinterpreters"
