"""Save time of a palette of many distinct states that share a few names, as
modded builds and generated files have: QRX against Sponge, side by side.

The input is a Sponge v3 file built in memory: N states (default 48000) over
97 names, `level` 1..N, `waterlogged` alternating, one block of each.

    .venv-cpython/bin/python bench/qrx_palette_bench.py [--states N] [--names K] [--repeats R]

Prints the best of R runs of each save (into a temporary file) and the ratio.
"""
import argparse
import gzip
import os
import struct
import tempfile
import time

import quarrix


def nbt_string(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def tag(kind, name, payload):
    return bytes([kind]) + nbt_string(name) + payload


def varint(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


def palette_states(count, names):
    return [f"minecraft:block_{j % names}[level={j + 1},waterlogged={'true' if j % 2 else 'false'}]"
            for j in range(count)]


def sponge_file(states):
    # One block of each state, in a box of width 240 (the last row padded with air).
    width = 240
    length = -(-len(states) // width) + 1
    palette = b"".join(tag(3, text, struct.pack(">i", i)) for i, text in enumerate(states))
    air = len(states)
    palette += tag(3, "minecraft:air", struct.pack(">i", air))
    data = b"".join(varint(i) for i in range(len(states)))
    data += varint(air) * (width * length - len(states))
    blocks = tag(10, "Palette", palette + b"\x00") + tag(7, "Data", struct.pack(">i", len(data)) + data)
    schematic = (tag(3, "Version", struct.pack(">i", 3)) + tag(3, "DataVersion", struct.pack(">i", 3465))
                 + tag(2, "Width", struct.pack(">h", width)) + tag(2, "Height", struct.pack(">h", 1))
                 + tag(2, "Length", struct.pack(">h", length)) + tag(10, "Blocks", blocks + b"\x00"))
    root = tag(10, "Schematic", schematic + b"\x00")
    return gzip.compress(b"\x0a" + nbt_string("") + root + b"\x00")


class Sponge(bytes):
    type = "SPONGE"


def time_save(data, fmt, path):
    with quarrix.open(Sponge(data)) as reader:
        reader.boundary()  # the header and palette are read before the clock starts
        start = time.perf_counter()
        reader.save(path, fmt)
        return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--states", type=int, default=48000)
    ap.add_argument("--names", type=int, default=97)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    data = sponge_file(palette_states(args.states, args.names))
    out = tempfile.mkdtemp()
    best = {}
    for fmt in ("sponge", "qrx"):
        path = os.path.join(out, "o." + fmt)
        best[fmt] = min(time_save(data, fmt, path) for _ in range(args.repeats))
        size = os.path.getsize(path)
        os.remove(path)
        print(f"{fmt:7} {args.states} states over {args.names} names: {best[fmt]:8.3f} s  {size:9d} bytes")
    os.rmdir(out)
    print(f"qrx / sponge: {best['qrx'] / best['sponge']:.2f}x")


if __name__ == "__main__":
    main()
