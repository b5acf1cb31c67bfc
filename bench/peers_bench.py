"""Time to all blocks, against the NBT libraries people use today.

For each file: from the gzip file on disk to a list of (x, y, z, state text)
for every non-air block. quarrix does it through its public API (iterate
`iter_bulks`; per block `position()` with `x()`, `y()`, `z()` and
`str(state())`); each installed peer loads the tree, decodes the block data
and builds the same list (mcschematic and amulet-core through their own
objects; amulet-core names states in its universal form). "floor" is the same
per-block loop as quarrix's over plain Python objects with the same methods,
made ahead of time: what the calls alone cost. amulet-core is slow on the
large files; leave it out with --peers when that matters. For the MCEdit
samples, nbtlib and amulet-nbt load the tree and pick the blocks out of the
arrays with NumPy (`--only 500x50x500` times the sparse one alone).

    .venv-cpython/bin/python bench/peers_bench.py [--repeat 5]
    .venv-pypy/bin/python bench/peers_bench.py --peers quarrix,floor

Every figure is the best of N runs, each in a fresh process; peak is the
process's maximum resident set. The synthetic files are written into
build/bench-data; the real samples in ../shared/samples/large are used when
that folder exists. Nothing is installed: a peer that does not import is
skipped with a note. Run with an interpreter that has both quarrix and the
peers, or point --peer-python at one that has the peers.
"""
import argparse
import gzip
import json
import os
import platform
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(os.path.dirname(ROOT), "shared", "samples", "large")
AIR = ("minecraft:air", "minecraft:cave_air", "minecraft:void_air")
STATES = ["minecraft:air", "minecraft:stone", "minecraft:oak_log[axis=y]", "minecraft:dirt",
          "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]",
          "minecraft:glass", "minecraft:grass_block[snowy=false]", "minecraft:cobblestone",
          "minecraft:oak_planks", "minecraft:water[level=0]"]
PEERS = ["quarrix", "floor", "nbtlib", "amulet-nbt", "rapidnbt", "pynbt", "mcschematic",
         "amulet-core"]


# --- writing the synthetic files ------------------------------------------

def nbt_name(text):
    raw = text.encode()
    return struct.pack(">H", len(raw)) + raw


def pattern_row(width, y, z):
    """Palette indexes of one x row: state (x * 7 + y * 3 + z) % 10, 0 being air."""
    return bytes((x * 7 + y * 3 + z) % 10 for x in range(width))


def write_sponge3(path, size):
    w, h, l = size
    rows = {}
    data = bytearray()
    for y in range(h):
        for z in range(l):
            key = (y * 3 + z) % 10
            if key not in rows:
                rows[key] = pattern_row(w, y, z)
            data += rows[key]
    palette = b"".join(b"\x03" + nbt_name(s) + struct.pack(">i", i) for i, s in enumerate(STATES))
    blocks = (b"\x0a" + nbt_name("Palette") + palette + b"\x00"
              + b"\x07" + nbt_name("Data") + struct.pack(">i", len(data)) + bytes(data) + b"\x00")
    schem = (b"\x03" + nbt_name("Version") + struct.pack(">i", 3)
             + b"\x03" + nbt_name("DataVersion") + struct.pack(">i", 3465)
             + b"".join(b"\x02" + nbt_name(k) + struct.pack(">h", v)
                        for k, v in (("Width", w), ("Height", h), ("Length", l)))
             + b"\x0a" + nbt_name("Blocks") + blocks + b"\x00")
    root = b"\x0a" + nbt_name("") + b"\x0a" + nbt_name("Schematic") + schem + b"\x00"
    with open(path, "wb") as f:
        f.write(gzip.compress(root, compresslevel=6))


def palette_entry(text):
    name, _, rest = text.partition("[")
    out = b"\x08" + nbt_name("Name") + nbt_name(name)
    if rest:
        out += b"\x0a" + nbt_name("Properties")
        for pair in rest.rstrip("]").split(","):
            k, v = pair.split("=")
            out += b"\x08" + nbt_name(k) + nbt_name(v)
        out += b"\x00"
    return out + b"\x00"


