"""Ctrl-C during long native work: the loops poll for pending signals, so
KeyboardInterrupt arrives while a save or read_full runs, not after it."""
import gzip
import json
import os
import select
import signal
import subprocess
import sys
import time
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import gzip, json, resource, signal, sys
import quarrix, qrxgen

# A job started in the background of a shell without job control starts
# with SIGINT ignored; the test's signal must raise KeyboardInterrupt all the same.
signal.signal(signal.SIGINT, signal.default_int_handler)

op = sys.argv[1]
# Just under 2**31 positions, which every writer still takes: far more work
# than the test waits for.
side = 1290
count = side ** 3
body = qrxgen.header((0, 0, 0), (side, side, side))
for name in ("minecraft:stone", "minecraft:air"):
    body += qrxgen.varint(0) + qrxgen.varint(0) + qrxgen.string(name)
dense = op in ("read_full", "save-qrx")
# Dense: stone everywhere, so reading is the long part. Sparse: stone in two
# far corners, so the writer's `complete` is.
if dense:
    body += qrxgen.varint(3) + qrxgen.varint(count)
else:
    body += qrxgen.varint(2) + qrxgen.varint(5) + qrxgen.varint(count - 2) + qrxgen.varint(2)

class Qrx(bytes):
    type = "QRX"

# Work that did not stop fails on memory instead of filling the machine.
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
out = {"raised": None}
with quarrix.open(Qrx(gzip.compress(body))) as r:
    print("go", flush=True)
    try:
        if op == "read_full":
            r.read_full()
        else:
            r.save(sys.argv[2], op.split("-")[1])
    except BaseException as e:
        out["raised"] = type(e).__name__
    if dense:
        # Stopped in the middle: blocks are left.
        out["left"] = len(next(r.iter_bulks()))
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("op", ["read_full", "save-qrx", "save-mojang", "save-sponge"])
def test_ctrl_c_stops_long_work(tmp_path, op):
    child = subprocess.Popen([sys.executable, "-c", CHILD, op, str(tmp_path / "out")], cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "go\n", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    result = json.loads(out)
    assert result["raised"] == "KeyboardInterrupt", err
    # Stopped in the middle of the work, not raised after its end: a dense
    # input leaves blocks unread, a save leaves no file.
    if "left" in result:
        assert result["left"] > 0
    if op != "read_full":
        assert not (tmp_path / "out").exists()


BLOCKED_CHILD = r"""
import os, signal, sys
import quarrix, qrxgen
from conftest import QrxBytes

signal.signal(signal.SIGINT, signal.default_int_handler)
# A handler that returns: the save goes on.
signal.signal(signal.SIGUSR1, lambda *_: print("handled", flush=True))
# Random states, so that the output is far more than a pipe holds.
rnd = __import__("random").Random(4)
states = [f"minecraft:wool[c={rnd.getrandbits(48):012x}]" for _ in range(20000)]
data = QrxBytes(qrxgen.qrx_file((0, 0, 0), (100, 10, 20), states))
with quarrix.open(data) as r:
    print("go", flush=True)
    try:
        r.save(sys.argv[1])
        print("saved", flush=True)
    except BaseException as e:
        print(type(e).__name__, flush=True)
"""


def line_within(child, seconds):
    """The child's next line of output, or None after `seconds`."""
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([child.stdout], [], [], left)[0]:
            return None
        byte = child.stdout.read(1)
        if not byte:
            break
        line += byte
    return line.decode().strip()


def wait_blocked(pid, where):
    """Waits until the process sleeps in the kernel in one of the functions
    `where` (its wchan); skips where the kernel does not tell."""
    seen = set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/wchan") as f:
            now = f.read()
        if any(w in now for w in where):
            return
        seen.add(now)
        time.sleep(0.01)
    # "0" while it runs, or always where the kernel does not tell.
    if seen <= {"", "0"}:
        pytest.skip("the kernel does not show where a process waits (/proc/PID/wchan)")
    pytest.fail(f"the child did not block in {where}, it waited in {sorted(seen)}")


# Where a save waits: in the open of a FIFO that no one reads, or in a write
# to a FIFO whose reader stopped reading.
IN_OPEN = ("wait_for_partner", "fifo_open")
IN_WRITE = ("pipe_write",)


@pytest.mark.parametrize("blocked, sig, then", [
    ("open", signal.SIGINT, ["KeyboardInterrupt"]),
    ("write", signal.SIGINT, ["KeyboardInterrupt"]),
    ("open", signal.SIGUSR1, ["handled", "saved"]),
], ids=["Ctrl-C in the open", "Ctrl-C in a write", "a handler that returns, in the open"])
def test_a_save_blocked_on_a_fifo_answers_signals(tmp_path, blocked, sig, then):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # For the write, a reader that never reads: the pipe fills up.
    idle = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if blocked == "write" else None
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_CHILD, str(fifo)], cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    reader = None
    try:
        assert line_within(child, 60) == "go", child.stderr.read()
        wait_blocked(child.pid, IN_OPEN if blocked == "open" else IN_WRITE)
        child.send_signal(sig)
        assert line_within(child, 5) == then[0]
        if sig == signal.SIGUSR1:
            # Still waiting for a reader; given one, the save completes.
            with open(tmp_path / "got", "wb") as got:
                reader = subprocess.Popen(["cat", str(fifo)], stdout=got)
            assert line_within(child, 60) == then[1]
            reader.wait(timeout=30)
            assert len(gzip.decompress((tmp_path / "got").read_bytes())) > 200000
        child.wait(timeout=30)
        if idle is not None:
            # What the pipe took is not a whole member.
            taken = os.read(idle, 1 << 20)
            unzip = zlib.decompressobj(wbits=31)
            unzip.decompress(taken)
            assert taken and not unzip.eof
    finally:
        for p in (child, reader):
            if p is not None:
                p.kill()
                p.wait()
        if idle is not None:
            os.close(idle)
    assert child.returncode == 0, child.stderr.read()
