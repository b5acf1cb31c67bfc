"""How readers go: through the cycle collector, on other threads, and when
memory runs out."""
import gc
import gzip
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quarrix
import qrxgen
from conftest import PYPY, QrxPath, open_fds_for


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class Feeder:
    """A common shape: a wrapper over a real file that keeps the reader it
    feeds, so reader and wrapper hold each other."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.reader = quarrix.open(self)  # detection: the file sits deep in the chain

    def read(self, n):
        return self.file.read(n)


@pytest.mark.skipif(PYPY, reason="PyPy's collector does not trace objects of C extensions")
@pytest.mark.parametrize("use", [
    lambda r: None,
    lambda r: (r.__enter__(), r.boundary()),  # left open inside a context
    lambda r: (r.__enter__(), next(r.iter_bulks())),  # left mid-iteration
], ids=["opened", "entered", "iterating"])
def test_reader_in_a_cycle_is_collected_with_its_file_closed(qrx_path, use):
    def one_cycle():
        use(Feeder(qrx_path).reader)

    # A leak grows the same in every round (a leaked reader keeps about
    # 50 KiB of buffers and inflate state); garbage that waits for the
    # collector raises only the first rounds' peak.
    growths = []
    for _ in range(5):
        gc.collect()
        before = resident_kb()
        for _ in range(1000):
            one_cycle()
        gc.collect()
        assert open_fds_for(qrx_path) == 0
        growths.append(resident_kb() - before)
        if growths[-1] < 2048:
            break
    assert growths[-1] < 2048, f"resident memory grew by {growths} KiB per 1,000 cycles"


def test_closed_readers_go_quietly_on_any_thread(qrx_path, small_qrx, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    made = []

    def body():
        for i in range(24):
            r = quarrix.open(QrxPath(qrx_path) if i % 2 else small_qrx)
            if i % 3 == 0:
                r.close()
            else:
                with r:
                    r.read_full()
            made.append(r)

    threads = [threading.Thread(target=body) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Dropped here, on a thread that made none of them, and by the collector.
    made.clear()
    gc.collect()
    gc.collect()
    assert seen == []
    assert open_fds_for(qrx_path) == 0


# Run in a child: each step lowers the soft address-space limit to a little
# above what the process already maps, reads, and lifts the limit again.
UNDER_A_CAP = textwrap.dedent("""
    import gc, json, resource, sys
    import quarrix

    class Qrx(bytes):
        type = "QRX"

    data = Qrx(open(sys.argv[1], "rb").read())
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def mapped():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) << 10

    ways = {"read_full": lambda r: len(r.read_full()),
            "bulks": lambda r: sum(len(b) for b in r.iter_bulks())}
    seen = set()
    for way, read in ways.items():
        for extra in range(0, 32 << 20, 1 << 20):
            gc.collect()
            resource.setrlimit(resource.RLIMIT_AS, (mapped() + extra, hard))
            try:
                with quarrix.open(data) as r:
                    seen.add(read(r))
            except MemoryError:
                seen.add("MemoryError")
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps(sorted(map(str, seen))))
""")


@pytest.mark.skipif(PYPY, reason="PyPy's C-API layer aborts the process when memory runs out "
                                 "inside it, whichever extension calls it")
def test_running_out_of_memory_raises_memory_error(tmp_path):
    # 64 x 64 x 64 blocks in two alternating states: about 25 MiB to read whole.
    out = bytearray(qrxgen.header((0, 0, 0), (64, 64, 64)))
    for text in ("minecraft:stone", "minecraft:oak_log[axis=y]"):
        out += qrxgen.varint(0) + qrxgen.varint(0) + qrxgen.string(text)
    out += (qrxgen.varint(2) + qrxgen.varint(4)) * (64 ** 3 // 2)
    path = tmp_path / "big.qrx"
    path.write_bytes(gzip.compress(bytes(out)))
    done = subprocess.run([sys.executable, "-c", UNDER_A_CAP, str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    # Both outcomes were met: the caps reach from too little to enough.
    assert json.loads(done.stdout) == ["262144", "MemoryError"]