def write_mojang(path, size):
    """Every position listed, air included, as the game writes them."""
    w, h, l = size
    i32 = struct.Struct(">i").pack
    head = b"\x09" + nbt_name("pos") + b"\x03" + i32(3)
    state = [b"\x03" + nbt_name("state") + i32(i) + b"\x00" for i in range(len(STATES))]
    parts = []
    for y in range(h):
        for z in range(l):
            yz = i32(y) + i32(z)
            for x in range(w):
                parts.append(head + i32(x) + yz + state[(x * 7 + y * 3 + z) % 10])
    body = (b"\x09" + nbt_name("size") + b"\x03" + i32(3) + i32(w) + i32(h) + i32(l)
            + b"\x09" + nbt_name("palette") + b"\x0a" + i32(len(STATES))
            + b"".join(palette_entry(s) for s in STATES)
            + b"\x09" + nbt_name("blocks") + b"\x0a" + i32(len(parts)) + b"".join(parts)
            + b"\x09" + nbt_name("entities") + b"\x00" + i32(0)
            + b"\x03" + nbt_name("DataVersion") + i32(3465))
    with open(path, "wb") as f:
        f.write(gzip.compress(b"\x0a" + nbt_name("") + body + b"\x00", compresslevel=6))


def prepare(workdir):
    """(label, path, format, layout) for every case."""
    os.makedirs(workdir, exist_ok=True)
    cases = []
    dense = os.path.join(workdir, "dense_256x128x256.schem")
    if not os.path.exists(dense):
        print(f"writing {dense}", file=sys.stderr)
        write_sponge3(dense, (256, 128, 256))
    cases.append(("synthetic Sponge v3 256x128x256", dense, "sponge", "sponge"))
    if os.path.isdir(SAMPLES):
        for name in sorted(os.listdir(SAMPLES)):
            if name.endswith(".schem"):
                cases.append((f"real {name}", os.path.join(SAMPLES, name), "sponge", "sponge"))
            elif name.endswith(".schematic"):
                cases.append((f"real {name} (MCEdit)", os.path.join(SAMPLES, name), "auto", "mcedit"))
    else:
        print(f"note: {SAMPLES} is absent; real samples skipped", file=sys.stderr)
    mojang = os.path.join(workdir, "mojang_128x80x128.nbt")
    if not os.path.exists(mojang):
        print(f"writing {mojang}", file=sys.stderr)
        write_mojang(mojang, (128, 80, 128))
    cases.append(("synthetic Mojang 128x80x128, detected", mojang, "auto", "mojang"))
    # The same file with its format named: only quarrix reads it differently.
    cases.append(("synthetic Mojang 128x80x128, named", mojang, "mojang", "mojang-named"))
    return cases


# --- the peers' code, as a user would write it ------------------------------

def varints(data):
    if max(data, default=0) < 128:
        return data
    out = []
    append = out.append
    value = shift = 0
    for b in data:
        value |= (b & 0x7F) << shift
        if b & 0x80:
            shift += 7
        else:
            append(value)
            value = shift = 0
    return out


def sponge_list(size, palette, data):
    """palette: (text, index) pairs; data: the var-int bytes."""
    w, h, l = size
    names = [None] * (max((i for _, i in palette), default=-1) + 1)
    for text, i in palette:
        if text.partition("[")[0] not in AIR:
            names[i] = text
    idx = varints(data)
    out = []
    append = out.append
    i = 0
    for y in range(h):
        for z in range(l):
            for x in range(w):
                s = names[idx[i]]
                i += 1
                if s is not None:
                    append((x, y, z, s))
    return out


def state_text(name, props):
    if not props:
        return name
    return name + "[" + ",".join(sorted(f"{k}={v}" for k, v in props)) + "]"


def mojang_list(texts, blocks):
    """texts: the palette's state texts; blocks: (pos, state index) pairs."""
    names = [None if t.partition("[")[0] in AIR else t for t in texts]
    out = []
    append = out.append
    for pos, state in blocks:
        s = names[state]
        if s is not None:
            append((pos[0], pos[1], pos[2], s))
    return out


def sponge_parts(base, get, has, to_int, to_bytes, items):
    """The Sponge schematic's size, palette and data through a library's accessors."""
    if has(base, "Schematic"):
        base = get(base, "Schematic")
    size = tuple(to_int(get(base, k)) for k in ("Width", "Height", "Length"))
    if has(base, "Blocks"):
        blocks = get(base, "Blocks")
        palette, data = get(blocks, "Palette"), get(blocks, "Data")
    else:
        palette, data = get(base, "Palette"), get(base, "BlockData")
    return size, [(k, to_int(v)) for k, v in items(palette)], to_bytes(data)


