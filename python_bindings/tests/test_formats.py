import gzip
import os
import zlib

import pytest

import mceditgen
import quarrix
import qrxgen
from conftest import SMALL_MIN, FileLike, QrxBytes, block_tuple, samples_dir


def typed(value):
    """A path or bytes carrying the attribute `type`."""
    class Typed(bytes):
        type = value
    return Typed


class Named:
    def __init__(self, name):
        self.name = name


class RaisingType(bytes):
    @property
    def type(self):
        raise KeyError("no type")


class RaisingName(bytes):
    class _T:
        @property
        def name(self):
            raise ValueError("no name")
    type = _T()


def flaky(*answers):
    """A type whose `name` gives the answers in turn on successive lookups (an
    exception is raised); only the second lookup's value may count."""
    class T:
        calls = 0

        @property
        def name(self):
            T.calls += 1
            answer = answers[min(T.calls, len(answers)) - 1]
            if isinstance(answer, BaseException):
                raise answer
            return answer

    class Flaky(bytes):
        type = T()
    return Flaky


def all_blocks(reader):
    # Detection may hand out empty lists before the first full one.
    return [block_tuple(b) for bulk in reader.iter_bulks() for b in bulk]


@pytest.fixture
def mojang_bytes(tmp_path, small_qrx):
    out = tmp_path / "small.nbt"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        r.save(str(out), "mojang")
    return out.read_bytes()


QRX_MAGIC_ERROR = "QRX: Invalid magic number. Expected 0x5152584B5442, got 0xA"


@pytest.mark.parametrize("make, reads_as", [
    (typed("mojang"), "mojang"),
    (typed("Mojang"), "mojang"),
    (typed("MOJANG"), "mojang"),
    (typed(Named("mojang")), "mojang"),
    (typed("qrx"), "qrx"),
    (typed(Named("qRx")), "qrx"),
    (typed("sponge"), "sponge"),
    (typed("Sponge"), "sponge"),
    (typed(Named("SPONGE")), "sponge"),
    (typed("auto"), "auto"),
    (typed(5), "auto"),
    (typed(Named(5)), "auto"),
    (typed(Named(b"mojang")), "auto"),
    (typed("mojang\udc80"), "auto"),
    (RaisingType, "auto"),
    (RaisingName, "auto"),
    (flaky("sponge", "mojang"), "mojang"),
    (flaky("mojang", ValueError("gone")), "auto"),
    (flaky("mojang", 5), "auto"),
    (bytes, "auto"),
])
def test_format_name_chooses_the_reader(mojang_bytes, small_qrx, small_expected, make, reads_as):
    # Detection is given a QRX file, which a wrongly chosen Mojang reader refuses.
    data = small_qrx if reads_as == "auto" else mojang_bytes
    with quarrix.open(make(data)) as r:
        if reads_as == "mojang":
            # The structure stores positions from the box's minimum corner.
            assert all_blocks(r) == [(tuple(c - m for c, m in zip(p, SMALL_MIN)), s) for p, s in small_expected]
        elif reads_as == "auto":
            assert all_blocks(r) == small_expected
        elif reads_as == "qrx":
            with pytest.raises(RuntimeError) as e:
                r.read_full()
            assert str(e.value) == QRX_MAGIC_ERROR
        else:
            with pytest.raises(RuntimeError, match="^Sponge: "):
                r.read_full()


@pytest.mark.parametrize("value, shown", [
    ("mcedit", "MCEDIT"),
    ("", ""),
    ("qrx2", "QRX2"),
    ("ßqrx", "ßQRX"),
    ("q\x00rx", "Q\x00RX"),
    (Named("detect"), "DETECT"),
])
def test_names_of_no_reader(small_qrx, value, shown):
    f = FileLike(small_qrx, type=value)
    with pytest.raises(ValueError) as e:
        quarrix.open(f)
    assert str(e.value) == f"Unknown type: {shown}"
    # The input was opened, and its first bytes read, before the name was compared.
    assert f.asked == [8192]


def test_input_errors_come_before_the_name(tmp_path):
    class Path(str):
        type = "mcedit"
    with pytest.raises(FileNotFoundError):
        quarrix.open(Path(str(tmp_path / "missing")))


