import gc
import gzip
import io
import os
import sys
import threading

import pytest

import quarrix
import qrxgen
from conftest import FileLike, QrxBytes, QrxPath, block_tuple, gunzip, open_fds_for, state_text

UNSENDABLE = "quarrix::reader::QuarrixReader is unsendable, but sent to another thread"


def big_qrx(count, order="XYZ"):
    # `count` stone blocks in a 10 x 10 x 40 box, every eighth position air.
    states = []
    for i in range(4000):
        placed = len(states) - states.count(None)
        states.append("minecraft:stone" if i % 8 and placed < count else None)
    return qrxgen.qrx_file((0, 0, 0), (10, 10, 40), states, order)


def reader(data):
    return quarrix.open(QrxBytes(data))


# --- state machine -------------------------------------------------------

def do(r, op):
    if op == "enter":
        return r.__enter__()
    if op == "exit":
        return r.__exit__(None, None, None)
    if op == "iter":
        return r.iter_bulks()
    if op == "next":
        return next(r)
    if op == "full":
        return r.read_full()
    if op == "boundary":
        return r.boundary()
    if op == "close":
        return r.close()
    raise AssertionError(op)


@pytest.mark.parametrize("ops, text", [
    (["iter", "next"], "Cannot iterate without entering context"),
    (["enter", "next"], "Iterator not initialized, call iter_bulks() first"),
    (["enter", "iter", "iter"], "Iterator already called"),
    (["enter", "enter"], "Cannot enter context multiple times"),
    (["iter", "enter"], "Cannot enter context again after iterating"),
    (["close", "enter"], "Reader is already closed"),
    (["exit"], "Cannot exit context without entering"),
    (["close", "exit"], "Cannot exit context without entering"),
    (["enter", "close", "exit"], "Reader is already closed"),
    (["enter", "exit", "exit"], "Reader is already closed"),
    (["close", "iter"], "Reader is closed"),
    (["enter", "close", "next"], "Reader is closed"),
    (["enter", "iter", "close", "next"], "Reader is closed"),
    (["enter", "close", "full"], "Reader is closed"),
    (["enter", "close", "boundary"], "Reader is closed"),
    (["boundary"], "Cannot get boundary without entering context"),
    (["close", "boundary"], "Cannot get boundary without entering context"),
    (["full"], "Cannot read without entering context"),
    (["enter", "iter", "full"], "Cannot read full after iterating"),
    (["enter", "iter", "next", "full"], "Cannot read full after iterating"),
])
def test_state_checks(small_qrx, ops, text):
    r = reader(small_qrx)
    for op in ops[:-1]:
        do(r, op)
    with pytest.raises(RuntimeError) as e:
        do(r, ops[-1])
    assert str(e.value) == text
    assert str(r) == "quarrix.read() block"


def test_usual_roads(small_qrx, small_expected):
    with reader(small_qrx) as r:
        assert r.iter_bulks() is r
        assert iter(r) is r
        got = [block_tuple(b) for bulk in r for b in bulk]
    assert got == small_expected
    with reader(small_qrx) as r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected
        # iter_bulks after read_full is allowed; nothing is left.
        r.iter_bulks()
        with pytest.raises(StopIteration) as e:
            next(r)
        assert str(e.value) == "End of stream"
    assert r.close() is None and r.close() is None
    assert str(r) == "quarrix.read() block"


def test_exit_lets_the_exception_go_on(small_qrx):
    r = reader(small_qrx)
    with pytest.raises(KeyError):
        with r:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="^Cannot enter context multiple times$"):
        r.__enter__()
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        r.iter_bulks()


def test_close_inside_with_replaces_the_exception(small_qrx):
    with pytest.raises(RuntimeError, match="^Reader is already closed$"):
        with reader(small_qrx) as r:
            r.close()
            raise KeyError("lost")


def test_exit_arguments(small_qrx):
    r = reader(small_qrx)
    r.__enter__()
    with pytest.raises(TypeError) as e:
        r.__exit__()
    assert str(e.value) == ("QuarrixReader.__exit__() missing 3 required positional arguments: "
                            "'_exc_type', '_exc_val', and '_exc_tb'")
    with pytest.raises(TypeError) as e:
        r.__exit__(1, 2, 3, 4)
    assert str(e.value) == "QuarrixReader.__exit__() takes 3 positional arguments but 4 were given"
    assert r.__exit__(_exc_tb=1, _exc_val=2, _exc_type=3) is None