def mcedit_list(size, blocks, data, add):
    """Every position whose identifier is not 0, in XYZ order (z fastest), as
    (x, y, z, "legacy:id:data"): the peers have no legacy table, so each
    distinct pair is named once and looked up per block. NumPy arrays of the
    "Blocks", "Data" and "AddBlocks" bytes, in YZX order (x fastest)."""
    import numpy
    w, h, l = size
    ids = blocks.astype(numpy.uint16)
    if add is not None:
        # Low nibble for even indexes; nibbles past a short array count as 0.
        high = numpy.zeros(max(ids.size, 2 * add.size), numpy.uint16)
        high[0:2 * add.size:2] = add & 0x0F
        high[1:2 * add.size:2] = add >> 4
        ids += high[:ids.size] << 8
    keys = (ids << 4 | (data & 0x0F)).reshape(h, l, w).transpose(2, 0, 1)
    xs, ys, zs = numpy.nonzero(keys >> 4)
    found = keys[xs, ys, zs]
    names = {int(k): f"legacy:{k >> 4}:{k & 15}" for k in numpy.unique(found)}
    return list(zip(xs.tolist(), ys.tolist(), zs.tolist(), map(names.__getitem__, found.tolist())))


def peer_nbtlib(path, layout):
    import nbtlib
    root = nbtlib.load(path)
    if layout == "mcedit":
        import numpy
        add = root.get("AddBlocks")
        return mcedit_list(tuple(int(root[k]) for k in ("Width", "Height", "Length")),
                           numpy.asarray(root["Blocks"]).view(numpy.uint8),
                           numpy.asarray(root["Data"]).view(numpy.uint8),
                           None if add is None else numpy.asarray(add).view(numpy.uint8))
    if layout == "mojang":
        texts = [state_text(str(p["Name"]), [(k, str(v)) for k, v in p.get("Properties", {}).items()])
                 for p in root["palette"]]
        return mojang_list(texts, (([int(c) for c in b["pos"]], int(b["state"]))
                                   for b in root["blocks"]))
    return sponge_list(*sponge_parts(root, lambda c, k: c[k], lambda c, k: k in c, int,
                                     lambda a: a.tobytes(), lambda c: c.items()))


def peer_amulet_nbt(path, layout):
    import amulet_nbt
    root = amulet_nbt.load(path).compound
    if layout == "mcedit":
        import numpy
        add = root.get("AddBlocks")
        return mcedit_list(tuple(root[k].py_int for k in ("Width", "Height", "Length")),
                           root["Blocks"].np_array.view(numpy.uint8),
                           root["Data"].np_array.view(numpy.uint8),
                           None if add is None else add.np_array.view(numpy.uint8))
    if layout == "mojang":
        texts = []
        for p in root["palette"]:
            props = p.get("Properties")
            texts.append(state_text(p["Name"].py_str,
                                    [(k, v.py_str) for k, v in props.items()] if props else []))
        return mojang_list(texts, (([c.py_int for c in b["pos"]], b["state"].py_int)
                                   for b in root["blocks"]))
    return sponge_list(*sponge_parts(root, lambda c, k: c[k], lambda c, k: k in c,
                                     lambda t: t.py_int, lambda a: a.np_array.tobytes(),
                                     lambda c: c.items()))


def peer_rapidnbt(path, layout):
    from rapidnbt import nbtio
    root = nbtio.load(path)
    if layout == "mojang":
        texts = []
        for p in root["palette"].get_list():
            entry = p.get_compound()
            props = entry.get("Properties")
            texts.append(state_text(entry["Name"].get_string(),
                                    [(k, v.get_string()) for k, v in props.get_compound().items()]
                                    if props is not None else []))
        return mojang_list(texts, (([c.get_int() for c in b["pos"].get_list()], b["state"].get_int())
                                   for b in root["blocks"].get_list()))
    return sponge_list(*sponge_parts(root, lambda c, k: c[k], lambda c, k: k in c,
                                     lambda t: t.value,
                                     lambda a: a.get_byte_array(),
                                     lambda c: c.get_compound().items()))