def test_file_that_is_not_gzip_opens_and_fails_on_read(tmp_path):
    p = tmp_path / "plain.qrx"
    p.write_bytes(qrxgen.encode((0, 0, 0), (1, 1, 1), ["minecraft:stone"]))

    class Path(str):
        type = "QRX"
    r = quarrix.open(Path(str(p)))
    with r:
        with pytest.raises(RuntimeError) as e:
            r.boundary()
        assert str(e.value) == "invalid gzip header"


# --- round trips through every written format -----------------------------

WRITTEN = ["qrx", "sponge", "mojang"]


def save(reader, path, fmt):
    reader.save(str(path), fmt)


def moved(blocks, fmt, corner):
    """Sponge and Mojang files keep no minimum corner: their blocks come back
    moved by minus the saved box's corner. QRX keeps positions."""
    if fmt == "qrx":
        return blocks
    return [((p[0] - corner[0], p[1] - corner[1], p[2] - corner[2]),) + tuple(rest)
            for p, *rest in blocks]


@pytest.mark.parametrize("fmt", WRITTEN)
def test_round_trip(tmp_path, small_qrx, small_expected, fmt):
    out = tmp_path / f"small.{fmt}"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        save(r, out, fmt)
    with quarrix.open(typed(fmt)(out.read_bytes())) as r:
        assert all_blocks(r) == moved(small_expected, fmt, SMALL_MIN)


@pytest.mark.parametrize("fmt", WRITTEN)
def test_detection_reads_what_we_write(tmp_path, small_qrx, small_expected, fmt):
    out = tmp_path / f"small.{fmt}"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        save(r, out, fmt)
    with quarrix.open(str(out)) as r:
        assert all_blocks(r) == moved(small_expected, fmt, SMALL_MIN)


@pytest.mark.parametrize("fmt", ["sponge", "mojang"])
def test_all_air_structure_round_trips(tmp_path, fmt):
    out = tmp_path / f"air.{fmt}"
    with quarrix.open(QrxBytes(qrxgen.qrx_file((0, 0, 0), (2, 1, 2), ["minecraft:air"] * 4))) as r:
        save(r, out, fmt)
    for opened in (typed(fmt)(out.read_bytes()), str(out)):
        with quarrix.open(opened) as r:
            assert all_blocks(r) == []


@pytest.mark.parametrize("first, second", [("sponge", "mojang"), ("mojang", "sponge"),
                                           ("mojang", "qrx"), ("sponge", "qrx")])
def test_chains_of_formats(tmp_path, small_qrx, small_expected, first, second):
    a, b = tmp_path / "a", tmp_path / "b"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        save(r, a, first)
    with quarrix.open(typed(first)(a.read_bytes())) as r:
        corner = (r.boundary().min_x(), r.boundary().min_y(), r.boundary().min_z())
        save(r, b, second)
    want = moved(moved(small_expected, first, SMALL_MIN), second, corner)
    with quarrix.open(typed(second)(b.read_bytes())) as r:
        assert all_blocks(r) == want


def normalized(reader):
    # Writers may reorder a state's pairs; the pairs themselves must survive.
    out = []
    for bulk in reader.iter_bulks():
        for b in bulk:
            p, s = b.position(), b.state()
            out.append(((p.x(), p.y(), p.z()), s.name(), sorted(s.properties())))
    return out


def test_large_round_trip_keeps_order_and_states(tmp_path):
    size = (17, 9, 13)
    states = [None if i % 5 == 0 else f"minecraft:wool[c={i % 7},d={i % 3}]" for i in range(17 * 9 * 13)]
    data = qrxgen.qrx_file((8, 60, 100), size, states)
    with quarrix.open(QrxBytes(data)) as r:
        want = normalized(r)
    assert len(want) == len(states) - states.count(None)
    for fmt in WRITTEN:
        out = tmp_path / fmt
        with quarrix.open(QrxBytes(data)) as r:
            save(r, out, fmt)
        with quarrix.open(typed(fmt)(out.read_bytes())) as r:
            assert normalized(r) == moved(want, fmt, (8, 60, 100)), fmt


