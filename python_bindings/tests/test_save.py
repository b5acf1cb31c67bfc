"""`save` replaces its target whole or not at all, reports every write
error, and writes only what reads back as it was."""
import gzip
import os
import pathlib
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import traceback
import zlib

import pytest

import quarrix
import qrxgen
from nbtgen import mojang_file, typed
from conftest import QrxBytes, samples_dir

FORMATS = ["qrx", "sponge", "mojang"]


class MojangBytes(bytes):
    type = "MOJANG"


def blocks_of(reader):
    return [((b.position().x(), b.position().y(), b.position().z()), b.state().name(),
             list(b.state().properties()))
            for b in reader.read_full()]


def text_forms_of(reader):
    """The blocks as the text form shows them: the pairs sorted."""
    return [(p, name, sorted(props)) for p, name, props in blocks_of(reader)]


def big_qrx(count=40000):
    # Alternating states, so that runs stay short and the file is not tiny.
    states = [f"minecraft:wool[c={i % 7}]" if i % 3 else "minecraft:stone" for i in range(count)]
    return qrxgen.qrx_file((0, 0, 0), (40, 25, count // 1000), states)


def saved(tmp_path, data, fmt, name):
    path = tmp_path / name
    with quarrix.open(QrxBytes(data)) as r:
        r.save(str(path), fmt)
    return path


def read_as(fmt, path, view=blocks_of):
    class Typed(str):
        type = fmt.upper()
    with quarrix.open(Typed(str(path))) as r:
        return view(r)


# --- atomic replace -----------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_save_onto_the_file_being_read(tmp_path, fmt):
    path = saved(tmp_path, big_qrx(), fmt, "self." + fmt)
    want = read_as(fmt, path)
    assert len(want) == 40000
    class Typed(str):
        type = fmt.upper()
    with quarrix.open(Typed(str(path))) as r:
        r.save(str(path), fmt)
    assert read_as(fmt, path) == want
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_full_device_raises_and_stays_a_device(fmt):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with quarrix.open(QrxBytes(big_qrx())) as r:
        with pytest.raises(OSError) as e:
            r.save("/dev/full", fmt)
    assert type(e.value) is OSError
    assert str(e.value) == "No space left on device (os error 28)"
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


def test_devices_and_fifos_are_written_in_place(tmp_path):
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        assert r.save(os.devnull) is None
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        r.save(str(fifo))
    out, _ = reader.communicate(timeout=30)
    assert gzip.decompress(out).startswith(qrxgen.MAGIC)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


class Stop(Exception):
    pass


def refused_after_3000_states():
    """A Mojang input of 3000 states that QRX carries, then one that it
    refuses. Random values, so that the output passes the buffers before."""
    rnd = random.Random(3)
    palette = [("minecraft:wool", [("c", f"{rnd.getrandbits(48):012x}")]) for _ in range(3000)]
    palette.append(("minecraft:bad", [("k", "a b")]))
    return MojangBytes(mojang_file((len(palette), 1, 1), palette, [((i, 0, 0), i) for i in range(len(palette))]))


def far_corners(side=1000):
    """Two stones in far corners of a large box: Sponge and Mojang write it
    densely, for far longer than the test waits."""
    body = qrxgen.header((0, 0, 0), (side, side, side))
    for name in ("minecraft:stone", "minecraft:air"):
        body += qrxgen.varint(0) + qrxgen.varint(0) + qrxgen.string(name)
    body += qrxgen.varint(2) + qrxgen.varint(5) + qrxgen.varint(side ** 3 - 2) + qrxgen.varint(2)
    return QrxBytes(gzip.compress(body))


@pytest.mark.parametrize("fmt, data, stopped", [
    ("qrx", refused_after_3000_states, False),
    ("sponge", far_corners, True),
    ("mojang", far_corners, True),
], ids=["qrx, refused state", "sponge, stopped", "mojang, stopped"])
def test_a_failed_save_into_a_fifo_leaves_the_reader_a_cut_stream(tmp_path, fmt, data, stopped):
    # A FIFO cannot take back what it got: the reader there must not get a
    # whole gzip member, however short, that reads as a smaller structure.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = tmp_path / "got"
    with open(got, "wb") as out:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=out)
    failure = RuntimeError
    if stopped:
        # Stopped midway, once the reader has some of the output.
        failure = Stop

        def stop(*_):
            if got.stat().st_size > 0:
                raise Stop
        old = signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        with quarrix.open(data()) as r:
            with pytest.raises(failure):
                r.save(str(fifo), fmt)
    finally:
        if stopped:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        reader.wait(timeout=30)
    taken = got.read_bytes()
    assert taken, "nothing reached the reader before the failure"
    unzip = zlib.decompressobj(wbits=31)
    unzip.decompress(taken)
    assert not unzip.eof, "the reader got a whole gzip member"
    with quarrix.open(typed(taken, fmt)) as r:
        with pytest.raises(RuntimeError, match="unexpected end of file"):
            r.read_full()


def test_a_link_is_kept_and_the_file_it_names_replaced(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "file.qrx"
    target.write_bytes(b"old")
    link = tmp_path / "link.qrx"
    os.symlink("real/file.qrx", link)
    dangling = tmp_path / "dangling.qrx"
    os.symlink("real/new.qrx", dangling)
    for path in (link, dangling):
        with quarrix.open(QrxBytes(big_qrx(1000))) as r:
            r.save(str(path))
        assert os.path.islink(path)
        assert len(read_as("qrx", path)) == 1000
    assert sorted(os.listdir(tmp_path / "real")) == ["file.qrx", "new.qrx"]


CHILD = textwrap.dedent("""
    import sys, time, quarrix
    class Slow:
        type = "QRX"
        def __init__(self, data):
            self.data, self.pos = data, 0
        def read(self, n):
            if self.pos > len(self.data) // 2:
                print("midway", flush=True)
                time.sleep(60)
            out = self.data[self.pos:self.pos + n]
            self.pos += len(out)
            return out
    data = open(sys.argv[1], "rb").read()
    with quarrix.open(Slow(data)) as r:
        r.save(sys.argv[2])
""")


def unnamed_files_work(folder):
    # os.O_TMPFILE is missing on PyPy; the value is Linux's.
    flag = getattr(os, "O_TMPFILE", 0o20200000 if sys.platform.startswith("linux") else None)
    if flag is None:
        return False
    try:
        os.close(os.open(folder, flag | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("linked", [False, True], ids=["file", "file with two names"])
def test_a_save_killed_midway_leaves_the_old_target_and_nothing_else(tmp_path, linked):
    source = tmp_path / "source.qrx"
    # Many distinct states, so that the output passes the buffers early.
    states = [f"minecraft:wool[c={i}]" for i in range(30000)]
    source.write_bytes(qrxgen.qrx_file((0, 0, 0), (30, 10, 100), states))
    folder = tmp_path / "out"
    folder.mkdir()
    if not unnamed_files_work(folder):
        pytest.skip("the file system of the temporary folder has no unnamed files (O_TMPFILE)")
    target = folder / "target.qrx"
    target.write_bytes(b"old contents")
    if linked:
        os.link(target, folder / "other.qrx")
    names = sorted(os.listdir(folder))
    staging = tmp_path / "staging"
    staging.mkdir()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(source), str(target)],
                             stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(staging)))
    try:
        assert child.stdout.readline() == "midway\n"
        # The save is under way, and its output has no name anywhere.
        assert sorted(os.listdir(folder)) == names
        assert os.listdir(staging) == []
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert sorted(os.listdir(folder)) == names
    assert os.listdir(staging) == []
    assert target.read_bytes() == b"old contents"


SAVE_CHILD = textwrap.dedent("""
    import sys, quarrix
    class Typed(str):
        type = "QRX"
    with quarrix.open(Typed(sys.argv[1])) as r:
        r.save(sys.argv[2])
""")


@pytest.mark.parametrize("linked, calls", [
    (False, ["sync new file", "rename onto target", "sync folder"]),
    (True, ["sync target"]),
], ids=["file", "file with two names"])
def test_a_save_is_synced_before_it_takes_the_name(tmp_path, linked, calls):
    # What reaches the kernel from a save, as strace sees it.
    if shutil.which("strace") is None:
        pytest.skip("no strace")
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "t.qrx"
    target.write_bytes(b"old contents")
    if linked:
        os.link(target, folder / "other.qrx")
    source = tmp_path / "source.qrx"
    source.write_bytes(big_qrx(1000))
    log = tmp_path / "calls.log"
    run = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none",
                          "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", str(log),
                          sys.executable, "-B", "-c", SAVE_CHILD, str(source), str(target)],
                         capture_output=True, text=True)
    if run.returncode != 0 and "ptrace" in run.stderr:
        pytest.skip("strace cannot trace here: " + run.stderr.strip())
    assert run.returncode == 0, run.stderr
    seen = []
    for line in log.read_text().splitlines():
        if str(folder) not in line:
            continue
        if "rename" in line:
            seen.append("rename onto target" if f'"{target}"' in line else line)
        elif f"<{folder}>" in line:
            seen.append("sync folder")
        else:
            seen.append("sync target" if f"<{target}>" in line else "sync new file")
    assert seen == calls
    assert len(read_as("qrx", target)) == 1000