# --- reading -------------------------------------------------------------

def test_bulks_of_1024():
    with reader(big_qrx(2500)) as r:
        sizes = [len(bulk) for bulk in r.iter_bulks()]
        assert sizes == [1024, 1024, 452]
        for _ in range(2):
            with pytest.raises(StopIteration, match="^End of stream$"):
                next(r)


@pytest.mark.parametrize("order", ["XYZ", "ZYX", "YZX"])
def test_blocks_come_in_the_file_order(order):
    size = (2, 3, 4)
    states = [f"minecraft:wool[n={i}]" if i % 3 else None for i in range(24)]
    data = qrxgen.qrx_file((5, -6, 7), size, states, order)
    want = [(p, state_text(s)) for p, s in zip(qrxgen.positions((5, -6, 7), size, order), states) if s]
    with reader(data) as r:
        assert [block_tuple(b) for b in r.read_full()] == want


def test_air_is_never_handed_out():
    states = ["minecraft:air", "minecraft:cave_air[x=1]", "minecraft:void_air", "minecraft:stone"]
    with reader(qrxgen.qrx_file((0, 0, 0), (4, 1, 1), states)) as r:
        assert [block_tuple(b) for b in r.read_full()] == [((3, 0, 0), "minecraft:stone[]")]


def test_partial_iteration_then_read_full_is_refused_but_save_continues(tmp_path):
    with reader(big_qrx(2500)) as r:
        first = next(r.iter_bulks())
        out = str(tmp_path / "rest.qrx")
        r.save(out)
    with quarrix.open(QrxPath(out)) as r2:
        rest = r2.read_full()
    assert len(first) == 1024 and len(rest) == 2500 - 1024
    assert block_tuple(rest[0]) != block_tuple(first[-1])


def test_boundary_can_be_asked_repeatedly(small_qrx):
    with reader(small_qrx) as r:
        r.iter_bulks()
        assert str(r.boundary()) == str(r.boundary()) == "Boundary(min=(1, 2, 3), size=(3, 2, 2))"
        next(r)
        assert r.boundary().d_x() == 3


def test_trailing_bytes_after_the_member_are_ignored(small_qrx, small_expected):
    for tail in (small_qrx, b"garbage" * 100):
        with reader(small_qrx + tail) as r:
            assert [block_tuple(b) for b in r.read_full()] == small_expected


@pytest.mark.parametrize("data, text", [
    (b"not gzip at all", "invalid gzip header"),
    (b"", "unexpected end of file"),
    (gzip.compress(b""), "failed to fill whole buffer"),
    (gzip.compress(b"\x0a\x00\x00"), "QRX: Invalid magic number. Expected 0x5152584B5442, got 0xA"),
    (gzip.compress(qrxgen.MAGIC + b"\x02"), "QRX: Unsupported version. Expected 1, got 2"),
])
def test_input_failures_reach_python_as_runtime_errors(data, text):
    r = reader(data)  # opening never fails on content
    with r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
        assert str(e.value) == text
        # The failure leaves the reader in its state.
        with pytest.raises(RuntimeError):
            r.boundary()


# --- save ----------------------------------------------------------------

def test_save_refusals_leave_files_alone(tmp_path, small_qrx):
    existing = tmp_path / "keep.bin"
    existing.write_bytes(b"old")
    missing = tmp_path / "new.bin"
    r = reader(small_qrx)
    for path in (existing, missing):
        with pytest.raises(RuntimeError, match="^Cannot get boundary without entering context$"):
            r.save(str(path))
    with r:
        for fmt, text in (("auto", "Must specify a concrete type when saving"),
                          ("AUTO", "Must specify a concrete type when saving"),
                          ("McEdit", "Unknown format: McEdit"),
                          ("", "Unknown format: "),
                          ("qrx ", "Unknown format: qrx "),
                          ("q\x00rx", "Unknown format: q\x00rx")):
            for path in (existing, missing):
                with pytest.raises(ValueError) as e:
                    r.save(str(path), fmt)
                assert str(e.value) == text
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        r.save(str(existing))
    assert existing.read_bytes() == b"old" and not missing.exists()


