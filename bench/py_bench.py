"""Speed and peak memory of the Python module.

Blocks per second that `iter_bulks` and `read_full` hand to Python for a
256 x 256 x 256 box with about 30% non-air blocks in every readable format,
the speed of `save` into every written format, and the peak resident memory
of each, every figure measured in a fresh process of the running interpreter.

    .venv-cpython/bin/python bench/py_bench.py
    .venv-pypy/bin/python bench/py_bench.py

Input files are generated once into build/bench-data (QRX and MCEdit by
small generators here, Sponge and Mojang by the module's own writers).
"""
import argparse
import gzip
import json
import os
import platform
import resource
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATES = ["minecraft:stone", "minecraft:oak_log[axis=y]",
          "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]"]


def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


def qrx_header(size):
    out = bytearray(bytes.fromhex("C2A8ADC2A5AA14")) + varint(1)
    for v in (0, 0, 0, size[0] - 1, size[1] - 1, size[2] - 1):
        out += varint(v)
    out.append(0)  # XYZ
    return out


def column_states(x, y, height):
    """States of one z column: chunks of 8; 3 of every 10 chunks non-air."""
    out = []
    for zc in range(height // 8):
        idx = (x * 7 + y * 13 + zc) % 10
        out.append(idx if idx < 3 else None)
    return out


def make_qrx(path, size):
    out = qrx_header(size)
    for i, text in enumerate(STATES):
        out += varint(0) + varint(0) + varint(len(text)) + text.encode()
    air_key = 2 * len(STATES) + 2
    out += varint(0) + varint(0) + varint(13) + b"minecraft:air"
    cmd = [varint(2 * i + 3) for i in range(len(STATES))] + [varint(air_key + 1)]
    runs = {}
    for x in range(size[0]):
        for y in range(size[1]):
            col = column_states(x, y, size[2])
            i = 0
            while i < len(col):
                j = i
                while j < len(col) and col[j] == col[i]:
                    j += 1
                k = col[i] if col[i] is not None else len(STATES)
                n = (j - i) * 8
                if n not in runs:
                    runs[n] = varint(n)
                out += cmd[k] + runs[n]
                i = j
    with open(path, "wb") as f:
        f.write(gzip.compress(bytes(out), compresslevel=6))


def make_single_run(path, count):
    # One run of `count` identical blocks: the reader does almost nothing, so
    # the figure is close to the bare cost of making the PyBlock objects.
    size = (1, 1, count)
    out = qrx_header(size)
    out += varint(0) + varint(0) + varint(15) + b"minecraft:stone" + varint(3) + varint(count)
    with open(path, "wb") as f:
        f.write(gzip.compress(bytes(out)))


def make_mcedit(path, size):
    # MCEdit arrays hold one byte per position, x fastest, then z, then y.
    ids = {0: 1, 1: 17, 2: 53}
    w, h, l = size
    blocks = bytearray(w * h * l)
    for y in range(h):
        for z in range(l):
            base = (y * l + z) * w
            for x in range(w):
                idx = (x * 7 + y * 13 + z // 8) % 10
                if idx < 3:
                    blocks[base + x] = ids[idx]

    def name(t):
        return struct.pack(">H", len(t)) + t.encode()
    n = len(blocks)
    body = bytearray()
    for key, v in (("Width", w), ("Height", h), ("Length", l)):
        body += b"\x02" + name(key) + struct.pack(">h", v)
    body += b"\x08" + name("Materials") + name("Alpha")
    body += b"\x07" + name("Blocks") + struct.pack(">i", n) + bytes(blocks)
    body += b"\x07" + name("Data") + struct.pack(">i", n) + bytes(n)
    with open(path, "wb") as f:
        f.write(gzip.compress(b"\x0a" + name("Schematic") + bytes(body) + b"\x00"))


def typed(path, fmt):
    class Path(str):
        type = fmt
    return Path(path)


def prepare(workdir, side):
    import quarrix
    os.makedirs(workdir, exist_ok=True)
    files = {}
    qrx = os.path.join(workdir, f"box{side}.qrx")
    if not os.path.exists(qrx):
        print(f"generating {qrx}", file=sys.stderr)
        make_qrx(qrx, (side, side, side))
    files["qrx"] = qrx
    for fmt, ext in (("sponge", "schem"), ("mojang", "nbt")):
        p = os.path.join(workdir, f"box{side}.{ext}")
        if not os.path.exists(p):
            print(f"generating {p}", file=sys.stderr)
            try:
                with quarrix.open(typed(qrx, "qrx")) as r:
                    r.save(p, fmt)
            except RuntimeError as e:
                print(f"  cannot write {fmt}: {e}", file=sys.stderr)
                os.remove(p)
                continue
        files[fmt] = p
    # The NBT reader refuses arrays of more than 10,000,000 elements, so
    # the MCEdit box is half as tall.
    mce = os.path.join(workdir, f"box{side}x{side // 2}.schematic")
    if not os.path.exists(mce):
        print(f"generating {mce}", file=sys.stderr)
        make_mcedit(mce, (side, side // 2, side))
    files["mcedit"] = mce
    one = os.path.join(workdir, "single_run.qrx")
    if not os.path.exists(one):
        make_single_run(one, 5_000_000)
    files["single"] = one
    ten = os.path.join(workdir, "ten_million.qrx")
    if not os.path.exists(ten):
        print(f"generating {ten}", file=sys.stderr)
        make_qrx_dense(ten, (256, 256, 153))
    files["ten"] = ten
    return files


def make_qrx_dense(path, size):
    # Every position non-air, the state changing every 8 positions.
    out = qrx_header(size)
    for text in STATES:
        out += varint(0) + varint(0) + varint(len(text)) + text.encode()
    total = size[0] * size[1] * size[2]
    cmds = [varint(2 * i + 3) + varint(8) for i in range(len(STATES))]
    for c in range(total // 8):
        out += cmds[c % 3]
    rest = total % 8
    if rest:
        out += varint(3) + varint(rest)
    with open(path, "wb") as f:
        f.write(gzip.compress(bytes(out)))


# --- one measurement in this process -----------------------------------

def child(kind, fmt, path):
    import gc
    import quarrix
    src = typed(path, fmt) if fmt != "mcedit" else path
    t0 = time.perf_counter()
    blocks = 0
    if kind == "iter":
        with quarrix.open(src) as r:
            for bulk in r.iter_bulks():
                for _ in bulk:  # touch every block, as a consumer would
                    blocks += 1
    elif kind == "full":
        with quarrix.open(src) as r:
            for _ in r.read_full():
                blocks += 1
    elif kind.startswith("save:"):
        with tempfile.TemporaryDirectory() as d:
            with quarrix.open(src) as r:
                r.save(os.path.join(d, "out"), kind[5:])
        blocks = -1  # the caller knows the count
    dt = time.perf_counter() - t0
    gc.collect()
    print(json.dumps({"blocks": blocks, "seconds": dt, "peak_mb": peak_rss_kb() / 1024}))


def peak_rss_kb():
    # VmHWM belongs to this process image; ru_maxrss would carry over the
    # parent's peak across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_child(kind, fmt, path):
    out = subprocess.run([sys.executable, __file__, "--child", kind, fmt, path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--side", type=int, default=256)
    ap.add_argument("--workdir", default=os.path.join(ROOT, "build", "bench-data"))
    args = ap.parse_args()
    if args.child:
        return child(*args.child)

    files = prepare(args.workdir, args.side)
    impl = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"# {impl}; figures per fresh process; peak = max resident set size")
    rows = []
    base = run_child("iter", "qrx", files["single"])
    rows.append(("iter_bulks", "QRX, one run of 5M blocks (creation cost)", base))
    for fmt in ("qrx", "sponge", "mojang", "mcedit", "auto"):
        path = files.get("qrx" if fmt == "auto" else fmt)
        if path is None:
            continue
        label = "QRX through detection" if fmt == "auto" else fmt
        for kind in ("iter", "full"):
            rows.append(("iter_bulks" if kind == "iter" else "read_full", label,
                         run_child(kind, fmt, path)))
    rows.append(("iter_bulks", "QRX, 10,027,008 blocks, not kept", run_child("iter", "qrx", files["ten"])))
    qrx_blocks = rows[1][2].get("blocks", -1)
    for fmt in ("qrx", "sponge", "mojang"):
        r = run_child(f"save:{fmt}", "qrx", files["qrx"])
        if "blocks" in r:
            r["blocks"] = qrx_blocks
        rows.append((f"save {fmt}", f"from the {args.side}^3 QRX file", r))

    print(f"{'operation':12} {'input':44} {'blocks':>10} {'seconds':>8} {'Mblocks/s':>10} {'peak MB':>8}")
    for op, label, r in rows:
        if "error" in r:
            print(f"{op:12} {label:44} error: {r['error']}")
            continue
        n = r["blocks"]
        rate = f"{n / r['seconds'] / 1e6:10.2f}" if n > 0 else f"{'-':>10}"
        shown = n if n >= 0 else "-"
        print(f"{op:12} {label:44} {shown:>10} {r['seconds']:8.2f} {rate} {r['peak_mb']:8.0f}")


if __name__ == "__main__":
    main()