# --- the target stays what it was ---------------------------------------------

def nobody():
    try:
        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        return 65534, 65534


AS_ROOT = os.geteuid() == 0


def give_away(*paths):
    """As root, hands the paths to nobody, who runs the saves."""
    if AS_ROOT:
        for p in paths:
            os.chown(p, *nobody())


def unprivileged(fn):
    """Runs fn() in a forked child: as nobody when we are root, whom no
    permission stops, else as ourselves. Its failure fails the test."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            try:
                if AS_ROOT:
                    uid, gid = nobody()
                    os.setgroups([])
                    os.setgid(gid)
                    os.setuid(uid)
            except OSError as e:
                os.write(w, f"skip:cannot become nobody: {e}".encode())
            else:
                fn()
                os.write(w, b"ok")
        except BaseException:
            os.write(w, traceback.format_exc().encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        answer = f.read().decode()
    os.waitpid(pid, 0)
    if answer.startswith("skip:"):
        pytest.skip(answer[5:])
    assert answer == "ok", "in the child:\n" + answer


@pytest.fixture
def shared_dir():
    """A folder that nobody can reach (tmp_path lies in a folder of root's own)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="quarrix_save_"))
    os.chmod(path, 0o755)
    give_away(path)
    yield path
    for sub, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(sub, d), 0o755)
    shutil.rmtree(path)


