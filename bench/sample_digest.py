"""What every real sample reads as, one line per file and format name: the
outcome (error text, or block count and a digest of the block list in order)
and the boundary. Run it before and after a change and diff the outputs:

    .venv-cpython/bin/python bench/sample_digest.py [samples-dir] > before.txt
"""
import hashlib
import logging
import os
import sys

import quarrix

FORMATS = ("AUTO", "SPONGE", "MOJANG", "QRX")


def named(data, name):
    class Named(bytes):
        type = name
    return Named(data)


def outcome(data, fmt):
    try:
        with quarrix.open(named(data, fmt)) as reader:
            digest = hashlib.sha256()
            count = 0
            for bulk in reader.iter_bulks():
                for block in bulk:
                    p = block.position()
                    digest.update(f"{p.x()},{p.y()},{p.z()},{block.state()};".encode())
                    count += 1
            try:
                box = reader.boundary()
                box = str(box)
            except RuntimeError as e:
                box = f"no boundary ({e})"
            return f"{count} blocks {digest.hexdigest()[:16]} {box}"
    except Exception as e:  # noqa: BLE001 - the text is the result
        return f"{type(e).__name__}: {e}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/samples"
    # The MCEdit reader's warnings (ids read as air) are no part of the digest.
    logging.getLogger("quarrix").setLevel(logging.ERROR)
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            for fmt in FORMATS:
                print(f"{os.path.relpath(path, root)} {fmt}: {outcome(data, fmt)}", flush=True)


if __name__ == "__main__":
    main()
