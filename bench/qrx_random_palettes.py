"""QRX save of seeded random palettes, against the Sponge save of the same
blocks, with a check that each saved QRX file reads back as its input.

Each palette is a Mojang structure built in memory (Mojang keeps names and
properties apart, so any name can stand in it), one block of each of its
distinct states. What varies from palette to palette, at random:

- the number of states, log-uniform between --min-states and --max-states
  (so mostly small ones);
- names: vanilla (`minecraft:...`), modded with `-`, `.` or `/`
  (`mymod:a-b`, `mymod:thing.v2`, `mymod:ores/x`), modded without them, and
  without namespace, mixed in proportions of the palette's own;
- keys: 1 to 40 a state, from a pool, some of them keys of the state's own;
- values, chosen for each key: from a small pool, unique to each state,
  holding `-`, `_` or `+`, or long.

Every state is one that QRX can carry: values holding `-` or `+` stand only
under vanilla names, whose full text reads back. So a refused QRX save, or a
file that reads back otherwise, is a fault of the writer.

The Sponge save refuses names that its text form cannot carry: for such a
palette it is timed on a twin of the input whose names are made vanilla (the
same states, keys and values), shown by `twin` in the line.

Each save is timed from a fresh reader whose header is read first, the best
of --repeats runs for palettes of up to --repeat-below states (one run
above). The saved QRX file is read back and compared position by position:
the same name, and the same pairs as a set.

    <venv>/bin/python bench/qrx_random_palettes.py [--seed S] [--count N]
        [--min-states A] [--max-states B] [--repeats R] [--repeat-below M]
        [--only I ...] [--json OUT] [--dir D]

One line per palette (its id is seed-index: `--seed S --only I` runs it
again alone), then a summary: refused and mismatched saves, saves over 5x
the Sponge save and over 50 ms, the worst ratio. --json writes every row.
"""
import argparse
import gzip
import json
import math
import os
import random
import re
import shutil
import struct
import sys
import tempfile
import time

import quarrix

# ---- the palettes ----

WORDS = ["stone", "oak_log", "pipe", "cable", "ore", "machine", "glass", "slab", "stairs", "wire", "tank",
         "conduit", "frame", "panel", "crystal", "block", "lamp", "door", "fence", "wall"]
REAL_KEYS = ["facing", "half", "shape", "waterlogged", "axis", "level", "power", "age", "north", "south", "east",
             "west", "up", "down", "lit", "open", "powered", "type", "mode", "rotation", "hinge", "part",
             "attachment", "distance", "moisture", "stage", "delay", "locked", "snowy", "persistent"]
SMALL_VALUES = ["true", "false", "north", "south", "east", "west", "up", "down", "top", "bottom", "x", "y", "z",
                "none", "side", "low", "tall", "0", "1", "2", "3", "4", "5", "6", "7", "15"]
NAME_KINDS = ["vanilla", "dash", "dot", "slash", "modded", "bare"]
VALUE_KINDS = ["small", "unique", "signed", "long"]


def name_of(kind, word, n):
    return {
        "vanilla": f"minecraft:{word}_{n}",
        "dash": f"mymod:{word}-{n}",
        "dot": f"mymod:{word}.v{n}",
        "slash": f"mymod:{word}s/{word}{n}",
        "modded": f"mymod:{word}_{n}",
        "bare": f"{word}{n}",
    }[kind]


def long_text(rng, n):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_") for _ in range(n))