def old_file(path, mode=0o644):
    path.write_bytes(b"old contents")
    give_away(path)
    os.chmod(path, mode)  # after the owner: a change of owner clears set-id bits
    return path


def lock(folder):
    """Makes `folder` refuse new files to the saving process: as root it stays
    root's and nobody saves; else its write bits go."""
    if not AS_ROOT:
        os.chmod(folder, 0o555)


def setup_new(d):
    return d / "new.qrx"


def setup_private(d):
    return old_file(d / "private.qrx", 0o600)


def setup_linked(d, mode=0o644):
    target = old_file(d / "a.qrx", mode)
    os.link(target, d / "b.qrx")
    return target


def setup_set_gid(d):
    return old_file(d / "shared.qrx", 0o2770)


def setup_set_uid_linked(d):
    return setup_linked(d, 0o4755)


def setup_locked_folder(d):
    (d / "locked").mkdir()
    target = old_file(d / "locked" / "t.qrx", 0o600)
    lock(d / "locked")
    return target


def setup_linked_in_locked_folder(d):
    (d / "locked").mkdir()
    target = old_file(d / "locked" / "a.qrx")
    os.link(target, d / "locked" / "b.qrx")
    lock(d / "locked")
    return target


def setup_sticky_folder(d):
    # Like /tmp: only the file's or the folder's owner may rename over it.
    if not AS_ROOT:
        pytest.skip("needs a file of another user")
    folder = d / "sticky"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    target = folder / "t.qrx"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o666)  # root's, writable by anyone
    return target


def setup_write_only_folder(d):
    # A drop box: its owner may add files but not list them.
    if not AS_ROOT:
        pytest.skip("only root can look into a folder that its owner cannot read")
    (d / "drop").mkdir()
    target = old_file(d / "drop" / "t.qrx", 0o600)
    give_away(d / "drop")
    os.chmod(d / "drop", 0o300)
    return target


def setup_link_to_private(d):
    old_file(d / "private.qrx", 0o600)
    os.symlink("private.qrx", d / "link.qrx")
    return d / "link.qrx"


def setup_other_owner(d):
    if not AS_ROOT:
        pytest.skip("only root may give a file to another user")
    return old_file(d / "theirs.qrx", 0o640)  # nobody's, saved by root


# (name, setup, run as nobody, mode afterwards, same file afterwards)
TARGETS = [
    ("new file", setup_new, True, 0o640, False),  # 0666 less the umask
    ("private file", setup_private, True, 0o600, False),
    ("file with two names", setup_linked, True, 0o644, True),
    ("folder that refuses new files", setup_locked_folder, True, 0o600, True),
    ("two names in such a folder", setup_linked_in_locked_folder, True, 0o644, True),
    ("sticky folder, another's file", setup_sticky_folder, True, 0o666, True),
    ("link to a private file", setup_link_to_private, True, 0o600, False),
    ("folder its owner cannot read", setup_write_only_folder, True, 0o600, False),
    ("file of another owner", setup_other_owner, False, 0o640, False),
    ("set-gid file", setup_set_gid, True, 0o2770, False),
    ("set-uid file with two names", setup_set_uid_linked, True, 0o4755, True),
]


