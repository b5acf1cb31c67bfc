"""Hostile Python inputs and callers, mostly through format detection (no
`type`), where four readers share one input: none may crash the interpreter,
hang, or leak it, and every failure is a Python exception with a message."""
import gc
import gzip
import os
import sys
import threading
import time

import pytest

import quarrix
import mceditgen
import qrxgen
from conftest import PYPY, SMALL_MIN, SMALL_SIZE, SMALL_STATES

SMALL_COUNT = sum(s is not None for s in SMALL_STATES)


def qrx_bytes():
    return qrxgen.qrx_file(SMALL_MIN, SMALL_SIZE, SMALL_STATES)


def saved_as(tmp_path, fmt):
    """The small structure written by our own writer in `fmt`."""
    path = tmp_path / f"small.{fmt}"
    with quarrix.open(qrx_bytes()) as r:
        r.save(str(path), fmt)
    return path.read_bytes()


@pytest.fixture(params=["qrx", "sponge", "mojang", "mcedit"])
def any_file(request, tmp_path):
    """(gzip bytes, non-air block count) of one file of each detected format."""
    if request.param == "qrx":
        return qrx_bytes(), SMALL_COUNT
    if request.param == "mcedit":
        # 2 x 1 x 2: stone, empty, glass, planks (x fastest, then z).
        return mceditgen.mcedit_file(2, 1, 2, [1, 0, 20, 5]), 3
    return saved_as(tmp_path, request.param), SMALL_COUNT


def read_all(r):
    return [b for bulk in r.iter_bulks() for b in bulk]


class Scripted:
    """A file-like object over `data` that answers at most `chunk` bytes per
    call (so even small files take many calls), and whose answers can be
    replaced, call by call, by `script(call_number, n, honest_answer)`."""

    def __init__(self, data, script, chunk=16):
        self.data = data
        self.pos = 0
        self.calls = 0
        self.script = script
        self.chunk = chunk

    def read(self, n):
        self.calls += 1
        honest = self.data[self.pos:self.pos + min(n, self.chunk)]
        out = self.script(self.calls, n, honest)
        if isinstance(out, (bytes, bytearray)) and out is honest:
            self.pos += len(honest)
        return out


def raise_(exc):
    raise exc


def misbehave_on(call, answer):
    """A script that answers honestly except on call number `call`."""
    def script(k, n, honest):
        if k != call:
            return honest
        return answer(n, honest)
    return script


# Each answer is given on the first call (made by open, for the gzip header)
# and on a later one (made by whichever reader needs more input then).
MISBEHAVIOUR = {
    "more_than_asked": lambda n, honest: honest + b"\0" * (n + 10),
    "raises": lambda n, honest: raise_(OSError("disk gone")),
    "str": lambda n, honest: "text",
    "bytearray": lambda n, honest: bytearray(honest),
    "none": lambda n, honest: None,
    "empty": lambda n, honest: b"",
}


@pytest.mark.parametrize("call", [1, 3])
@pytest.mark.parametrize("kind", sorted(MISBEHAVIOUR))
def test_misbehaving_read_during_detection(any_file, kind, call):
    data, count = any_file
    f = Scripted(data, misbehave_on(call, MISBEHAVIOUR[kind]))
    with quarrix.open(f) as r:
        try:
            blocks = read_all(r)
        except RuntimeError as e:
            assert str(e)  # a message, never an empty one
        else:
            # A failed call leaves the object where it stood, so the retry of
            # the next reader may read on; success means every block, never
            # a part or a wrong one.
            assert len(blocks) == count
    assert f.calls >= call


def test_read_that_blocks_on_its_second_call(any_file):
    data, count = any_file
    waited = threading.Event()

    def script(k, n, honest):
        if k == 2:
            waited.wait(0.3)  # a slow pipe; the reader just waits with it
        return honest

    f = Scripted(data, script)
    start = time.monotonic()
    with quarrix.open(f) as r:
        assert len(read_all(r)) == count
    assert f.calls >= 2 and time.monotonic() - start >= 0.3


def test_read_that_blocks_then_gives_up(any_file):
    data, _ = any_file

    def script(k, n, honest):
        if k >= 2:
            time.sleep(0.05)
            return b""  # the other side went away
        return honest

    with quarrix.open(Scripted(data, script)) as r:
        with pytest.raises(RuntimeError) as e:
            read_all(r)
    assert str(e.value) == "No matching format found"


@pytest.mark.parametrize("action", [
    lambda r: r.read_full(),
    lambda r: r.boundary(),
    lambda r: r.save(os.devnull),
    lambda r: r.close(),
    lambda r: next(r),
])
def test_read_calling_back_into_its_reader_during_detection(any_file, action):
    data, count = any_file
    refused = []
    holder = {}

    def script(k, n, honest):
        r = holder.get("r")
        if r is not None:
            try:
                action(r)
            except BaseException as e:  # noqa: B036 - the panic exception counts too
                refused.append(str(e))
        return honest

    with quarrix.open(Scripted(data, script)) as r:
        holder["r"] = r
        blocks = read_all(r)
        holder.clear()
    assert refused and all(m.startswith("Already borrowed") for m in refused)
    assert len(blocks) == count


