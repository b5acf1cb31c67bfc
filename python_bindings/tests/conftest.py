import gzip
import os
import platform

import pytest

import qrxgen

PYPY = platform.python_implementation() == "PyPy"

# A 3 x 2 x 2 box, XYZ order, with air gaps and a state with properties.
SMALL_MIN = (1, 2, 3)
SMALL_SIZE = (3, 2, 2)
SMALL_STATES = [
    "minecraft:stone", "minecraft:stone", None, "minecraft:oak_log[axis=y]",
    None, None, "minecraft:dirt", "minecraft:dirt",
    "minecraft:dirt", None, "minecraft:stone", "minecraft:glass",
]


def expected_blocks(min_corner, size, states, order="XYZ"):
    return [(p, s) for p, s in zip(qrxgen.positions(min_corner, size, order), states)
            if s is not None]


def quoted(text):
    """A text as the writers' refusals quote it: in double quotes, with quotes,
    backslashes and control characters escaped."""
    named = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for c in text:
        if c in named:
            out.append(named[c])
        elif ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F:
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def block_tuple(block):
    p = block.position()
    return ((p.x(), p.y(), p.z()), str(block.state()))


def state_text(text):
    """A state text as PyBlockState's str() writes it."""
    if "[" not in text:
        return text + "[]"
    name, rest = text.split("[", 1)
    return name + "[" + rest[:-1].replace(",", ", ") + "]"


@pytest.fixture
def small_qrx():
    return qrxgen.qrx_file(SMALL_MIN, SMALL_SIZE, SMALL_STATES)


@pytest.fixture
def small_expected():
    return [(p, state_text(s)) for p, s in expected_blocks(SMALL_MIN, SMALL_SIZE, SMALL_STATES)]


@pytest.fixture
def qrx_path(tmp_path, small_qrx):
    path = tmp_path / "small.qrx"
    path.write_bytes(small_qrx)
    return str(path)


class QrxBytes(bytes):
    """Bytes whose format is named, so that detection is not involved."""
    type = "QRX"


class QrxPath(str):
    type = "QRX"


class FileLike:
    """A file-like object over bytes that answers at most `chunk` bytes per
    read and records what it was asked."""

    def __init__(self, data, chunk=None, type=None):
        self.data = data
        self.pos = 0
        self.chunk = chunk
        self.asked = []
        if type is not None:
            self.type = type

    def read(self, n):
        self.asked.append(n)
        take = n if self.chunk is None else min(n, self.chunk)
        out = self.data[self.pos:self.pos + take]
        self.pos += len(out)
        return out


def open_fds_for(path):
    """How many of this process's descriptors point at `path`."""
    path = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                count += 1
        except OSError:
            pass
    return count


def gunzip(path):
    with open(path, "rb") as f:
        return gzip.decompress(f.read())


def samples_path():
    """Where the real sample files are looked for: QUARRIX_SAMPLES, else
    shared/samples beside the checkout."""
    return os.path.abspath(os.environ.get("QUARRIX_SAMPLES") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "samples"))


def samples_dir():
    """The real sample files, or None when they are absent."""
    path = samples_path()
    return path if os.path.isdir(path) else None


def pytest_collection_finish(session):
    # Once per run, even with -q: without the samples their tests skip, and a
    # clone in another layout would otherwise not learn where they were sought.
    where = samples_path()
    found = "found" if os.path.isdir(where) else "not found, the tests that read them skip"
    if os.environ.get("QUARRIX_SAMPLES"):
        line = f"real samples: {where} (from QUARRIX_SAMPLES): {found}"
    else:
        line = f"real samples: {where}: {found} (QUARRIX_SAMPLES=/path/to/samples looks elsewhere)"
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(line)