def test_mcedit_through_detection():
    # 2 x 1 x 2, x fastest then z: stone, air / cobblestone, glass.
    data = mceditgen.mcedit_file(2, 1, 2, [1, 0, 4, 20])
    with quarrix.open(data) as r:
        assert str(r.boundary()) == "Boundary(min=(0, 0, 0), size=(2, 1, 2))"
        got = all_blocks(r)
    assert got == [((0, 0, 0), "minecraft:stone[]"), ((0, 0, 1), "minecraft:cobblestone[]"),
                   ((1, 0, 1), "minecraft:glass[]")]


def _unreadable():
    house = mceditgen.mcedit_file(2, 1, 2, [1, 0, 4, 20])
    png = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(17)
    not_gzip = ["Sponge: Failed to read NBT data: invalid gzip header",
                "Mojang: NBT Stream Error: invalid gzip header",
                "MCEdit: Failed to read NBT data: invalid gzip header",
                "QRX: invalid gzip header"]
    cut = ["Sponge: Failed to read NBT data: unexpected end of file",
           "Mojang: NBT Stream Error: unexpected end of file",
           "MCEdit: Failed to read NBT data: unexpected end of file",
           "QRX: unexpected end of file"]
    not_qrx = "QRX: Invalid magic number. Expected 0x5152584B5442, got 0xA"
    return [
        ("png", png, not_gzip),
        ("text", b"a folder's notes.txt\n", not_gzip),
        ("empty", b"", cut),
        ("uncompressed NBT", gzip.decompress(house), not_gzip),
        ("zlib stream", zlib.compress(gzip.decompress(house)), not_gzip),
        ("truncated gzip", house[:len(house) // 2], cut[:3] + [not_qrx]),
        ("gzip of text", gzip.compress(b"garbage" * 10),
         ["Sponge: Failed to read NBT data: invalid nbt: no root compound",
          "Mojang: NBT Stream Error: invalid tag: 103",
          "MCEdit: Failed to read NBT data: invalid nbt: no root compound",
          "QRX: Invalid magic number. Expected 0x5152584B5442, got 0x67"]),
        ("Sponge, un-namespaced state", mceditgen.sponge_file(1, 1, 1, {"stone[a=b]": 0}, [0]),
         ["Sponge: Failed to process palette: Malformed BlockState string: 'stone[a=b]' must contain "
          "exactly one ':' separating namespace and type",
          "Mojang: Size not found in header", "MCEdit: Missing or invalid 'Blocks' tag", not_qrx]),
        ("MCEdit, Int sizes", mceditgen.mcedit_file(1, 1, 1, [1], size_tag=0x03),
         ["Sponge: Missing or invalid 'Height' tag", "Mojang: Size not found in header",
          "MCEdit: Missing or invalid 'Width' tag", not_qrx]),
    ]


def notes_of(exc):
    return getattr(exc, "__notes__", None)


UNREADABLE = _unreadable()


# The text and type stay as they were; each reader's own reason comes along
# as a note, in the readers' order.
@pytest.mark.parametrize("data, notes", [c[1:] for c in UNREADABLE], ids=[c[0] for c in UNREADABLE])
@pytest.mark.parametrize("first", ["boundary", "read_full", "iter_bulks"])
def test_detection_without_a_match_says_why(tmp_path, data, notes, first):
    with quarrix.open(data) as r:
        if first != "boundary":
            with pytest.raises(RuntimeError) as e:
                r.read_full() if first == "read_full" else next(r.iter_bulks())
            assert type(e.value) is RuntimeError and e.value.args == ("No matching format found",)
            assert notes_of(e.value) == notes
        with pytest.raises(RuntimeError) as e:
            r.boundary()
        assert type(e.value) is RuntimeError and e.value.args == ("Failed to read boundary",)
        assert notes_of(e.value) == notes
        with pytest.raises(RuntimeError) as e:
            r.save(str(tmp_path / "never-written.qrx"))
        assert str(e.value) == "Failed to read boundary" and notes_of(e.value) == notes


@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="tracebacks show notes from 3.11")
def test_the_notes_show_in_the_traceback():
    import traceback
    with quarrix.open(b"") as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
    shown = "".join(traceback.format_exception(e.value))
    assert "RuntimeError: No matching format found\nSponge: Failed to read NBT data: unexpected end" in shown


def test_a_reader_that_settled_passes_its_own_failure_on_without_notes():
    cut = qrxgen.qrx_file((0, 0, 0), (3, 1, 1), ["minecraft:stone"] * 3)
    cut = gzip.compress(gzip.decompress(cut)[:-1])
    with quarrix.open(cut) as r:
        assert str(r.boundary()) == "Boundary(min=(0, 0, 0), size=(3, 1, 1))"
        with pytest.raises(RuntimeError) as e:
            r.read_full()
        assert notes_of(e.value) is None


CLEAR_AIR = os.path.join(samples_dir() or "", "large", "farmeurimmo_clear_air.schem")


def _blockless():
    cases = [
        ("QRX", qrxgen.qrx_file((1, 2, 3), (2, 2, 2), [None] * 8), "Boundary(min=(1, 2, 3), size=(2, 2, 2))"),
        ("Sponge", mceditgen.sponge_file(2, 1, 3, {"minecraft:air": 0}, [0] * 6),
         "Boundary(min=(0, 0, 0), size=(2, 1, 3))"),
        ("MCEdit", mceditgen.mcedit_file(3, 1, 1, [0, 0, 0]), "Boundary(min=(0, 0, 0), size=(3, 1, 1))"),
    ]
    if os.path.exists(CLEAR_AIR):
        cases.append(("clear_air sample", CLEAR_AIR, "Boundary(min=(0, 0, 0), size=(250, 256, 250))"))
    return cases


BLOCKLESS = _blockless()


# Detection that ended without a block keeps the boundary it found.
@pytest.mark.parametrize("data, box", [c[1:] for c in BLOCKLESS], ids=[c[0] for c in BLOCKLESS])
@pytest.mark.parametrize("boundary_first", [True, False])
def test_boundary_stays_known_after_reading_no_block(data, box, boundary_first):
    with quarrix.open(data) as r:
        if boundary_first:
            assert str(r.boundary()) == box
        assert r.read_full() == []
        assert str(r.boundary()) == box
        assert r.read_full() == []
        assert str(r.boundary()) == box


def _qrx_damage():
    import random
    rnd = random.Random(7)
    states = [rnd.choice(["minecraft:stone", "minecraft:dirt", None]) for _ in range(45000)]
    plain = qrxgen.encode((0, 0, 0), (45000, 1, 1), states)
    good = gzip.compress(plain)
    misnamed = gzip.compress(plain.replace(b"minecraft:stone", b"minecraft:stond"))
    checksum = "corrupt gzip stream does not have a matching checksum"
    flip = lambda b, i: b[:i] + bytes([b[i] ^ 1]) + b[i + 1:]
    return {
        "crc": (flip(good, len(good) - 8), checksum),
        "length": (flip(good, len(good) - 1), checksum),
        "damaged name": (misnamed[:-8] + good[-8:], checksum),
        "cut trailer": (good[:-3], "unexpected end of file"),
        "cut member": (good[:len(good) * 2 // 3], "unexpected end of file"),
        "cut command number": (gzip.compress(plain + b"\x80"), "failed to fill whole buffer"),
        "read raises": (good, "OSError: disk gone"),
    }


QRX_DAMAGE = _qrx_damage()


@pytest.mark.parametrize("name", ["QRX", "AUTO"])
@pytest.mark.parametrize("case", sorted(QRX_DAMAGE))
@pytest.mark.parametrize("whole", [False, True], ids=["bulks", "read_full"])
def test_damaged_qrx_is_an_error_not_an_early_end(case, name, whole):
    data, message = QRX_DAMAGE[case]

    class Source:
        type = name
        pos = 0

        def read(self, n):
            if case == "read raises" and self.pos > len(data) // 2:
                raise OSError("disk gone")
            self.pos += n
            return data[self.pos - n:self.pos]

    with quarrix.open(Source()) as r:
        with pytest.raises(RuntimeError) as e:
            if whole:
                r.read_full()
            for _ in r.iter_bulks():
                pass
        assert str(e.value) == message
        # It stays failed: no quiet end follows.
        with pytest.raises(RuntimeError):
            next(r.iter_bulks()) if whole else next(r)