def peer_pynbt(path, layout):
    import pynbt
    with gzip.open(path) as f:
        root = pynbt.NBTFile(io=f)
    if layout == "mojang":
        texts = [state_text(p["Name"].value,
                            [(k, v.value) for k, v in p["Properties"].items()]
                            if "Properties" in p else [])
                 for p in root["palette"]]
        return mojang_list(texts, (([c.value for c in b["pos"]], b["state"].value)
                                   for b in root["blocks"]))
    return sponge_list(*sponge_parts(root, lambda c, k: c[k], lambda c, k: k in c,
                                     lambda t: t.value, lambda a: bytes(a.value),
                                     lambda c: c.items()))


def peer_mcschematic(path, layout):
    import mcschematic
    if layout != "sponge":
        raise NotImplementedError("reads Sponge schematics only")
    try:
        schem = mcschematic.MCSchematic(path)
    except KeyError:
        raise NotImplementedError("reads the older Sponge layout only") from None
    structure = schem.getStructure()
    palette = structure.getInternalBlockPalette()
    out = []
    for (x, y, z), i in structure.getBlockStates().items():
        s = palette[i]
        if s.partition("[")[0] not in AIR:
            out.append((x, y, z, s))
    if not out:
        raise NotImplementedError("found no block: reads the older Sponge layout only")
    return out


def peer_amulet_core(path, layout):
    """Through its chunks; its states are in its own universal naming."""
    import amulet
    import numpy
    level = amulet.load_level(path)
    try:
        dim = level.dimensions[0]
        out = []
        append = out.append
        for cx, cz in level.all_chunk_coords(dim):
            chunk = level.get_chunk(cx, cz, dim)
            palette = chunk.block_palette
            texts = [None if palette[i].base_name in ("air", "cave_air", "void_air")
                     else palette[i].blockstate for i in range(len(palette))]
            keep = numpy.array([t is not None for t in texts], dtype=bool)
            for cy in chunk.blocks.sub_chunks:
                arr = chunk.blocks.get_sub_chunk(cy)
                xs, ys, zs = numpy.nonzero(keep[arr])
                for x, y, z in zip(xs.tolist(), ys.tolist(), zs.tolist()):
                    append((cx * 16 + x, cy * 16 + y, cz * 16 + z, texts[arr[x, y, z]]))
        return out
    finally:
        level.close()


def typed(path, fmt):
    class Path(str):
        type = fmt
    return Path(path) if fmt != "auto" else path


def run_quarrix(path, fmt):
    import quarrix
    out = []
    append = out.append
    with quarrix.open(typed(path, fmt)) as r:
        for bulk in r.iter_bulks():
            for b in bulk:
                p = b.position()
                append((p.x(), p.y(), p.z(), str(b.state())))
    return out


class FloorPosition:
    __slots__ = ("_x", "_y", "_z")

    def __init__(self, x, y, z):
        self._x, self._y, self._z = x, y, z

    def x(self):
        return self._x

    def y(self):
        return self._y

    def z(self):
        return self._z


class FloorState:
    __slots__ = ("_text",)

    def __init__(self, text):
        self._text = text

    def __str__(self):
        return self._text


class FloorBlock:
    __slots__ = ("_position", "_state")

    def __init__(self, position, state):
        self._position, self._state = position, state

    def position(self):
        return self._position

    def state(self):
        return self._state


def floor_bulks(path, fmt):
    """quarrix's bulks as plain objects, made before the clock starts."""
    import quarrix
    states = {}
    bulks = []
    with quarrix.open(typed(path, fmt)) as r:
        for bulk in r.iter_bulks():
            row = []
            for b in bulk:
                p = b.position()
                text = str(b.state())
                s = states.get(text) or states.setdefault(text, FloorState(text))
                row.append(FloorBlock(FloorPosition(p.x(), p.y(), p.z()), s))
            bulks.append(row)
    return bulks


def run_floor(bulks):
    out = []
    append = out.append
    for bulk in bulks:
        for b in bulk:
            p = b.position()
            append((p.x(), p.y(), p.z(), str(b.state())))
    return out


