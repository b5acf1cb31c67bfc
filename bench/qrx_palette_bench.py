"""Save time of a palette of many distinct states: QRX against Sponge, side
by side, for palette shapes that modded builds and generated files have and
for shapes made to defeat the QRX writer's search for close bases.

The input is a Sponge v3 file built in memory, one block of each of N
states of the chosen shape (N by default 48000, or as given below):

- levels: 97 names, `level` 1..N, `waterlogged` alternating;
- all-differ: one name, 8 keys whose values differ in every state;
- random-24: one name, 24 keys of 3 random values each;
- subsets-20-of-32: one name, a random 20 of 32 keys, 3 random values each;
- many-keys-40: one name, 40 keys of 2 random values each (more keys than
  the index covers);
- doubled-24 (3 states): one name, 24 keys each given twice, a long first
  value that all share and a short second one of its own; a file of a few
  hundred bytes;
- doubled-22 (3000 states): one name, 22 keys each given twice, values of
  1 to 3 characters at random;
- pairs-40000 (3 states): one name, 40000 keys, one value changed from
  state to state. A Sponge palette cannot hold so long a text, so this input
  is a Mojang structure, and the QRX save is set against the Mojang save;
- shared-signed (12000 states): one name, `u=a-b` in every state and
  `w=x-j` after it, values that no difference text can carry;
- own-key (12000 states): one name, a key of its own in every state;
- own-keys-2 (12000 states): one name, two keys of their own in every state;
- shared-own (12000 states): one name, `k` with a value of its own and a key
  of its own in every state (`k=j,ownj=v`): every entry shares `k`, and all
  are equally far.

    .venv-cpython/bin/python bench/qrx_palette_bench.py [--shape S ...] [--states N ...] [--repeats R]

Prints the best of R runs of each save (into a temporary file) and the ratio.
"""
import argparse
import gzip
import os
import random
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


def levels(count, rng):
    return [f"minecraft:block_{j % 97}[level={j + 1},waterlogged={'true' if j % 2 else 'false'}]"
            for j in range(count)]


def all_differ(count, rng):
    return [f"minecraft:block[{','.join(f'k{i}={j}' for i in range(8))}]" for j in range(count)]


def random_states(keys, held, values):
    # Distinct states of one name holding `held` of `keys` keys (sorted, as
    # the text form is), each with one of `values` random values.
    def make(count, rng):
        seen, out = set(), []
        while len(out) < count:
            chosen = sorted(rng.sample(range(keys), held), key=str)
            text = "minecraft:block[" + ",".join(f"k{k}=v{rng.randrange(values)}" for k in chosen) + "]"
            if text not in seen:
                seen.add(text)
                out.append(text)
        return out
    return make


def doubled_24(count, rng):
    # A later state's choices of the short values save less than the long
    # value the first state agrees on: the search must not try them all.
    return [f"minecraft:block[{','.join(f'k{i}=aaaaaaaa,k{i}={j}' for i in range(24))}]" for j in range(count)]


def doubled_22(count, rng):
    seen, out = set(), []
    while len(out) < count:
        text = "minecraft:block[" + ",".join(
            f"k{i}={'abc'[:rng.randrange(1, 4)]},k{i}={'xyz'[:rng.randrange(1, 4)]}" for i in range(22)) + "]"
        if text not in seen:
            seen.add(text)
            out.append(text)
    return out


def many_pairs(pairs):
    # (name, pairs) rather than text forms: the Mojang structure carries them.
    def make(count, rng):
        return [("minecraft:block", [(f"p{i}", "1" if i == j else "0") for i in range(pairs)]) for j in range(count)]
    return make


def shared_signed(count, rng):
    # Every earlier state holds the pair that the difference cannot carry,
    # and none the other: no earlier state can be the base.
    return [f"minecraft:thing[u=a-b,w=x-{j}]" for j in range(count)]


def own_keys(keys):
    def make(count, rng):
        return [f"minecraft:thing[{','.join(f'k{j}_{i}=v' for i in range(keys))}]" for j in range(count)]
    return make


def shared_own(count, rng):
    return [f"minecraft:thing[k={j},own{j}=v]" for j in range(count)]


# Each shape: its states, how many by default, and the input format.
SHAPES = {
    "levels": (levels, 48000, "sponge"),
    "all-differ": (all_differ, 48000, "sponge"),
    "random-24": (random_states(24, 24, 3), 48000, "sponge"),
    "subsets-20-of-32": (random_states(32, 20, 3), 48000, "sponge"),
    "many-keys-40": (random_states(40, 40, 2), 48000, "sponge"),
    "doubled-24": (doubled_24, 3, "sponge"),
    "doubled-22": (doubled_22, 3000, "sponge"),
    "pairs-40000": (many_pairs(40000), 3, "mojang"),
    "shared-signed": (shared_signed, 12000, "sponge"),
    "own-key": (own_keys(1), 12000, "sponge"),
    "own-keys-2": (own_keys(2), 12000, "sponge"),
    "shared-own": (shared_own, 12000, "sponge"),
}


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


def nbt_list(name, kind, items):
    return tag(9, name, bytes([kind]) + struct.pack(">i", len(items)) + b"".join(items))


def mojang_file(states):
    # One block of each state in a row along x.
    palette = [tag(8, "Name", nbt_string(name))
               + tag(10, "Properties", b"".join(tag(8, k, nbt_string(v)) for k, v in pairs) + b"\x00") + b"\x00"
               for name, pairs in states]
    blocks = [nbt_list("pos", 3, [struct.pack(">i", v) for v in (x, 0, 0)]) + tag(3, "state", struct.pack(">i", x)) + b"\x00"
              for x in range(len(states))]
    root = (nbt_list("size", 3, [struct.pack(">i", v) for v in (len(states), 1, 1)]) + nbt_list("palette", 10, palette)
            + nbt_list("blocks", 10, blocks) + tag(3, "DataVersion", struct.pack(">i", 3465)))
    return gzip.compress(tag(10, "", root + b"\x00"))


class Input(bytes):
    pass


def time_save(data, fmt, path):
    with quarrix.open(data) as reader:
        reader.boundary()  # the header and palette are read before the clock starts
        start = time.perf_counter()
        reader.save(path, fmt)
        return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shape", choices=SHAPES, action="append")
    ap.add_argument("--states", type=int, action="append")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    out = tempfile.mkdtemp()
    for shape in args.shape or ["levels"]:
        make, default_count, fmt_in = SHAPES[shape]
        for states in args.states or [default_count]:
            made = make(states, random.Random(1))
            data = Input(sponge_file(made) if fmt_in == "sponge" else mojang_file(made))
            data.type = fmt_in.upper()
            best, size = {}, {}
            for fmt in (fmt_in, "qrx"):
                path = os.path.join(out, "o." + fmt)
                best[fmt] = min(time_save(data, fmt, path) for _ in range(args.repeats))
                size[fmt] = os.path.getsize(path)
                os.remove(path)
            print(f"{shape:17} {states:6} states, {len(data):8d} B in: {fmt_in} {best[fmt_in]:7.3f} s "
                  f"{size[fmt_in]:9d} B, qrx {best['qrx']:8.3f} s {size['qrx']:9d} B, "
                  f"qrx / {fmt_in} {best['qrx'] / best[fmt_in]:7.2f}x", flush=True)
    os.rmdir(out)


if __name__ == "__main__":
    main()
