"""Saves every real sample in each format and reads it back: the blocks
(position relative to the box's minimum corner, text form) and the box's
sizes must come back the same. One line per file and format with the time of
the save and of the read back; a refusal names the state it could not write.
The pytest suite runs the same check on all but the largest files.

    .venv-cpython/bin/python bench/sample_roundtrip.py [samples-dir] [name-filter]
"""
import os
import sys
import tempfile
import time

import quarrix

FORMATS = ("qrx", "sponge", "mojang")


def text_form(state):
    pairs = sorted(f"{k}={v}" for k, v in state.properties())
    return state.name() + ("[" + ",".join(pairs) + "]" if pairs else "")


def content(reader):
    """The box's sizes and its blocks, relative to the minimum corner."""
    box = reader.boundary()
    mx, my, mz = box.min_x(), box.min_y(), box.min_z()
    blocks = []
    for b in reader.read_full():
        p = b.position()
        blocks.append(((p.x() - mx, p.y() - my, p.z() - mz), text_form(b.state())))
    blocks.sort()
    return (box.d_x(), box.d_y(), box.d_z()), blocks


def named(path, fmt):
    class Named(str):
        type = fmt.upper()
    return Named(path)


def round_trip(path, fmt, out):
    """None when the file comes back the same, else what differs."""
    with quarrix.open(path) as r:
        want = content(r)
    with quarrix.open(path) as r:
        r.save(out, fmt)
    with quarrix.open(named(out, fmt)) as r:
        got = content(r)
    if got == want:
        return None
    if got[0] != want[0]:
        return f"box {got[0]} instead of {want[0]}"
    lost = sorted(set(want[1]) - set(got[1]))[:3]
    added = sorted(set(got[1]) - set(want[1]))[:3]
    return f"{len(got[1])} blocks instead of {len(want[1])}; missing {lost}, extra {added}"


def readable(path):
    try:
        with quarrix.open(path) as r:
            r.boundary()
        return True
    except RuntimeError:
        return False


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/samples"
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for folder, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith(".md") or only not in name:
                    continue
                rel = os.path.relpath(path, root)
                if not readable(path):
                    print(f"{rel}: not readable, left out", flush=True)
                    continue
                for fmt in FORMATS:
                    out = os.path.join(tmp, "out." + fmt)
                    t0 = time.perf_counter()
                    try:
                        diff = round_trip(path, fmt, out)
                    except RuntimeError as e:
                        diff = f"refused: {e}"
                    took = time.perf_counter() - t0
                    failed += diff is not None
                    print(f"{rel} {fmt}: {diff or 'same'} ({took:.2f} s)", flush=True)
    print(f"{failed} differ or refused", flush=True)


if __name__ == "__main__":
    main()
