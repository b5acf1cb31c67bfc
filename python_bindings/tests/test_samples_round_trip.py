"""Every real sample saved in each format reads back with the same blocks:
positions relative to the box's minimum corner and text forms, and the same
sizes. The largest files (a minute or more together) are left to
bench/sample_roundtrip.py, which checks all of them."""
import functools
import os
import re

import pytest

import quarrix
from conftest import quoted, samples_dir

FORMATS = ["qrx", "sponge", "mojang"]
# Of the large files, the one with a 24 k-state palette.
LARGE_KEPT = {"mc_schem_fullblocks_1_19_4.schem"}


def sample_paths():
    root = samples_dir()
    if root is None:
        return []
    found = []
    for kind in sorted(os.listdir(root)):
        folder = os.path.join(root, kind)
        if not os.path.isdir(folder):
            continue
        found += [os.path.join(kind, name) for name in sorted(os.listdir(folder))
                  if kind != "large" or name in LARGE_KEPT]
    return found


CASES = [pytest.param(path, fmt, id=f"{path}-{fmt}") for path in sample_paths() for fmt in FORMATS] or [
    pytest.param(None, None, marks=pytest.mark.skip(reason="no sample files"))]


def content(reader):
    """The box's sizes and its blocks as (position relative to the minimum
    corner, text form), sorted."""
    box = reader.boundary()
    mx, my, mz = box.min_x(), box.min_y(), box.min_z()
    # str() shows the name and the pairs as stored, so it keys the text form
    # (building that anew for every block is slow on PyPy).
    texts = {}
    blocks = []
    for b in reader.read_full():
        state = b.state()
        shown = str(state)
        text = texts.get(shown)
        if text is None:
            pairs = sorted(f"{k}={v}" for k, v in state.properties())
            text = texts[shown] = state.name() + ("[" + ",".join(pairs) + "]" if pairs else "")
        p = b.position()
        blocks.append(((p.x() - mx, p.y() - my, p.z() - mz), text))
    blocks.sort()
    return (box.d_x(), box.d_y(), box.d_z()), blocks


# The cases of one file follow each other: what it reads as is read once.
@functools.lru_cache(maxsize=1)
def wanted(source):
    with quarrix.open(source) as r:
        return content(r)


# Texts that the block-state parser gives back as themselves: a bare name
# without brackets or blanks at its ends, or a name in the "minecraft"
# namespace with pairs of letters, digits, "_", "+" and "-".
WORD = r"[A-Za-z0-9_+-]+"
BRACKETED = re.compile(rf"minecraft:[a-z0-9_/]*\[{WORD}={WORD}(,{WORD}={WORD})*\]")


def reads_back(text):
    if "[" in text:
        return BRACKETED.fullmatch(text) is not None
    return text != "" and "]" not in text and text == text.strip()


REFUSAL = re.compile(r"(QRX|Sponge): Block state (.*) cannot be written so that it reads back as itself; "
                     r"save it in the Mojang format, which stores names and properties apart", re.S)




# The samples that no reader takes, each with its own reader's reason.
KNOWN_REFUSED = {
    # The sizes are Int tags where the format has Shorts.
    "mcedit/pymclevel_creativeinabox_intdims.schematic": "MCEdit: Missing or invalid 'Width' tag",
    "mcedit/fawe_test_addblocks_empty.mce": "MCEdit: 'Blocks' array length 0 does not match expected volume 1",
    # A palette key without a namespace, with blanks after its commas.
    "sponge3/valence_example.schem":
        "Sponge: Failed to process palette: Malformed BlockState string: 'dark_oak_trapdoor[facing=east, "
        "half=bottom, open=true, powered=false, waterlogged=false]' must contain exactly one ':' separating "
        "namespace and type",
}


@pytest.mark.parametrize("path, fmt", CASES)
def test_real_sample_saved_reads_back_the_same(tmp_path, path, fmt):
    source = os.path.join(samples_dir(), path)
    if path in KNOWN_REFUSED:
        # Still refused, and for the known reason: any other refusal fails.
        with pytest.raises(RuntimeError) as e:
            wanted(source)
        assert KNOWN_REFUSED[path] in getattr(e.value, "__notes__", []), (str(e.value), e.value.__notes__)
        return
    want = wanted(source)
    out = str(tmp_path / ("o." + fmt))
    with quarrix.open(source) as r:
        try:
            r.save(out, fmt)
        except RuntimeError as e:
            # Only a state whose text cannot come back may be refused.
            refused = REFUSAL.fullmatch(str(e))
            assert refused and refused.group(1).lower() == fmt, str(e)
            shown = {quoted(text): text for _, text in want[1]}
            assert refused.group(2) in shown, str(e)
            assert not reads_back(shown[refused.group(2)]), str(e)
            return

    class Typed(str):
        type = fmt.upper()
    with quarrix.open(Typed(out)) as r:
        assert content(r) == want