def snapshot(folder):
    """Every name under `folder` with its inode, owner, mode and bytes."""
    seen = {}
    for sub, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(sub, name)
            st = os.lstat(p)
            data = os.readlink(p) if stat.S_ISLNK(st.st_mode) else pathlib.Path(p).read_bytes()
            seen[os.path.relpath(p, folder)] = (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), data)
    return seen


def run_save(as_nobody, fn):
    if as_nobody:
        unprivileged(fn)
    else:
        fn()


@pytest.mark.parametrize("name, setup, as_nobody, mode, same_file", TARGETS, ids=[t[0] for t in TARGETS])
def test_save_keeps_what_the_target_was(shared_dir, name, setup, as_nobody, mode, same_file):
    target = setup(shared_dir)
    before = snapshot(shared_dir)
    real = os.path.relpath(os.path.realpath(target), shared_dir)
    data = big_qrx(1000)

    def save():
        mask = os.umask(0o027)
        try:
            with quarrix.open(QrxBytes(data)) as r:
                r.save(str(target))
        finally:
            os.umask(mask)
    run_save(as_nobody, save)

    after = snapshot(shared_dir)
    # Nothing left beside it, and every other name as it was.
    assert sorted(after) == sorted(set(before) | {real})
    assert len(read_as("qrx", target)) == 1000
    ino, uid, gid, got_mode, content = after[real]
    assert got_mode == mode
    if real in before:
        assert (uid, gid) == before[real][1:3]
        assert (ino == before[real][0]) == same_file
    for other in before:
        if other == real:
            continue
        if before[other][0] == before.get(real, (None,))[0]:
            assert after[other][4] == content, "a second name keeps the old bytes"
        else:
            assert after[other] == before[other]


@pytest.mark.parametrize("setup, as_nobody", [t[1:3] for t in TARGETS], ids=[t[0] for t in TARGETS])
def test_refusals_while_writing_leave_the_target_alone(shared_dir, setup, as_nobody):
    target = setup(shared_dir)
    before = snapshot(shared_dir)
    cases = [
        # A state that QRX cannot carry, after many that it can: refused midway.
        (MojangBytes(mojang_file((5000, 1, 1), [("minecraft:stone", []), ("minecraft:water", [("level", "é")])],
                                 [((i, 0, 0), 0) for i in range(4999)] + [((4999, 0, 0), 1)])), "qrx",
         '^QRX: Block state "minecraft:water'),
        # A box wider than Sponge's 16-bit sizes.
        (QrxBytes(qrxgen.qrx_file((0, 0, 0), (70000, 1, 1), ["minecraft:stone"])), "sponge",
         "^Sponge: Cannot write"),
    ]

    def save():
        for data, fmt, message in cases:
            with quarrix.open(data) as r:
                with pytest.raises(RuntimeError, match=message):
                    r.save(str(target), fmt)
    run_save(as_nobody, save)
    assert snapshot(shared_dir) == before


@pytest.fixture
def small_fs(shared_dir):
    """A 256 KiB tmpfs inside shared_dir, nobody's."""
    if not AS_ROOT:
        pytest.skip("mounting a small tmpfs needs root")
    mount = shared_dir / "small"
    mount.mkdir()
    run = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "quarrix-test", str(mount)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + (run.stderr.strip() or f"mount exited {run.returncode}"))
    try:
        give_away(mount)
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def wide_qrx():
    """A QRX input whose QRX output is well over 256 KB however it is
    compressed: one new state per block, each with a random value."""
    rnd = random.Random(5)
    states = [f"minecraft:wool[c={rnd.getrandbits(48):012x}]" for _ in range(100000)]
    return qrxgen.qrx_file((0, 0, 0), (100, 10, 100), states)


def under_a_file_size_limit():
    # The staged output meets the limit first: the copy writes no more than
    # it, at the same offsets, so a copy never gets that far.
    # Ignored, SIGXFSZ lets the write fail with EFBIG instead of killing us.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


@pytest.mark.parametrize("setup", [setup_linked, setup_locked_folder],
                         ids=["file with two names", "folder that refuses new files"])
@pytest.mark.parametrize("room", ["small file system", "file size limit"])
def test_an_output_that_does_not_fit_leaves_the_target_whole(request, shared_dir, setup, room):
    # Such targets are copied into in place: the copy must not start
    # unless all of it fits.
    folder = request.getfixturevalue("small_fs") if room == "small file system" else shared_dir
    target = setup(folder)
    before = snapshot(folder)
    data = wide_qrx()
    errno_, text = (28, "No space left on device (os error 28)") if room == "small file system" \
        else (27, "File too large (os error 27)")

    def save():
        if room == "file size limit":
            under_a_file_size_limit()
        with quarrix.open(QrxBytes(data)) as r:
            with pytest.raises(OSError) as e:
                r.save(str(target))
        assert (e.value.errno, str(e.value)) == (errno_, text)
    unprivileged(save)
    assert snapshot(folder) == before
    # The output is indeed too big for the room given.
    out = saved(shared_dir, data, "qrx", "fits elsewhere.qrx")
    assert out.stat().st_size > 256 << 10


