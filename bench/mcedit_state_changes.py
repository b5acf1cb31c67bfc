"""How many blocks of each MCEdit sample read as another state after a change
of the legacy conversion. Run `dump` with the build before the change and
again with the build after, then `compare` the two dumps:

    .venv-cpython/bin/python bench/mcedit_state_changes.py dump before.json
    .venv-cpython/bin/python bench/mcedit_state_changes.py dump after.json
    .venv-cpython/bin/python bench/mcedit_state_changes.py compare before.json after.json [--states]

A dump holds, per file, each block's position and state; a file read by
neither build is listed with its error. With --states, each file's changes are
also listed as "count: before -> after".
"""
import collections
import json
import logging
import os
import sys

import quarrix

SAMPLES = os.environ.get("QUARRIX_SAMPLES", "/work/shared/samples")


def mcedit_files(root):
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith((".schematic", ".mce")):
                yield os.path.join(folder, name)


def blocks_of(path):
    """Position text to state text, or an error text."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        with quarrix.open(data) as reader:
            return {f"{b.position().x()},{b.position().y()},{b.position().z()}": str(b.state())
                    for bulk in reader.iter_bulks() for b in bulk}
    except Exception as e:  # noqa: BLE001 - the text is the result
        return f"{type(e).__name__}: {e}"


def dump(out):
    logging.getLogger("quarrix").setLevel(logging.ERROR)
    result = {os.path.relpath(p, SAMPLES): blocks_of(p) for p in mcedit_files(SAMPLES)}
    with open(out, "w") as f:
        json.dump(result, f)


def name_of(state):
    """The name part of a state text; None for a block that is not there."""
    return state.split("[", 1)[0] if state else None


def compare(before_path, after_path, states=False):
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    total_changed = total_renamed = total = 0
    for name in sorted(set(before) | set(after)):
        a, b = before.get(name), after.get(name)
        if isinstance(a, str) or isinstance(b, str) or a is None or b is None:
            print(f"{name}: before {a if isinstance(a, str) else 'read'}, "
                  f"after {b if isinstance(b, str) else 'read'}")
            continue
        positions = set(a) | set(b)
        changed = [p for p in positions if a.get(p) != b.get(p)]
        renamed = sum(1 for p in changed if name_of(a.get(p)) != name_of(b.get(p)))
        total_changed += len(changed)
        total_renamed += renamed
        total += len(positions)
        print(f"{name}: {len(changed)} of {len(positions)} blocks changed state, "
              f"{renamed} of them their name")
        if states:
            steps = collections.Counter((a.get(p), b.get(p)) for p in changed)
            for (old, new), count in sorted(steps.items(), key=lambda s: (str(s[0][0]), str(s[0][1]))):
                print(f"    {count}: {old} -> {new}")
    print(f"all: {total_changed} of {total} blocks changed state, {total_renamed} of them their name")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "compare" and sys.argv[4:] in ([], ["--states"]):
        compare(sys.argv[2], sys.argv[3], states=len(sys.argv) == 5)
    else:
        sys.exit(__doc__)
