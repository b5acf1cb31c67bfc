"""Ctrl-C during long native work: the loops poll for pending signals, so
KeyboardInterrupt arrives while a save or read_full runs, not after it."""
import json
import os
import signal
import subprocess
import sys
import time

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
