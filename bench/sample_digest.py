"""What every real sample reads as, one line per file and format name: the
outcome (error text, or block count and a digest of the block list in order)
and the boundary. Run it before and after a change and diff the outputs:

    .venv-cpython/bin/python bench/sample_digest.py [samples-dir] > before.txt
"""
import hashlib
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
    devnull = os.open(os.devnull, os.O_WRONLY)
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            for fmt in FORMATS:
                # The MCEdit reader's conversion lines go to C stdout.
                sys.stdout.flush()
                saved = os.dup(1)
                os.dup2(devnull, 1)
                try:
                    line = outcome(data, fmt)
                finally:
                    os.dup2(saved, 1)
                    os.close(saved)
                print(f"{os.path.relpath(path, root)} {fmt}: {line}", flush=True)


if __name__ == "__main__":
    main()
