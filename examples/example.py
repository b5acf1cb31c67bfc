"""Opens a schematic, prints its boundary and first blocks, and saves it in
every format quarrix writes into a temporary folder."""
import os
import sys
import tempfile

import quarrix

HERE = os.path.dirname(os.path.abspath(__file__))


def count_blocks(path):
    with quarrix.open(path) as reader:  # the format is detected
        return sum(len(bulk) for bulk in reader.iter_bulks())


def main(path):
    print(f"opening {os.path.relpath(path)}")
    with quarrix.open(path) as reader:
        print("boundary:", reader.boundary())
        first = []
        for bulk in reader.iter_bulks():
            first.extend(bulk[: 8 - len(first)])
            if len(first) >= 8:
                break
        for block in first:
            print("  ", block)

    with tempfile.TemporaryDirectory(prefix="quarrix-example-") as out:
        for fmt, name in (("qrx", "house.qrx"), ("sponge", "house.schem"), ("mojang", "house.nbt")):
            target = os.path.join(out, name)
            with quarrix.open(path) as reader:
                reader.save(target, fmt)
            print(f"saved {fmt:6} -> {target} ({os.path.getsize(target)} bytes, "
                  f"{count_blocks(target)} blocks read back)")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "samples", "house.qrx"))