class Palette:
    """The states of palette `index` of `seed`, and the shape drawn for them."""

    def __init__(self, seed, index, min_states, max_states):
        rng = random.Random(f"{seed}-{index}")
        self.id = f"{seed}-{index}"
        self.wanted = int(math.exp(rng.uniform(math.log(min_states), math.log(max_states + 1))))
        self.wanted = max(min_states, min(max_states, self.wanted))

        # Names: a mix of kinds, from one name to a few hundred.
        weights = [rng.choice([0, 0, 1, 2, 4]) for _ in NAME_KINDS]
        if not any(weights):
            weights[rng.randrange(len(weights))] = 1
        name_count = rng.choice([1, 1, rng.randint(2, 8), rng.randint(2, 40), rng.randint(40, 300)])
        self.names = []
        for n in range(name_count):
            kind = rng.choices(NAME_KINDS, weights)[0]
            self.names.append((kind, name_of(kind, rng.choice(WORDS), n)))

        # Keys: how many a state holds, the pool, and how often one is its own.
        top = rng.choice([1, 2, 3, 4, 6, 8, 12, 16, 24, 30, 40])
        self.keys_range = (rng.randint(1, top), top)
        pool_size = rng.randint(top, top + rng.choice([0, 2, 10, 30]))
        pool = (REAL_KEYS if rng.random() < 0.5 else [])[:pool_size]
        pool += [f"k{i}" for i in range(pool_size - len(pool))]
        self.pool = pool
        self.own_share = rng.choice([0, 0, 0, 0.05, 0.2, 0.5, 1.0])
        self.own_unique = rng.random() < 0.3  # own keys with unique values, else "v"

        # Values: each pool key's kind, from the palette's own mix.
        value_weights = [rng.choice([0, 1, 2, 4]) for _ in VALUE_KINDS]
        if not any(value_weights):
            value_weights[0] = 1
        self.value_kind = {k: rng.choices(VALUE_KINDS, value_weights)[0] for k in pool}
        self.small = {k: rng.sample(SMALL_VALUES, rng.randint(2, 8)) for k in pool}
        self.signed = {k: [rng.choice(["a-", "x_", "p+", "-", "+", "n_"]) + str(rng.randrange(20))
                           for _ in range(rng.randint(2, 10))] for k in pool}
        self.long = {k: [long_text(rng, rng.randint(20, 64)) for _ in range(rng.randint(1, 4))] for k in pool}

        self.states = self._make(rng)

    def _value(self, rng, key, j, vanilla):
        kind = self.value_kind[key]
        if kind == "small":
            return rng.choice(self.small[key])
        if kind == "unique":
            return f"{j}" if len(key) % 2 else f"v{j}"
        if kind == "long":
            return rng.choice(self.long[key]) if rng.random() < 0.5 else long_text(rng, rng.randint(20, 64))
        v = rng.choice(self.signed[key])
        # Only a vanilla name's full text carries `-` and `+`: elsewhere no
        # definition could, and the state would rightly be refused.
        return v if vanilla else v.replace("-", "_").replace("+", "_")

    def _make(self, rng):
        seen, out = set(), []
        tries = 0
        lo, hi = self.keys_range
        while len(out) < self.wanted and tries < 20 * self.wanted + 100:
            tries += 1
            j = len(out)
            kind, name = rng.choice(self.names)
            vanilla = kind == "vanilla"
            count = rng.randint(lo, hi)
            shared = [k for k in rng.sample(self.pool, min(count, len(self.pool)))
                      if rng.random() >= self.own_share]
            pairs = [(k, self._value(rng, k, j, vanilla)) for k in shared]
            for m in range(count - len(shared)):
                pairs.append((f"own{j}_{m}", f"{j}" if self.own_unique else "v"))
            rng.shuffle(pairs)
            identity = (name, frozenset(pairs))
            if identity in seen:
                continue
            seen.add(identity)
            out.append((name, pairs))
        return out

    def describe(self):
        kinds = sorted({k for k, _ in self.names})
        return (f"{len(self.names)} names ({','.join(kinds)}), keys {self.keys_range[0]}-{self.keys_range[1]} "
                f"of {len(self.pool)}, own {self.own_share:g}, values "
                f"{','.join(sorted(set(self.value_kind.values())))}")


# ---- the input files ----

