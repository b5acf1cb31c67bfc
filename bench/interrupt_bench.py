"""How long Ctrl-C waits: the longest stretch of native work without a poll
for pending signals, in the slow paths (reads of large dense files in each
format, named and through detection, and saves into each format).

    .venv-cpython/bin/python bench/interrupt_bench.py
    .venv-pypy/bin/python bench/interrupt_bench.py

A signal's Python handler runs only when the native code polls, so a timer
that fires every --period seconds with a handler that notes the time shows
every gap between polls longer than the period; the longest gap, counted
from the call's start and to its end too, is the longest that a SIGINT can
wait. Each figure comes from a fresh process. With --sigint, a parent also
sends a real SIGINT at a few points of each operation and reports how long
the KeyboardInterrupt took (time.monotonic is the same clock in both).

Inputs are generated once into build/bench-data: a dense box (every position
non-air, the state changing every 8 positions, just under the NBT reader's
10,000,000-element limit) as QRX, and the module's own Sponge and Mojang
saves of it; an MCEdit box of the same size, 30% non-air.
"""
import argparse
import array
import json
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import py_bench  # noqa: E402  (the input generators)

SIZE = (256, 152, 256)  # 9,961,472 positions


def prepare(workdir):
    import quarrix
    os.makedirs(workdir, exist_ok=True)
    tag = "x".join(map(str, SIZE))
    files = {"qrx": os.path.join(workdir, f"dense{tag}.qrx")}
    if not os.path.exists(files["qrx"]):
        print(f"generating {files['qrx']}", file=sys.stderr)
        py_bench.make_qrx_dense(files["qrx"], SIZE)
    for fmt, ext in (("sponge", "schem"), ("mojang", "nbt")):
        files[fmt] = os.path.join(workdir, f"dense{tag}.{ext}")
        if not os.path.exists(files[fmt]):
            print(f"generating {files[fmt]}", file=sys.stderr)
            with quarrix.open(py_bench.typed(files["qrx"], "qrx")) as r:
                r.save(files[fmt], fmt)
    files["mcedit"] = os.path.join(workdir, f"box{tag}.schematic")
    if not os.path.exists(files["mcedit"]):
        print(f"generating {files['mcedit']}", file=sys.stderr)
        py_bench.make_mcedit(files["mcedit"], SIZE)
    return files


def operations(files):
    """(label, input path, format name or None for detection, action)."""
    ops = []
    for fmt in ("qrx", "sponge", "mojang"):
        ops.append((f"read_full {fmt}", files[fmt], fmt, "read_full"))
    for fmt in ("qrx", "sponge", "mojang", "mcedit"):
        ops.append((f"read_full {fmt}, detected", files[fmt], None, "read_full"))
    for out in ("qrx", "sponge", "mojang"):
        ops.append((f"save {out} from qrx", files["qrx"], "qrx", "save:" + out))
    for out in ("qrx", "sponge", "mojang"):
        ops.append((f"save {out} from sponge, detected", files["sponge"], None, "save:" + out))
    return ops


def run_op(quarrix, path, fmt, action, out_dir):
    """Returns what the operation made, so that the caller frees it outside
    the measured time (freeing a list of millions of objects is the
    interpreter's own long step)."""
    src = py_bench.typed(path, fmt) if fmt else path
    with quarrix.open(src) as r:
        if action == "read_full":
            return r.read_full()
        r.save(os.path.join(out_dir, "out"), action.split(":")[1])
    return None


# --- in a fresh process ----------------------------------------------------

def child_gaps(path, fmt, action, period):
    import quarrix
    # Wall time, and this thread's processor time: on a busy machine the
    # wall gaps also hold the time the process waited for a processor. The
    # handler makes no object that the cyclic collector tracks, so that it
    # does not set off collections (which walk the list being built).
    wall, cpu = array.array("d"), array.array("d")

    def tick(*_):
        wall.append(time.monotonic())
        cpu.append(time.thread_time())

    signal.signal(signal.SIGALRM, tick)
    with tempfile.TemporaryDirectory() as out_dir:
        tick()
        signal.setitimer(signal.ITIMER_REAL, period, period)
        try:
            made = run_op(quarrix, path, fmt, action, out_dir)
            tick()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
        del made
    marks = list(zip(wall, cpu))
    start, end = marks[0], marks[-1]
    wall = max((b[0] - a[0], a[0] - start[0]) for a, b in zip(marks, marks[1:]))
    cpu = max((b[1] - a[1], a[0] - start[0]) for a, b in zip(marks, marks[1:]))
    print(json.dumps({"seconds": end[0] - start[0], "wall_ms": wall[0] * 1e3, "cpu_ms": cpu[0] * 1e3,
                      "at_s": cpu[1]}))