def setup_others_set_id_linked(d):
    # root's, writable by all: a write by nobody clears its set-id bits,
    # and only root may set them again.
    target = d / "a.qrx"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o6777)
    os.link(target, d / "b.qrx")
    return target


def setup_others_set_id_in_sticky_folder(d):
    target = setup_sticky_folder(d)
    os.chmod(target, 0o6777)
    return target


@pytest.mark.parametrize("setup", [setup_others_set_id_linked, setup_others_set_id_in_sticky_folder],
                         ids=["file with two names", "sticky folder"])
def test_another_users_set_id_file_is_refused_before_it_changes(shared_dir, setup):
    if not AS_ROOT:
        pytest.skip("needs a file of another user")
    target = setup(shared_dir)
    before = snapshot(shared_dir)

    def save():
        with quarrix.open(QrxBytes(big_qrx(1000))) as r:
            with pytest.raises(PermissionError) as e:
                r.save(str(target))
        assert e.value.errno == 1
        assert snapshot(shared_dir) == before
        assert str(e.value).startswith("Operation not permitted (os error 1): the file's set-id bits")
    unprivileged(save)


def in_user_namespace(script):
    """Runs the Python `script` under `unshare -U -r`: root, with every
    capability, in a user namespace that maps only our own ids."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare")
    run = subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip("no user namespace here: " + (run.stderr.strip() or f"unshare exited {run.returncode}"))
    run = subprocess.run(["unshare", "-U", "-r", sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_a_set_id_file_of_an_unmapped_owner_is_refused_in_a_user_namespace(shared_dir):
    # Root in a user namespace holds CAP_FSETID and CAP_FOWNER, but the
    # kernel honours them only for files whose owner and group are mapped
    # there: nobody's file is not, so a write clears its set-id bits for good.
    if not AS_ROOT:
        pytest.skip("needs a file of another user")
    source = shared_dir / "source.qrx"
    source.write_bytes(big_qrx(1000))
    target = shared_dir / "a.qrx"
    target.write_bytes(b"old contents")
    give_away(target)
    os.chmod(target, 0o6777)
    os.link(target, shared_dir / "b.qrx")
    before = snapshot(shared_dir)
    out = in_user_namespace(textwrap.dedent(f"""
        import quarrix
        try:
            with quarrix.open({str(source)!r}) as r:
                r.save({str(target)!r})
            print("saved")
        except OSError as e:
            print(e.errno, e)
    """))
    assert out.startswith("1 Operation not permitted (os error 1): the file's set-id bits"), out
    assert snapshot(shared_dir) == before


# mkfs's options and the image's size in MiB for each kind. ext2 and ext4
# keep no blocks back for root, so every user sees the same room; btrfs
# takes no less than 109 MiB and xfs no less than 300 (the image is sparse).
# xfs is asked for reflinks, which older mkfs.xfs leave off.
MKFS = {
    "ext4": (["-q", "-F", "-m", "0"], 16),
    "ext2": (["-q", "-F", "-m", "0"], 16),
    "btrfs": (["-q", "-f"], 128),
    "xfs": (["-q", "-f", "-m", "reflink=1"], 300),
}


@pytest.fixture
def loop_mount(shared_dir):
    """mount(kind): a fresh file system of that kind on a loop-mounted
    image, nobody's, unmounted and removed afterwards whatever happens."""
    made = []

    def mount(kind):
        if not AS_ROOT:
            pytest.skip("loop-mounting a file system needs root")
        for tool in (f"mkfs.{kind}", "mount", "umount"):
            if shutil.which(tool) is None:
                pytest.skip(f"no {tool}")
        options, mib = MKFS[kind]
        image = shared_dir / f"{kind}.img"
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        run = subprocess.run([f"mkfs.{kind}", *options, str(image)], capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"mkfs.{kind} failed: {run.stderr.strip()}")
        point = shared_dir / kind
        point.mkdir()
        run = subprocess.run(["mount", "-o", "loop", str(image), str(point)], capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"cannot loop-mount {kind}: " + (run.stderr.strip() or f"mount exited {run.returncode}"))
        made.append(point)
        give_away(point)
        return point

    try:
        yield mount
    finally:
        for point in made:
            # The loop device goes with the last unmount; a busy mount is
            # detached lazily rather than left behind.
            if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", str(point)], check=True)


