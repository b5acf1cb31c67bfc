"""What each format carries whole and what it refuses: Sponge palette keys
must read back as the same state, Sponge block data may stop short of the
box (the rest is empty) but not run past it, and a Mojang box takes any size
that one list of blocks can count, 0 included."""
import logging
import os

import pytest

import nbtgen
import qrxgen
import quarrix
from conftest import quoted, samples_dir
from nbtgen import typed

REFUSED_BY_SPONGE = ("cannot be written so that it reads back as itself; save it in the Mojang format, "
                     "which stores names and properties apart")


def text_form(name, props):
    pairs = sorted(f"{k}={v}" for k, v in props)
    return name + ("[" + ",".join(pairs) + "]" if pairs else "")


def blocks_of(reader):
    return sorted(((b.position().x(), b.position().y(), b.position().z()),
                   text_form(b.state().name(), b.state().properties())) for b in reader.read_full())


# --- Sponge: palette keys that read back ----------------------------------------

@pytest.mark.parametrize("name, props, reads_back", [
    ("minecraft:chest", [("waterlogged", "false"), ("facing", "north")], True),
    ("mymod:stone.bricks", [], True),
    ("minecraft:piston", [("dir", "+x")], True),
    ("minecraft:stone", [("k", "a=b")], False),
    ("mymod:stone ", [], False),
    ("", [], False),
    ("create:shaft", [("axis", "y")], False),
    ("minecraft:water", [("level", "é")], False),
    ("minecraft:water", [("level", "1.5")], False),
    ("minecraft:water", [("level", "1,5")], False),
    ("minecraft:water", [("level", "[1")], False),
    ("minecraft:water", [("level", "1]")], False),
    ("minecraft:water", [("level", "1 5")], False),
    ("minecraft:water", [("level", '"1"')], False),
    ("minecraft:water", [("level", "'1'")], False),
    ("minecraft:water", [("level", "1/5")], False),
    ("minecraft:water", [("level", "a:b")], False),
    ("minecraft:water", [("level", "1\n")], False),
    ("minecraft:water", [("level", "1\x7f")], False),
    ("minecraft:water", [("level", "")], False),
    ("minecraft:water", [("", "1")], False),
    ("minecraft:water", [("le vel", "1")], False),
    ("minecraft:stone[axis=y]", [], False),  # a Mojang Name holding brackets
])
def test_sponge_writes_only_states_that_read_back(tmp_path, name, props, reads_back):
    data = nbtgen.mojang_file((2, 1, 1), [("minecraft:stone", []), (name, props)], [((0, 0, 0), 0), ((1, 0, 0), 1)])
    with quarrix.open(typed(data, "mojang")) as r:
        want = blocks_of(r)
    out = tmp_path / "o.schem"
    out.write_bytes(b"old contents")
    with quarrix.open(typed(data, "mojang")) as r:
        if reads_back:
            r.save(str(out), "sponge")
        else:
            with pytest.raises(RuntimeError) as e:
                r.save(str(out), "sponge")
            assert str(e.value) == f"Sponge: Block state {quoted(text_form(name, props))} {REFUSED_BY_SPONGE}"
    if reads_back:
        with quarrix.open(typed(str(out), "sponge")) as r:
            assert blocks_of(r) == want
        return
    assert out.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["o.schem"]
    # The Mojang format carries it.
    with quarrix.open(typed(data, "mojang")) as r:
        r.save(str(out), "mojang")
    with quarrix.open(typed(str(out), "mojang")) as r:
        assert blocks_of(r) == want


# --- Sponge: short block data ---------------------------------------------------