def child_sigint(path, fmt, action):
    import quarrix
    with tempfile.TemporaryDirectory() as out_dir:
        print("go", flush=True)
        try:
            run_op(quarrix, path, fmt, action, out_dir)
            print(json.dumps({"caught": None}), flush=True)
        except KeyboardInterrupt:
            print(json.dumps({"caught": time.monotonic()}), flush=True)


def spawn(*args):
    return subprocess.Popen([sys.executable, __file__, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def measure_gaps(path, fmt, action, period):
    p = spawn("--child-gaps", path, fmt or "", action, str(period))
    out, err = p.communicate()
    if p.returncode != 0:
        return {"error": (err.strip().splitlines() or ["?"])[-1]}
    return json.loads(out.strip().splitlines()[-1])


def measure_sigint(path, fmt, action, delay):
    p = spawn("--child-sigint", path, fmt or "", action)
    try:
        assert p.stdout.readline() == "go\n"
        time.sleep(delay)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=600)
    finally:
        p.kill()
        p.wait()
    caught = json.loads(out.strip().splitlines()[-1])["caught"]
    return None if caught is None else (caught - sent) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child-gaps", nargs=4)
    ap.add_argument("--child-sigint", nargs=3)
    ap.add_argument("--period", type=float, default=0.0005, help="timer period, seconds")
    ap.add_argument("--repeat", type=int, default=3, help="runs per operation")
    ap.add_argument("--sigint", type=int, default=0, help="real SIGINTs per operation")
    ap.add_argument("--only", help="run the operations whose label contains this text")
    ap.add_argument("--workdir", default=os.path.join(ROOT, "build", "bench-data"))
    args = ap.parse_args()
    if args.child_gaps:
        path, fmt, action, period = args.child_gaps
        return child_gaps(path, fmt or None, action, float(period))
    if args.child_sigint:
        path, fmt, action = args.child_sigint
        return child_sigint(path, fmt or None, action)

    files = prepare(args.workdir)
    impl = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"# {impl}; box {SIZE[0]}x{SIZE[1]}x{SIZE[2]}; timer every {args.period * 1e3:g} ms")
    print(f"# worst gap between polls over {args.repeat} runs: median and largest; cpu = the same gap"
          " in this thread's processor time")
    print(f"{'operation':36} {'seconds':>8} {'wall ms':>13} {'cpu ms':>13} {'at s':>6}"
          + ("  SIGINT latencies ms" if args.sigint else ""))
    for label, path, fmt, action in operations(files):
        if args.only and args.only not in label:
            continue
        runs = [measure_gaps(path, fmt, action, args.period) for _ in range(args.repeat)]
        bad = [r for r in runs if "error" in r]
        if bad:
            print(f"{label:36} error: {bad[0]['error']}")
            continue
        runs.sort(key=lambda r: r["cpu_ms"])
        mid = runs[len(runs) // 2]
        wall = sorted(r["wall_ms"] for r in runs)
        line = (f"{label:36} {mid['seconds']:8.2f} {wall[len(wall) // 2]:6.1f} {wall[-1]:6.1f}"
                f" {mid['cpu_ms']:6.1f} {runs[-1]['cpu_ms']:6.1f} {runs[-1]['at_s']:6.2f}")
        if args.sigint:
            delays = [mid["seconds"] * (i + 0.5) / args.sigint for i in range(args.sigint)]
            lat = [measure_sigint(path, fmt, action, d) for d in delays]
            line += "  " + " ".join("-" if x is None else f"{x:.1f}" for x in lat)
        print(line, flush=True)


if __name__ == "__main__":
    main()