@pytest.fixture
def overlayfs(tmp_path):
    """mount(options): an overlayfs at merged over a lower and an upper
    layer on a tmpfs of their own; what is put in lower before lies in the
    lower layer. Unmounted afterwards whatever happens."""
    if not AS_ROOT:
        pytest.skip("mounting an overlayfs needs root")
    layers, merged = tmp_path / "layers", tmp_path / "merged"
    layers.mkdir()
    merged.mkdir()
    run = subprocess.run(["mount", "-t", "tmpfs", "quarrix-test", str(layers)], capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + (run.stderr.strip() or f"mount exited {run.returncode}"))
    for d in ("lower", "upper", "work"):
        (layers / d).mkdir()
    mounted = []

    def mount(options):
        spec = f"lowerdir={layers}/lower,upperdir={layers}/upper,workdir={layers}/work" + (options and "," + options)
        run = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", spec, str(merged)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"cannot mount an overlayfs with {spec}: "
                        + (run.stderr.strip() or f"mount exited {run.returncode}"))
        mounted.append(merged)
        return merged

    try:
        yield layers / "lower", mount
    finally:
        for point in mounted + [layers]:
            if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", str(point)], check=True)


@pytest.mark.parametrize("options", ["", "xino=on", "index=on"], ids=["default options", "xino=on", "index=on"])
def test_a_save_over_a_lower_layer_file_with_two_names_on_overlayfs(overlayfs, options):
    # Opening such a file for writing copies it up: a new file takes its name.
    lower, mount = overlayfs
    (lower / "h.qrx").write_bytes(b"old contents")
    os.link(lower / "h.qrx", lower / "h2.qrx")
    before = snapshot(lower)
    merged = mount(options)
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        r.save(str(merged / "h.qrx"))
    assert len(read_as("qrx", merged / "h.qrx")) == 1000
    assert snapshot(lower) == before
    # Without index=on the copy-up splits the two names: the other keeps the old bytes.
    other = (merged / "h2.qrx").read_bytes()
    assert other == ((merged / "h.qrx").read_bytes() if options == "index=on" else b"old contents")


def fill(folder, leave):
    """Takes all but `leave` bytes of the file system's free room."""
    os.sync()
    fs = os.statvfs(folder)
    with open(folder / "filler", "wb") as f:
        os.posix_fallocate(f.fileno(), 0, fs.f_bavail * fs.f_frsize - leave)
    os.sync()


def room_and_blocks(target):
    os.sync()
    return os.statvfs(target).f_bfree, os.stat(target).st_blocks