def child(peer, path, fmt, layout):
    import gc
    if peer == "floor":
        bulks = floor_bulks(path, fmt)
        gc.collect()
        t0 = time.perf_counter()
        out = run_floor(bulks)
    else:
        fn = {"quarrix": lambda: run_quarrix(path, fmt),
              "nbtlib": lambda: peer_nbtlib(path, layout),
              "amulet-nbt": lambda: peer_amulet_nbt(path, layout),
              "rapidnbt": lambda: peer_rapidnbt(path, layout),
              "pynbt": lambda: peer_pynbt(path, layout),
              "mcschematic": lambda: peer_mcschematic(path, layout),
              "amulet-core": lambda: peer_amulet_core(path, layout)}[peer]
        t0 = time.perf_counter()
        out = fn()
    dt = time.perf_counter() - t0
    print(json.dumps({"blocks": len(out), "seconds": dt, "peak_mb": peak_rss_kb() / 1024}))


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


MODULE = {"quarrix": "quarrix", "floor": "quarrix", "nbtlib": "nbtlib", "amulet-nbt": "amulet_nbt",
          "rapidnbt": "rapidnbt", "pynbt": "pynbt", "mcschematic": "mcschematic",
          "amulet-core": "amulet"}


def importable(python, module):
    return subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0


def measure(python, peer, case, repeat):
    label, path, fmt, layout = case
    best = None
    for _ in range(repeat):
        out = subprocess.run([python, os.path.abspath(__file__), "--child", peer, path, fmt, layout],
                             capture_output=True, text=True)
        if out.returncode != 0:
            lines = out.stderr.strip().splitlines() or ["?"]
            return {"error": lines[-1][:70]}
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=4)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--peers", default=",".join(PEERS), help="comma-separated, of " + ",".join(PEERS))
    ap.add_argument("--only", default="", help="run only the cases whose label holds this text")
    ap.add_argument("--peer-python", default=sys.executable,
                    help="interpreter for the peers (quarrix and floor use this one)")
    ap.add_argument("--workdir", default=os.path.join(ROOT, "build", "bench-data"))
    args = ap.parse_args()
    if args.child:
        return child(*args.child)

    cases = [c for c in prepare(args.workdir) if args.only in c[0]]
    peers = []
    for peer in args.peers.split(","):
        python = sys.executable if peer in ("quarrix", "floor") else args.peer_python
        if importable(python, MODULE[peer]):
            peers.append((peer, python))
        else:
            print(f"note: {peer} does not import in {python}; skipped", file=sys.stderr)
    impl = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"# {impl}; best of {args.repeat}, each run in a fresh process; "
          f"ratio = time / quarrix's time; peak = max resident set")
    print(f"{'file':44} {'who':12} {'blocks':>9} {'seconds':>8} {'ratio':>6} {'peak MB':>8}")
    for case in cases:
        base = None
        times = {}
        for peer, python in peers:
            if case[3] == "mojang-named" and peer not in ("quarrix", "floor"):
                continue
            if case[3] == "mcedit" and peer not in ("quarrix", "floor", "nbtlib", "amulet-nbt"):
                continue
            r = measure(python, peer, case, args.repeat)
            if "error" in r:
                print(f"{case[0]:44} {peer:12} error: {r['error']}", flush=True)
                continue
            times[peer] = r["seconds"]
            if peer == "quarrix":
                base = r["seconds"]
            ratio = f"{r['seconds'] / base:6.2f}" if base else f"{'-':>6}"
            print(f"{case[0]:44} {peer:12} {r['blocks']:9} {r['seconds']:8.3f} {ratio} "
                  f"{r['peak_mb']:8.0f}", flush=True)
        others = {p: t for p, t in times.items() if p not in ("quarrix", "floor")}
        if base and others:
            fastest = min(others, key=others.get)
            line = f"  -> quarrix / fastest peer ({fastest}): {base / others[fastest]:.2f}"
            if times.get("floor"):
                line += f"; quarrix / floor: {base / times['floor']:.2f}"
            print(line, flush=True)
    print("# MCEdit files: nbtlib and amulet-nbt with NumPy name each legacy id and data value "
          "as they stand (no legacy table) and keep ids that quarrix reads as air; "
          "the Mojang file with its format named: the peers' figures are those of the row above")


if __name__ == "__main__":
    main()