def nbt_string(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def tag(kind, name, payload):
    return bytes([kind]) + nbt_string(name) + payload


def nbt_list(name, kind, items):
    return tag(9, name, bytes([kind]) + struct.pack(">i", len(items)) + b"".join(items))


ROW = 64  # blocks along z


def position(j):
    return (j // ROW, 0, j % ROW)


def mojang_file(states):
    """One block of each state, in rows of ROW along z: the order a save walks."""
    palette = []
    for name, pairs in states:
        members = tag(8, "Name", nbt_string(name))
        if pairs:
            members += tag(10, "Properties", b"".join(tag(8, k, nbt_string(v)) for k, v in pairs) + b"\x00")
        palette.append(members + b"\x00")
    blocks = [nbt_list("pos", 3, [struct.pack(">i", v) for v in position(j)]) + tag(3, "state", struct.pack(">i", j))
              + b"\x00" for j in range(len(states))]
    size = (-(-len(states) // ROW), 1, min(len(states), ROW))
    root = (tag(3, "DataVersion", struct.pack(">i", 3465)) + nbt_list("size", 3, [struct.pack(">i", v) for v in size])
            + nbt_list("palette", 10, palette) + nbt_list("blocks", 10, blocks))
    return gzip.compress(tag(10, "", root + b"\x00"), compresslevel=1)


SPONGE_NAME = re.compile(r"minecraft:[a-z0-9_/]+")


def sponge_twin(states):
    """The states with a vanilla name of its own for each name that the
    Sponge text cannot carry (None when it carries them all)."""
    if all(SPONGE_NAME.fullmatch(n) or not pairs for n, pairs in states):
        return None
    twins = {}
    for n, _ in states:
        if not SPONGE_NAME.fullmatch(n) and n not in twins:
            twins[n] = f"minecraft:twin{len(twins)}_" + re.sub(r"[^a-z0-9_]", "_", n.lower())
    return [(twins.get(n, n), pairs) for n, pairs in states]


class Input(bytes):
    type = "MOJANG"


# ---- timing and checking ----

def time_save(data, fmt, path):
    """Seconds of one save from a fresh reader, and the error text if refused."""
    with quarrix.open(data) as reader:
        reader.boundary()  # the header and palette are read before the clock starts
        start = time.perf_counter()
        try:
            reader.save(path, fmt)
        except RuntimeError as e:
            return time.perf_counter() - start, str(e)
        return time.perf_counter() - start, None


def best_save(data, fmt, path, runs):
    best, error = None, None
    for _ in range(runs):
        took, error = time_save(data, fmt, path)
        best = took if best is None else min(best, took)
        if error:
            break
    return best, error


def read_back_mismatches(path, states):
    """Positions of the saved QRX file that do not hold their input state (by
    name and set of pairs), with the first few of them described."""
    want = {position(j): (name, frozenset(pairs)) for j, (name, pairs) in enumerate(states)}
    got = {}
    with quarrix.open(path) as reader:
        for b in reader.read_full():
            p, s = b.position(), b.state()
            got[(p.x(), p.y(), p.z())] = (s.name(), frozenset(s.properties()))
    bad = sorted(p for p in set(want) | set(got) if want.get(p) != got.get(p))

    def text(entry):
        if entry is None:
            return "nothing"
        name, pairs = entry
        return name + ("[" + ",".join(sorted(f"{k}={v}" for k, v in pairs)) + "]" if pairs else "")
    return len(bad), [f"{p}: {text(want.get(p))} read back as {text(got.get(p))}" for p in bad[:3]]


def run_palette(p, workdir, repeats, repeat_below):
    data = Input(mojang_file(p.states))
    twin_states = sponge_twin(p.states)
    sponge_data = Input(mojang_file(twin_states)) if twin_states else data
    runs = repeats if len(p.states) <= repeat_below else 1
    qrx_path = os.path.join(workdir, "o.qrx")
    sponge_path = os.path.join(workdir, "o.sponge")
    qrx_s, refused = best_save(data, "qrx", qrx_path, runs)
    sponge_s, sponge_error = best_save(sponge_data, "sponge", sponge_path, runs)
    row = {
        "id": p.id, "states": len(p.states), "shape": p.describe(),
        "qrx_s": qrx_s, "sponge_s": sponge_s, "ratio": qrx_s / sponge_s if sponge_s else None,
        "sponge_twin": twin_states is not None, "sponge_error": sponge_error,
        "refused": refused is not None, "message": refused,
        "mismatches": 0, "first_mismatches": [],
    }
    if refused is None:
        row["qrx_bytes"] = os.path.getsize(qrx_path)
        row["mismatches"], row["first_mismatches"] = read_back_mismatches(qrx_path, p.states)
    for path in (qrx_path, sponge_path):
        if os.path.exists(path):
            os.remove(path)
    return row


def line(row):
    if row["refused"]:
        status = "REFUSED " + row["message"][:160]
    elif row["mismatches"]:
        status = f"MISMATCH at {row['mismatches']} positions: {row['first_mismatches'][0]}"
    else:
        status = "ok"
    if row["sponge_error"]:
        status += " (sponge: " + row["sponge_error"][:80] + ")"
    return (f"{row['id']:>10} {row['states']:6} states  qrx {row['qrx_s'] * 1000:9.2f} ms  "
            f"sponge{'(twin)' if row['sponge_twin'] else '      '} {row['sponge_s'] * 1000:8.2f} ms  "
            f"{row['ratio']:7.2f}x  {status}  | {row['shape']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--min-states", type=int, default=10)
    ap.add_argument("--max-states", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=3, help="runs of each save, the best counted")
    ap.add_argument("--repeat-below", type=int, default=3000, help="larger palettes are saved once")
    ap.add_argument("--only", type=int, action="append", help="palette indexes to run (default: 0 .. count-1)")
    ap.add_argument("--json", help="file to write every row to")
    ap.add_argument("--dir", help="folder for the saved files (default: a new one in /dev/shm where it exists, "
                    "since a save syncs its file and a disk's sync would swamp small saves)")
    args = ap.parse_args()
    if not 1 <= args.min_states <= args.max_states:
        ap.error("need 1 <= --min-states <= --max-states")

    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    workdir = tempfile.mkdtemp(dir=base)
    rows = []
    start = time.perf_counter()
    try:
        for index in args.only or range(args.count):
            p = Palette(args.seed, index, args.min_states, args.max_states)
            row = run_palette(p, workdir, args.repeats, args.repeat_below)
            rows.append(row)
            print(line(row), flush=True)
    finally:
        shutil.rmtree(workdir)

    saved = [r for r in rows if not r["refused"]]
    slow = [r for r in saved if r["ratio"] > 5 and r["qrx_s"] > 0.05]
    worst = max(saved, key=lambda r: r["ratio"], default=None)
    refused = [r["id"] for r in rows if r["refused"]]
    mismatched = [r["id"] for r in rows if r["mismatches"]]
    print(f"\n{len(rows)} palettes ({sum(r['states'] for r in rows)} states) in {time.perf_counter() - start:.1f} s "
          f"with {quarrix.__file__}")
    print(f"refused: {len(refused)}" + (f" ({' '.join(refused)})" if refused else ""))
    print(f"read back otherwise: {len(mismatched)}" + (f" ({' '.join(mismatched)})" if mismatched else ""))
    print(f"over 5x Sponge and over 50 ms: {len(slow)}" + (f" ({' '.join(r['id'] for r in slow)})" if slow else ""))
    if worst:
        print(f"worst ratio: {worst['ratio']:.2f}x ({worst['id']}, {worst['states']} states, "
              f"qrx {worst['qrx_s'] * 1000:.1f} ms)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seed": args.seed, "count": args.count, "min_states": args.min_states,
                       "max_states": args.max_states, "module": quarrix.__file__, "rows": rows}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
