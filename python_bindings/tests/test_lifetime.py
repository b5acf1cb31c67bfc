"""How readers go: through the cycle collector, on other threads, and when
memory runs out."""
import gc
import os
import sys
import threading

import pytest

import quarrix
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
