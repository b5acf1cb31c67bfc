"""Checks an installed quarrix: reads the bundled house in each format (by
path with detection, by path with the format named, as bytes and through a
file-like object), saves it in each written format and reads that back, and
finds the type information beside the module.
    python scripts/smoke.py
"""
import importlib.util
import io
import os
import sys
import tempfile

import quarrix

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "samples")
# file, the format name that opens it without detection (MCEdit has none)
FILES = (("house.qrx", "QRX"), ("house.schem", "sponge"), ("house.nbt", "Mojang"),
         ("house.schematic", None))


def named(data, fmt):
    """Bytes that carry a `type` attribute, so that detection is not used."""
    return type("Named", (bytes,), {"type": fmt})(data)


def content(reader):
    """The boundary and the blocks as comparable values, whatever the order."""
    with reader:
        boundary = str(reader.boundary())
        blocks = []
        for bulk in reader.iter_bulks():
            for block in bulk:
                p, s = block.position(), block.state()
                blocks.append(((p.x(), p.y(), p.z()), s.name(), tuple(sorted(s.properties()))))
    return boundary, sorted(blocks)


def check(what, got, expected):
    if got != expected:
        sys.exit(f"smoke: {what}: got {got[0]} with {len(got[1])} blocks, "
                 f"expected {expected[0]} with {len(expected[1])}")


def main():
    reference = content(quarrix.open(os.path.join(SAMPLES, "house.qrx")))
    if reference[0] != "Boundary(min=(0, 0, 0), size=(9, 6, 7))" or not reference[1]:
        sys.exit(f"smoke: house.qrx reads as {reference[0]} with {len(reference[1])} blocks")
    for name, fmt in FILES:
        path = os.path.join(SAMPLES, name)
        with open(path, "rb") as f:
            data = f.read()
        detected = content(quarrix.open(path))
        check(f"{name} detected", content(quarrix.open(data)), detected)
        check(f"{name} file-like", content(quarrix.open(io.BytesIO(data))), detected)
        if fmt is not None:
            check(name, detected, reference)
            check(f"{name} as {fmt}", content(quarrix.open(named(data, fmt))), reference)
        print(f"smoke: {name}: {len(detected[1])} blocks")

    with tempfile.TemporaryDirectory(prefix="quarrix-smoke-") as out:
        for fmt in ("qrx", "sponge", "mojang"):
            target = os.path.join(out, "house." + fmt)
            with quarrix.open(os.path.join(SAMPLES, "house.schem")) as reader:
                reader.save(target, fmt)
            check(f"saved as {fmt}", content(quarrix.open(target)), reference)
            print(f"smoke: saved and read back as {fmt}")

    where = os.path.dirname(importlib.util.find_spec("quarrix").origin)
    for stub in ("quarrix.pyi", os.path.join("quarrix-stubs", "__init__.pyi"),
                 os.path.join("quarrix-stubs", "py.typed")):
        if not os.path.isfile(os.path.join(where, stub)):
            sys.exit(f"smoke: {stub} is not installed beside the module in {where}")
    print("smoke: passed")


if __name__ == "__main__":
    main()
