"""`save` replaces its target whole or not at all, reports every write
error, and writes only what reads back as it was."""
import gzip
import os
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import quarrix
import qrxgen
from conftest import QrxBytes, samples_dir

FORMATS = ["qrx", "sponge", "mojang"]


# --- a Mojang structure encoder: names and properties stored apart ----------

def nbt_string(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def nbt_tag(kind, name, payload):
    return bytes([kind]) + nbt_string(name) + payload


def nbt_compound(entries):
    return b"".join(entries) + b"\x00"


def nbt_int_list(values):
    return b"\x03" + struct.pack(">i", len(values)) + b"".join(struct.pack(">i", v) for v in values)


def mojang_file(size, palette, blocks):
    """`palette`: (name, [(key, value), ...]); `blocks`: ((x, y, z), index)."""
    entries = []
    for name, props in palette:
        members = [nbt_tag(8, "Name", nbt_string(name))]
        if props:
            members.append(nbt_tag(10, "Properties", nbt_compound(
                nbt_tag(8, k, nbt_string(v)) for k, v in props)))
        entries.append(nbt_compound(members))
    items = [nbt_compound([nbt_tag(9, "pos", nbt_int_list(list(p))), nbt_tag(3, "state", struct.pack(">i", i))])
             for p, i in blocks]
    root = nbt_compound([
        nbt_tag(3, "DataVersion", struct.pack(">i", 3465)),
        nbt_tag(9, "size", nbt_int_list(list(size))),
        nbt_tag(9, "palette", b"\x0a" + struct.pack(">i", len(entries)) + b"".join(entries)),
        nbt_tag(9, "blocks", b"\x0a" + struct.pack(">i", len(items)) + b"".join(items)),
    ])
    return gzip.compress(b"\x0a" + nbt_string("") + root)


class MojangBytes(bytes):
    type = "MOJANG"


def blocks_of(reader):
    return [((b.position().x(), b.position().y(), b.position().z()), b.state().name(),
             list(b.state().properties()))
            for b in reader.read_full()]


def big_qrx(count=40000):
    # Alternating states, so that runs stay short and the file is not tiny.
    states = [f"minecraft:wool[c={i % 7}]" if i % 3 else "minecraft:stone" for i in range(count)]
    return qrxgen.qrx_file((0, 0, 0), (40, 25, count // 1000), states)


def saved(tmp_path, data, fmt, name):
    path = tmp_path / name
    with quarrix.open(QrxBytes(data)) as r:
        r.save(str(path), fmt)
    return path


def read_as(fmt, path):
    class Typed(str):
        type = fmt.upper()
    with quarrix.open(Typed(str(path))) as r:
        return blocks_of(r)


# --- atomic replace -----------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_save_onto_the_file_being_read(tmp_path, fmt):
    path = saved(tmp_path, big_qrx(), fmt, "self." + fmt)
    want = read_as(fmt, path)
    assert len(want) == 40000
    class Typed(str):
        type = fmt.upper()
    with quarrix.open(Typed(str(path))) as r:
        r.save(str(path), fmt)
    assert read_as(fmt, path) == want
    assert os.listdir(tmp_path) == [path.name]


def test_refusals_while_writing_leave_the_target_alone(tmp_path):
    target = tmp_path / "keep"
    target.write_bytes(b"old contents")
    cases = [
        # A QRX input in another order: the QRX writer refuses it midway.
        (qrxgen.qrx_file((0, 0, 0), (2, 2, 2), ["minecraft:stone"] * 8, "ZYX"), "qrx",
         "^QRX: Blocks out of order"),
        # A box wider than Sponge's 16-bit sizes.
        (qrxgen.qrx_file((0, 0, 0), (70000, 1, 1), ["minecraft:stone"]), "sponge",
         "^Sponge: Cannot write"),
    ]
    for data, fmt, message in cases:
        with quarrix.open(QrxBytes(data)) as r:
            with pytest.raises(RuntimeError, match=message):
                r.save(str(target), fmt)
        assert target.read_bytes() == b"old contents"
        assert os.listdir(tmp_path) == ["keep"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_full_device_raises_and_stays_a_device(fmt):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with quarrix.open(QrxBytes(big_qrx())) as r:
        with pytest.raises(OSError) as e:
            r.save("/dev/full", fmt)
    assert type(e.value) is OSError
    assert str(e.value) == "No space left on device (os error 28)"
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


def test_devices_and_fifos_are_written_in_place(tmp_path):
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        assert r.save(os.devnull) is None
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        r.save(str(fifo))
    out, _ = reader.communicate(timeout=30)
    assert gzip.decompress(out).startswith(qrxgen.MAGIC)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_a_link_is_kept_and_the_file_it_names_replaced(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "file.qrx"
    target.write_bytes(b"old")
    link = tmp_path / "link.qrx"
    os.symlink("real/file.qrx", link)
    dangling = tmp_path / "dangling.qrx"
    os.symlink("real/new.qrx", dangling)
    for path in (link, dangling):
        with quarrix.open(QrxBytes(big_qrx(1000))) as r:
            r.save(str(path))
        assert os.path.islink(path)
        assert len(read_as("qrx", path)) == 1000
    assert sorted(os.listdir(tmp_path / "real")) == ["file.qrx", "new.qrx"]


def test_new_and_replaced_files_get_0666_less_the_umask(tmp_path):
    old = tmp_path / "old"
    old.write_bytes(b"x")
    os.chmod(old, 0o600)
    mask = os.umask(0o027)
    try:
        for path in (tmp_path / "new", old):
            with quarrix.open(QrxBytes(big_qrx(1000))) as r:
                r.save(str(path))
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    finally:
        os.umask(mask)


CHILD = textwrap.dedent("""
    import sys, time, quarrix
    class Slow:
        type = "QRX"
        def __init__(self, data):
            self.data, self.pos = data, 0
        def read(self, n):
            if self.pos > len(self.data) // 2:
                print("midway", flush=True)
                time.sleep(60)
            out = self.data[self.pos:self.pos + n]
            self.pos += len(out)
            return out
    data = open(sys.argv[1], "rb").read()
    with quarrix.open(Slow(data)) as r:
        r.save(sys.argv[2])
""")


def test_a_save_killed_midway_leaves_the_old_target(tmp_path):
    source = tmp_path / "source.qrx"
    # Many distinct states, so that the output passes the buffers early.
    states = [f"minecraft:wool[c={i}]" for i in range(30000)]
    source.write_bytes(qrxgen.qrx_file((0, 0, 0), (30, 10, 100), states))
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "target.qrx"
    target.write_bytes(b"old contents")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(source), str(target)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "midway\n"
        # The save is under way: its temporary file is there.
        assert len(os.listdir(folder)) == 2
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert target.read_bytes() == b"old contents"


# --- QRX writes only what reads back -----------------------------------------

@pytest.mark.parametrize("palette", [
    [("minecraft:water", [("level", "-1")])],
    [("mymod:stone-bricks", [])],
    [("minecraft:piston", [("dir", "+x")])],
    [("mymod:stone.bricks", [])],
    [("mymod:" + "x" * 70, [])],
    [("create:shaft", [("axis", "y")])],
    [("minecraft:stone", []), ("mymod:stone.bricks", [("facing", "north")])],
    [("minecraft:chest", [("facing", "north"), ("type", "single"), ("waterlogged", "false")]),
     ("minecraft:chest", [("facing", "south"), ("type", "single"), ("waterlogged", "false")])],
])
def test_qrx_states_read_back_as_themselves(tmp_path, palette):
    data = mojang_file((len(palette), 1, 1), palette, [((i, 0, 0), i) for i in range(len(palette))])
    with quarrix.open(MojangBytes(data)) as r:
        want = blocks_of(r)
    out = tmp_path / "o.qrx"
    with quarrix.open(MojangBytes(data)) as r:
        r.save(str(out))
    assert read_as("qrx", out) == want


@pytest.mark.parametrize("name, props", [
    ("mymod:stone.bricks", [("facing", "no.rth")]),
    ("mymod:stone ", [("a", "b")]),
    ("minecraft:water", [("level", "é")]),
])
def test_qrx_refuses_what_cannot_read_back(tmp_path, name, props):
    data = mojang_file((2, 1, 1), [("minecraft:stone", []), (name, props)], [((0, 0, 0), 0), ((1, 0, 0), 1)])
    out = tmp_path / "o.qrx"
    out.write_bytes(b"old contents")
    with quarrix.open(MojangBytes(data)) as r:
        with pytest.raises(RuntimeError) as e:
            r.save(str(out))
    assert str(e.value).startswith("QRX: Block state " + name)
    assert "Mojang format" in str(e.value)
    assert out.read_bytes() == b"old contents"
    # The Mojang format carries it.
    with quarrix.open(MojangBytes(data)) as r:
        want = blocks_of(r)
    with quarrix.open(MojangBytes(data)) as r:
        r.save(str(out), "mojang")
    assert read_as("mojang", out) == want


# --- empty and offset structures keep their box ---------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_all_air_and_offset_structures_keep_their_box(tmp_path, fmt):
    for states, box in [([None] * 8, "Boundary(min=(0, 0, 0), size=(2, 2, 2))"),
                        (["minecraft:stone"] + [None] * 7, "Boundary(min=(0, 0, 0), size=(2, 2, 2))")]:
        out = saved(tmp_path, qrxgen.qrx_file((300, 60, 300), (2, 2, 2), states), fmt, "o." + fmt)
        class Typed(str):
            type = fmt.upper()
        with quarrix.open(Typed(str(out))) as r:
            shown = str(r.boundary())
            blocks = r.read_full()
        assert shown == (box.replace("(0, 0, 0)", "(300, 60, 300)") if fmt == "qrx" else box)
        assert len(blocks) == (1 if states[0] else 0)


def test_one_far_block_saves_small_as_mojang(tmp_path):
    data = qrxgen.qrx_file((5000, 60, 5000), (1, 1, 1), ["minecraft:stone"])
    out = saved(tmp_path, data, "mojang", "far.nbt")
    assert out.stat().st_size < 1000
    assert read_as("mojang", out) == [((0, 0, 0), "minecraft:stone", [])]


def sample_files():
    """The real samples that the test below reads, those that are present."""
    root = samples_dir()
    if root is None:
        return []
    kinds = ["sponge1", "sponge2", "sponge3", "mojang", "mcedit"]
    found = [os.path.join(root, k, f) for k in kinds if os.path.isdir(os.path.join(root, k))
             for f in sorted(os.listdir(os.path.join(root, k)))]
    # A 24 k-state palette, and a structure of air only.
    large = [os.path.join(root, "large", name)
             for name in ("mc_schem_fullblocks_1_19_4.schem", "farmeurimmo_clear_air.schem")]
    return found + [p for p in large if os.path.isfile(p)]


@pytest.mark.skipif(not sample_files(), reason="no sample files")
def test_real_samples_saved_as_qrx_read_back_the_same(tmp_path):
    out = tmp_path / "o.qrx"
    checked = 0
    for path in sample_files():
        try:
            with quarrix.open(path) as r:
                box = str(r.boundary())
                want = blocks_of(r)
        except RuntimeError:
            continue  # a sample that is meant to be refused
        with quarrix.open(path) as r:
            r.save(str(out))
        assert read_as("qrx", out) == want, path
        with quarrix.open(QrxBytes(out.read_bytes())) as r:
            assert str(r.boundary()) == box, path
        checked += 1
    assert checked > 20


@pytest.mark.parametrize("where", ["missing", "empty"])
def test_the_samples_test_skips_without_the_samples(tmp_path, where):
    folder = tmp_path / "samples"
    if where == "empty":
        folder.mkdir()
    env = dict(os.environ, QUARRIX_SAMPLES=str(folder))
    name = f"{os.path.basename(__file__)}::test_real_samples_saved_as_qrx_read_back_the_same"
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", name],
                         cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 skipped" in run.stdout, run.stdout