def test_save_names_its_format_before_reading(tmp_path, small_qrx, small_expected):
    class Counting(io.BytesIO):
        reads = 0

        def read(self, n=-1):
            Counting.reads += 1
            return super().read(n)

    out = tmp_path / "o.png"
    source = Counting(small_qrx)
    with quarrix.open(source) as r:
        before = Counting.reads
        with pytest.raises(ValueError, match="^Unknown format: png$"):
            r.save(str(out), "png")
        assert Counting.reads == before and not out.exists()
        assert sorted(block_tuple(b) for b in r.read_full()) == sorted(small_expected)
    # Nor does a damaged input stand before the wrong name.
    with quarrix.open(b"not a schematic") as r:
        with pytest.raises(ValueError, match="^Unknown format: png$"):
            r.save(str(out), "png")


def test_save_arguments(tmp_path, small_qrx):
    import pathlib
    out = str(tmp_path / "o.qrx")
    with reader(small_qrx) as r:
        cases = [
            ((), {}, "QuarrixReader.save() missing 1 required positional argument: 'path'"),
            ((out, "qrx", 3), {}, "QuarrixReader.save() takes from 1 to 2 positional arguments but 3 were given"),
            ((out,), {"fmt": "qrx"}, "QuarrixReader.save() got an unexpected keyword argument 'fmt'"),
            ((out,), {"path": out}, "QuarrixReader.save() got multiple values for argument 'path'"),
            ((pathlib.Path(out),), {}, "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
            ((out, None), {}, "argument 'format': 'NoneType' object cannot be converted to 'str'"),
        ]
        for args, kwargs, text in cases:
            with pytest.raises(TypeError) as e:
                r.save(*args, **kwargs)
            assert str(e.value) == text
        assert not os.path.exists(out)
        assert r.save(format="QRX", path=out) is None
    # The argument check and the conversion come before the state checks.
    with pytest.raises(TypeError, match="^QuarrixReader.save.. missing "):
        r.save()
    with pytest.raises(TypeError, match="^argument 'format': "):
        r.save(out, 5)


def test_save_writes_qrx_by_default_with_our_gzip_header(tmp_path, small_qrx, small_expected):
    out = str(tmp_path / "o.qrx")
    with reader(small_qrx) as r:
        r.save(out)
    with open(out, "rb") as f:
        head = f.read(10)
    assert head == bytes.fromhex("1f8b0800" "00000000" "00" "ff")
    with quarrix.open(QrxPath(out)) as r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected
        assert str(r.boundary()) == "Boundary(min=(1, 2, 3), size=(3, 2, 2))"


def test_save_after_the_end_keeps_the_box(tmp_path, small_qrx):
    out = str(tmp_path / "o.qrx")
    with reader(small_qrx) as r:
        r.read_full()
        r.save(out)
    assert gunzip(out).startswith(qrxgen.MAGIC)
    with reader(open(out, "rb").read()) as r:
        assert str(r.boundary()) == "Boundary(min=(1, 2, 3), size=(3, 2, 2))"
        assert r.read_full() == []


def test_save_truncates(tmp_path, small_qrx):
    out = tmp_path / "o.qrx"
    out.write_bytes(b"x" * 100000)
    with reader(small_qrx) as r:
        r.save(str(out))
    assert len(out.read_bytes()) < 1000


def test_a_refused_save_leaves_the_old_file_and_nothing_else(tmp_path):
    # Wider than Sponge's 16-bit sizes: refused once the blocks are written.
    data = qrxgen.qrx_file((0, 0, 0), (70000, 1, 1), ["minecraft:stone"] * 8)
    out = tmp_path / "o.qrx"
    out.write_bytes(b"old contents")
    with reader(data) as r:
        with pytest.raises(RuntimeError, match="^Sponge: Cannot write"):
            r.save(str(out), "sponge")
    # The refused save leaves the old file, and nothing else, behind.
    assert out.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["o.qrx"]


# --- exclusive use ---------------------------------------------------------

class CallsBack(FileLike):
    """Answers in small pieces and, once `reader` is set, calls `action` on it
    from inside read."""

    def __init__(self, data, action):
        super().__init__(data, chunk=16, type="QRX")
        self.action = action
        self.reader = None
        self.outcome = None

    def read(self, n):
        if self.reader is not None and self.outcome is None:
            try:
                self.outcome = ("ok", self.action(self.reader))
            except BaseException as e:  # noqa: B036 - the panic exception is wanted here
                self.outcome = (type(e), str(e), isinstance(e, Exception))
        return super().read(n)


@pytest.mark.parametrize("action, kind, text", [
    (lambda r: r.close(), RuntimeError, "Already borrowed"),
    (lambda r: r.boundary(), RuntimeError, "Already borrowed"),
    (lambda r: r.read_full(), RuntimeError, "Already borrowed"),
    (lambda r: r.save("/nonexistent/x"), RuntimeError, "Already borrowed"),
    # Use is taken before the values are converted.
    (lambda r: r.save(5), RuntimeError, "Already borrowed"),
    (lambda r: next(r), RuntimeError, "Already borrowed"),
    (lambda r: r.__exit__(None, None, None), RuntimeError, "Already borrowed"),
    (lambda r: str(r), RuntimeError, "Already mutably borrowed"),
    (lambda r: r.__enter__(), "panic", "Already borrowed"),
    (lambda r: r.iter_bulks(), "panic", "Already borrowed"),
])
def test_calls_back_into_the_reader_are_refused(small_qrx, action, kind, text):
    f = CallsBack(small_qrx, action)
    with quarrix.open(f) as r:
        f.reader = r
        r.boundary()
        assert f.outcome is not None
        if kind == "panic":
            assert not f.outcome[2] and f.outcome[1].startswith(text)
        else:
            assert f.outcome == (kind, text, True)
        f.reader = None
        assert len(r.read_full()) == 8  # nothing was changed by the refused call


def test_iter_is_never_refused(small_qrx):
    f = CallsBack(small_qrx, lambda r: iter(r) is r)
    with quarrix.open(f) as r:
        f.reader = r
        r.boundary()
    assert f.outcome == ("ok", True)


# --- threads -------------------------------------------------------------

def run_in_thread(fn):
    out = []

    def body():
        try:
            out.append(("ok", fn()))
        except BaseException as e:  # noqa: B036
            # Without its traceback the exception keeps no frame of this
            # thread, so nothing of the test is released here later.
            e.__traceback__ = None
            out.append(("err", e))

    # Garbage of earlier tests may hold readers; collected on the other
    # thread, they would be reported as dropped there.
    gc.collect()
    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out[0]


@pytest.mark.parametrize("op", ["close", "boundary", "enter", "iter", "str", "full", "next",
                                "exit", "save"])
def test_reader_is_bound_to_its_thread(small_qrx, op):
    r = reader(small_qrx)
    r.__enter__()
    fn = {"close": r.close, "boundary": r.boundary, "enter": r.__enter__, "iter": r.iter_bulks,
          "str": lambda: str(r), "full": r.read_full, "next": lambda: next(r),
          "exit": lambda: r.__exit__(None, None, None),
          # The thread is checked before the values are converted.
          "save": lambda: r.save(5)}[op]
    kind, e = run_in_thread(fn)
    assert kind == "err"
    assert isinstance(e, BaseException) and not isinstance(e, Exception)
    assert UNSENDABLE in str(e)
    # Still whole on its own thread.
    assert len(r.read_full()) == 8


def test_arguments_are_checked_before_the_thread(small_qrx):
    r = reader(small_qrx)
    for fn in (r.save, r.__exit__):
        kind, e = run_in_thread(fn)
        assert kind == "err" and type(e) is TypeError and " missing " in str(e)


def test_iter_and_values_work_on_any_thread(small_qrx):
    r = reader(small_qrx)
    with r:
        blocks = r.read_full()
        b = r.boundary()
        assert run_in_thread(lambda: iter(r) is r) == ("ok", True)
    assert run_in_thread(lambda: (str(blocks[0]), str(b))) == ("ok", (str(blocks[0]), str(b)))


def test_reader_dropped_on_another_thread_keeps_its_file(qrx_path, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    holder = []
    assert run_in_thread(lambda: holder.append(quarrix.open(QrxPath(qrx_path))))[0] == "ok"
    assert open_fds_for(qrx_path) == 1
    holder.clear()
    gc.collect()
    gc.collect()
    assert len(seen) == 1
    assert seen[0].exc_type is RuntimeError
    assert str(seen[0].exc_value) == \
        "quarrix::reader::QuarrixReader is unsendable, but is being dropped on another thread"
    assert open_fds_for(qrx_path) == 1  # kept open for the rest of the process


def test_reader_dropped_on_its_thread_closes_its_file(qrx_path, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    r = quarrix.open(QrxPath(qrx_path))
    assert open_fds_for(qrx_path) == 1
    del r
    gc.collect()
    gc.collect()
    assert open_fds_for(qrx_path) == 0 and seen == []