def linked_file(folder, size, mode=0o644, sparse=False, reflink=False):
    """Owned by nobody, with a second name: such a file is copied into.
    `reflink`: its blocks are shared with another file, "original"."""
    target = folder / "a.qrx"
    with open(folder / "original" if reflink else target, "wb") as f:
        if sparse:
            # Data at both ends, a hole between.
            f.write(os.urandom(4096))
            f.seek(size - 4096)
        f.write(os.urandom(4096 if sparse else size))
    if reflink:
        run = subprocess.run(["cp", "--reflink=always", str(folder / "original"), str(target)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip("no reflinks here: " + run.stderr.strip())
    os.link(target, folder / "b.qrx")
    give_away(target)
    os.chmod(target, mode)
    return target


# ext4 reserves with fallocate; ext2 has none, so its blocks are claimed
# by writing zeros into the holes. btrfs writes every block to a new place,
# so a target longer than the output needs room for all of it. On xfs a
# target whose blocks are shared has no holes, yet each write over them
# takes a new block. tmpfs gives back a failed reservation by itself and
# keeps set-id bits, so it hides the faults these look for.
@pytest.mark.parametrize("kind, size, mode, sparse, reflink", [
    ("ext4", 100 << 10, 0o644, False, False),
    ("ext4", 100 << 10, 0o6755, False, False),
    ("ext2", 1536 << 10, 0o644, True, False),
    ("btrfs", 2 << 20, 0o644, False, False),
    ("xfs", 2 << 20, 0o644, False, True),
], ids=["ext4", "ext4, set-id", "ext2, sparse", "btrfs, longer target", "xfs, shared blocks"])
def test_a_copy_that_does_not_fit_gives_back_what_it_took(loop_mount, kind, size, mode, sparse, reflink):
    folder = loop_mount(kind)
    data = wide_qrx()  # about 1 MB of output
    target = linked_file(folder, size, mode, sparse, reflink)
    fill(folder, 512 << 10)
    before = snapshot(folder), room_and_blocks(target)

    def save():
        with quarrix.open(QrxBytes(data)) as r:
            with pytest.raises(OSError) as e:
                r.save(str(target))
        assert (e.value.errno, str(e.value)) == (28, "No space left on device (os error 28)")
    unprivileged(save)
    # Bytes, length, mode, and every block and free block as they were.
    assert (snapshot(folder), room_and_blocks(target)) == before


@pytest.mark.parametrize("kind", ["ext4", "ext2", "btrfs", "xfs"])
@pytest.mark.parametrize("size, sparse", [(100 << 10, False), (3 << 20, True)], ids=["grows", "sparse"])
def test_a_copy_that_fits_is_whole(loop_mount, kind, size, sparse):
    folder = loop_mount(kind)
    target = linked_file(folder, size, 0o6755, sparse)
    data = wide_qrx()

    def save():
        with quarrix.open(QrxBytes(data)) as r:
            r.save(str(target))
    unprivileged(save)
    assert len(read_as("qrx", target)) == 100000
    assert (folder / "b.qrx").read_bytes() == target.read_bytes()
    assert stat.S_IMODE(target.stat().st_mode) == 0o6755


def test_a_target_that_cannot_take_a_file_beside_it_reports_its_own_fault():
    # /proc exists but refuses new files with "no such file".
    if not os.path.isfile("/proc/version"):
        pytest.skip("no /proc/version")
    with open("/proc/version", "rb") as f:
        old = f.read()
    with quarrix.open(QrxBytes(big_qrx(1000))) as r:
        with pytest.raises(OSError) as e:
            r.save("/proc/version")
    assert not isinstance(e.value, FileNotFoundError), e.value
    with open("/proc/version", "rb") as f:
        assert f.read() == old


# --- QRX writes only what reads back -----------------------------------------

@pytest.mark.parametrize("palette", [
    [("minecraft:water", [("level", "-1")])],
    [("mymod:stone-bricks", [])],
    [("minecraft:piston", [("dir", "+x")])],
    [("mymod:stone.bricks", [])],
    [("mymod:" + "x" * 70, [])],
    [("create:shaft", [("axis", "y")])],
    [("stone", [("axis", "y")])],
    [("minecraft:stone", []), ("mymod:pipe", [("axis", "y")])],
    [("minecraft:stone", []), ("mymod:stone.bricks", [("facing", "north")])],
    [("minecraft:chest", [("facing", "north"), ("type", "single"), ("waterlogged", "false")]),
     ("minecraft:chest", [("facing", "south"), ("type", "single"), ("waterlogged", "false")])],
])
def test_qrx_states_read_back_as_themselves(tmp_path, palette):
    data = mojang_file((len(palette), 1, 1), palette, [((i, 0, 0), i) for i in range(len(palette))])
    with quarrix.open(MojangBytes(data)) as r:
        want = text_forms_of(r)
    out = tmp_path / "o.qrx"
    with quarrix.open(MojangBytes(data)) as r:
        r.save(str(out))
    assert read_as("qrx", out, text_forms_of) == want


@pytest.mark.parametrize("first, second, difference", [
    ([("facing", "east"), ("half", "top")], [("facing", "north"), ("half", "top")], b"+facing=north"),
    ([("a", "1"), ("b", "2"), ("c", "3")], [("a", "1"), ("b", "9"), ("c", "3")], b"+b=9"),
])
def test_qrx_writes_the_closest_difference_when_the_text_form_comes_back(tmp_path, first, second, difference):
    # The second state is defined from the first (key 2) by the shortest
    # difference, though it reads back with its pairs in another order.
    data = mojang_file((2, 1, 1), [("minecraft:stairs", first), ("minecraft:stairs", second)],
                       [((0, 0, 0), 0), ((1, 0, 0), 1)])
    out = tmp_path / "o.qrx"
    with quarrix.open(MojangBytes(data)) as r:
        r.save(str(out))
    assert gzip.decompress(out.read_bytes()).endswith(
        b"\x01\x02" + bytes([len(difference)]) + difference + b"\x04")
    with quarrix.open(MojangBytes(data)) as r:
        assert read_as("qrx", out, text_forms_of) == text_forms_of(r)


@pytest.mark.parametrize("named", [True, False])
@pytest.mark.parametrize("order", sorted(qrxgen.ORDERS))
def test_qrx_in_any_axis_order_saves_as_qrx(tmp_path, order, named):
    states = [None if i % 5 == 0 else f"minecraft:wool[c={i % 3}]" if i % 2 else "minecraft:stone"
              for i in range(24)]
    data = qrxgen.qrx_file((3, -2, 5), (2, 3, 4), states, order)
    out = tmp_path / "o.qrx"
    with quarrix.open(QrxBytes(data) if named else data) as r:
        want = blocks_of(r)
    with quarrix.open(QrxBytes(data) if named else data) as r:
        r.save(str(out))
    assert read_as("qrx", out) == want
    header = qrxgen.header((3, -2, 5), (2, 3, 4), order)
    assert gzip.decompress(out.read_bytes())[:len(header)] == header


@pytest.mark.parametrize("name, props", [
    ("mymod:stone.bricks", [("facing", "no.rth")]),
    ("mymod:stone ", [("a", "b")]),
    ("minecraft:water", [("level", "é")]),
])
def test_qrx_refuses_what_cannot_read_back(tmp_path, name, props):
    data = mojang_file((2, 1, 1), [("minecraft:stone", []), (name, props)], [((0, 0, 0), 0), ((1, 0, 0), 1)])
    out = tmp_path / "o.qrx"
    out.write_bytes(b"old contents")
    with quarrix.open(MojangBytes(data)) as r:
        with pytest.raises(RuntimeError) as e:
            r.save(str(out))
    assert str(e.value).startswith('QRX: Block state "' + name)
    assert "Mojang format" in str(e.value)
    assert out.read_bytes() == b"old contents"
    # The Mojang format carries it.
    with quarrix.open(MojangBytes(data)) as r:
        want = blocks_of(r)
    with quarrix.open(MojangBytes(data)) as r:
        r.save(str(out), "mojang")
    assert read_as("mojang", out) == want


# --- empty and offset structures keep their box ---------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_all_air_and_offset_structures_keep_their_box(tmp_path, fmt):
    for states, box in [([None] * 8, "Boundary(min=(0, 0, 0), size=(2, 2, 2))"),
                        (["minecraft:stone"] + [None] * 7, "Boundary(min=(0, 0, 0), size=(2, 2, 2))")]:
        out = saved(tmp_path, qrxgen.qrx_file((300, 60, 300), (2, 2, 2), states), fmt, "o." + fmt)
        class Typed(str):
            type = fmt.upper()
        with quarrix.open(Typed(str(out))) as r:
            shown = str(r.boundary())
            blocks = r.read_full()
        assert shown == (box.replace("(0, 0, 0)", "(300, 60, 300)") if fmt == "qrx" else box)
        assert len(blocks) == (1 if states[0] else 0)


def test_one_far_block_saves_small_as_mojang(tmp_path):
    data = qrxgen.qrx_file((5000, 60, 5000), (1, 1, 1), ["minecraft:stone"])
    out = saved(tmp_path, data, "mojang", "far.nbt")
    assert out.stat().st_size < 1000
    assert read_as("mojang", out) == [((0, 0, 0), "minecraft:stone", [])]


def sample_files():
    """The real samples that the test below reads, those that are present."""
    root = samples_dir()
    if root is None:
        return []
    kinds = ["sponge1", "sponge2", "sponge3", "mojang", "mcedit"]
    found = [os.path.join(root, k, f) for k in kinds if os.path.isdir(os.path.join(root, k))
             for f in sorted(os.listdir(os.path.join(root, k)))]
    # A 24 k-state palette, and a structure of air only.
    large = [os.path.join(root, "large", name)
             for name in ("mc_schem_fullblocks_1_19_4.schem", "farmeurimmo_clear_air.schem")]
    return found + [p for p in large if os.path.isfile(p)]


@pytest.mark.skipif(not sample_files(), reason="no sample files")
def test_real_samples_saved_as_qrx_read_back_the_same(tmp_path):
    out = tmp_path / "o.qrx"
    checked = 0
    for path in sample_files():
        try:
            with quarrix.open(path) as r:
                box = str(r.boundary())
                want = text_forms_of(r)
        except RuntimeError:
            continue  # a sample that is meant to be refused
        with quarrix.open(path) as r:
            r.save(str(out))
        assert read_as("qrx", out, text_forms_of) == want, path
        with quarrix.open(QrxBytes(out.read_bytes())) as r:
            assert str(r.boundary()) == box, path
        checked += 1
    assert checked > 20


@pytest.mark.parametrize("where", ["missing", "empty"])
def test_the_samples_test_skips_without_the_samples(tmp_path, where):
    folder = tmp_path / "samples"
    if where == "empty":
        folder.mkdir()
    env = dict(os.environ, QUARRIX_SAMPLES=str(folder))
    name = f"{os.path.basename(__file__)}::test_real_samples_saved_as_qrx_read_back_the_same"
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", name],
                         cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 skipped" in run.stdout, run.stdout