@pytest.mark.parametrize("version", [2, 3])
@pytest.mark.parametrize("fmt", ["sponge", "auto"])
@pytest.mark.parametrize("entries", [27, 20, 0])
def test_sponge_block_data_shorter_than_the_box_leaves_the_rest_empty(caplog, version, fmt, entries):
    caplog.set_level(logging.WARNING, logger="quarrix")
    data = nbtgen.sponge_file((3, 3, 3), {"minecraft:air": 0, "minecraft:stone": 1}, [1] * entries, version)
    with quarrix.open(typed(data, fmt)) as r:
        got = blocks_of(r)
    # Entries run x fastest, then z, then y.
    assert got == sorted(((i % 3, i // 9, i // 3 % 3), "minecraft:stone") for i in range(entries))
    said = [] if entries == 27 else [
        f"Sponge: Block data has {entries} entries for 27 positions; the rest are empty"]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("quarrix", "WARNING", text) for text in said]


# A number beyond the palette refuses the file: its short data is not
# reported as read with the rest empty.
@pytest.mark.parametrize("fmt, error", [("sponge", "Temporary ID not found in actual palette"),
                                        ("auto", "No matching format found")])
def test_short_sponge_block_data_that_is_refused_logs_nothing(caplog, fmt, error):
    caplog.set_level(logging.WARNING, logger="quarrix")
    data = nbtgen.sponge_file((3, 3, 3), {"minecraft:air": 0, "minecraft:stone": 1}, [1, 1, 5])
    with quarrix.open(typed(data, fmt)) as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
    assert str(e.value) == error
    assert caplog.records == []


def test_the_real_sponge_file_without_entries_reads_as_an_empty_box(caplog):
    root = samples_dir()
    path = root and os.path.join(root, "sponge1", "fawe_test_v1_empty.schem")
    if not path or not os.path.exists(path):
        pytest.skip("no sample files")
    caplog.set_level(logging.WARNING, logger="quarrix")
    with quarrix.open(path) as r:
        assert r.read_full() == []
        assert str(r.boundary()) == "Boundary(min=(0, 0, 0), size=(1, 1, 1))"
    assert [r.getMessage() for r in caplog.records] == [
        "Sponge: Block data has 0 entries for 1 positions; the rest are empty"]


def test_sponge_block_data_longer_than_the_box_is_an_error():
    data = nbtgen.sponge_file((3, 3, 3), {"minecraft:air": 0, "minecraft:stone": 1}, [1] * 28)
    with quarrix.open(typed(data, "sponge")) as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
    assert str(e.value) == ("Sponge: Failed to process blocks: "
                            "Sponge: Block data has more entries than expected from boundary")


# --- Mojang: boxes of any size one list can count --------------------------------

@pytest.mark.parametrize("source, size", [
    (nbtgen.sponge_file((0, 0, 0), {"minecraft:air": 0}, []), (0, 0, 0)),
    (nbtgen.sponge_file((3, 0, 4), {"minecraft:air": 0}, [], 2), (3, 0, 4)),
    (qrxgen.qrx_file((0, 0, 0), (3, 0, 4), []), (3, 0, 4)),
    (qrxgen.qrx_file((7, 8, 9), (0, 2, 2), []), (0, 2, 2)),
], ids=["sponge_0x0x0", "sponge_3x0x4", "qrx_3x0x4", "qrx_0x2x2_offset"])
def test_mojang_keeps_boxes_with_a_side_of_0(tmp_path, source, size):
    out = str(tmp_path / "o.nbt")
    with quarrix.open(source) as r:
        r.save(out, "mojang")
    with quarrix.open(typed(out, "mojang")) as r:
        assert str(r.boundary()) == f"Boundary(min=(0, 0, 0), size={size})"
        assert r.read_full() == []


@pytest.mark.parametrize("source, box, count", [
    (nbtgen.mojang_file((1, 1, 2147483647), [("minecraft:air", [])], []),
     "min_x: 0, min_y: 0, min_z: 0, d_x: 1, d_y: 1, d_z: 2147483647", "2147483647"),
    (nbtgen.mojang_file((2, 1, 1 << 30), [("minecraft:air", [])], []),
     "min_x: 0, min_y: 0, min_z: 0, d_x: 2, d_y: 1, d_z: 1073741824", "2147483648"),
    (nbtgen.mojang_file((65536, 65536, 1), [("minecraft:air", [])], []),
     "min_x: 0, min_y: 0, min_z: 0, d_x: 65536, d_y: 65536, d_z: 1", "4294967296"),
    (nbtgen.mojang_file((2147483647,) * 3, [("minecraft:air", [])], []),
     "min_x: 0, min_y: 0, min_z: 0, d_x: 2147483647, d_y: 2147483647, d_z: 2147483647",
     "9903520300447984150353281023"),
    (qrxgen.qrx_file((-5, 0, 0), (1 << 16, 1 << 15, 1), []),
     "min_x: -5, min_y: 0, min_z: 0, d_x: 65536, d_y: 32768, d_z: 1", "2147483648"),
], ids=["1x1x2^31-1", "2x1x2^30", "65536x65536x1", "2^31-1_cubed", "qrx_2^31"])
def test_mojang_refuses_boxes_past_one_list_before_making_the_file(tmp_path, source, box, count):
    message = (f"Mojang: Cannot write Boundary {{ {box} }}: its {count} positions are more than "
               "one structure holds (at most 2147483646)")
    target = tmp_path / "keep.nbt"
    target.write_bytes(b"old contents")
    # A folder that does not exist shows that no file is made first.
    for path in (target, tmp_path / "missing" / "o.nbt"):
        with quarrix.open(source) as r:
            with pytest.raises(RuntimeError) as e:
                r.save(str(path), "mojang")
        assert str(e.value) == message
    assert target.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["keep.nbt"]