def test_reader_used_from_another_thread_while_detecting(any_file):
    data, count = any_file
    r = quarrix.open(data)
    r.__enter__()
    bulks = r.iter_bulks()
    first = next(bulks)  # detection may still be unsettled
    out = []

    def body():
        try:
            out.append(next(bulks))
        except BaseException as e:  # noqa: B036
            e.__traceback__ = None
            out.append(e)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    assert isinstance(out[0], BaseException) and not isinstance(out[0], Exception)
    assert len(first) + sum(len(b) for b in bulks) == count
    r.close()


def test_detecting_reader_dropped_on_another_thread(any_file, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    data, _ = any_file
    holder = []
    t = threading.Thread(target=lambda: holder.append(quarrix.open(data)))
    t.start()
    t.join()
    holder.clear()
    gc.collect()
    gc.collect()
    assert len(seen) == 1 and seen[0].exc_type is RuntimeError


DAEMON_AT_EXIT = r"""
import gc, sys, threading, time
import quarrix, qrxgen

data = qrxgen.qrx_file((0, 0, 0), (3, 1, 1), ["minecraft:stone"] * 3)
first = {"open": 4, "read_full": 16}[sys.argv[1]]
inside = threading.Event()

class Slow:
    type = "QRX"
    calls = 0

    def read(self, n):
        self.calls += 1
        if self.calls == 1:
            return data[:first]
        inside.set()
        time.sleep(0.3)  # finalisation has begun when this returns
        return data[first:]

def work():
    with quarrix.open(Slow()) as r:
        r.read_full()

threading.Thread(target=work, daemon=True).start()
inside.wait()

class SlowDel:
    def __del__(self, sleep=time.sleep):
        sleep(1)  # keeps finalisation going, with the lock released

gc.disable()
cycle = SlowDel()
cycle.me = cycle
del cycle
"""


@pytest.mark.parametrize("where", ["open", "read_full"])
def test_daemon_thread_inside_read_at_exit(where):
    """The interpreter ends a daemon thread that wants the lock back while it
    finalises; one inside a reader's read must end as quietly as pure Python."""
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, where], cwd=here,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "Fatal" not in done.stderr


def read_only_folder(tmp_path):
    if os.geteuid() != 0:
        d = tmp_path / "ro"
        d.mkdir()
        d.chmod(0o555)
        return str(d)
    # Root writes through permission bits; sysfs refuses new files to anyone.
    if os.path.isdir("/sys/kernel"):
        return "/sys/kernel"
    pytest.skip("no read-only folder for root")


@pytest.mark.parametrize("fmt", ["qrx", "sponge", "mojang"])
def test_save_into_a_read_only_folder(any_file, tmp_path, fmt):
    data, count = any_file
    folder = read_only_folder(tmp_path)
    target = os.path.join(folder, "out." + fmt)
    with quarrix.open(data) as r:
        with pytest.raises(PermissionError):
            r.save(target, fmt)
        assert not os.path.exists(target)
        # Nothing was taken from the reader by the refused save.
        assert len(r.read_full()) == count


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def cycle(data, as_file):
    src = Scripted(data, lambda k, n, honest: honest) if as_file else data
    with quarrix.open(src) as r:
        for _ in r.iter_bulks():
            pass
        r.boundary()


@pytest.mark.parametrize("as_file", [False, True], ids=["bytes", "file_like"])
def test_ten_thousand_cycles_keep_memory_flat(tmp_path, as_file):
    data = saved_as(tmp_path, "sponge")  # the slowest to detect: all four readers parse
    for _ in range(1000):  # warm up caches and the allocator
        cycle(data, as_file)
    refs = None if PYPY else sys.getrefcount(data)
    # A leak grows the same in every round; PyPy's collector grows its heap
    # for the first few rounds and then stays, so a later round must be flat.
    growths = []
    for _ in range(6 if PYPY else 1):
        gc.collect()
        before = resident_kb()
        for _ in range(10000):
            cycle(data, as_file)
        gc.collect()
        growths.append(resident_kb() - before)
        if growths[-1] < 4096:
            break
    assert growths[-1] < 4096, f"resident memory grew by {growths} KiB per 10,000 cycles"
    if refs is not None:
        assert sys.getrefcount(data) == refs


def test_gzip_bomb_through_a_file_like_object():
    # 256 MiB of zeros, compressed, handed out in pieces: detection must
    # refuse it early, and reading it named as QRX must not grow memory.
    bomb = gzip.compress(b"\0" * (256 << 20), 1)
    before = resident_kb()
    with quarrix.open(Scripted(bomb, lambda k, n, honest: honest)) as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
    assert str(e.value) == "No matching format found"
    assert resident_kb() - before < 64 * 1024
