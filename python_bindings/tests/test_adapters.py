import errno
import gzip
import os
import pathlib

import pytest

import mceditgen
import quarrix
import qrxgen
from conftest import FileLike, QrxBytes, QrxPath, block_tuple, open_fds_for


@pytest.mark.parametrize("bad", [bytearray(b"x"), memoryview(b"x"), pathlib.Path("x"), 5, None])
def test_unsupported_input_kinds(bad):
    with pytest.raises(TypeError) as e:
        quarrix.open(bad)
    assert str(e.value) == "Input must be a path, URL, bytes, or file-like object"


URLS = ["https://example.com/a.schem", "http://example.com/a.schem", "HTTP://EXAMPLE.COM/A.SCHEM",
        "HttpS://example.com", "http://"]


@pytest.mark.parametrize("url", URLS)
def test_urls_are_refused(tmp_path, monkeypatch, small_qrx, url):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(NotImplementedError) as e:
        quarrix.open(url)
    assert str(e.value) == "HTTP not linked"
    with quarrix.open(QrxBytes(small_qrx)) as r:
        with pytest.raises(NotImplementedError) as e:
            r.save(url)
        assert str(e.value) == "HTTP not linked"


# Only the scheme makes a URL: these are file names like any other.
@pytest.mark.parametrize("name", ["http_cache/house.qrx", "httphouse.qrx", "http", "https", "http:/x.qrx",
                                  "HTTP_CACHE.qrx"])
def test_names_beginning_with_http_are_files(tmp_path, monkeypatch, small_qrx, small_expected, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "http_cache").mkdir()
    (tmp_path / "http:").mkdir()
    with pytest.raises(FileNotFoundError):
        quarrix.open(name)
    with quarrix.open(QrxBytes(small_qrx)) as r:
        r.save(name)
    with quarrix.open(QrxPath(name)) as r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected


@pytest.mark.parametrize("path, error, number", [
    ("missing/nothing.qrx", FileNotFoundError, errno.ENOENT),
    ("file.txt/inside", NotADirectoryError, errno.ENOTDIR),
    (".", IsADirectoryError, errno.EISDIR),
    ("folder", IsADirectoryError, errno.EISDIR),
])
def test_os_errors_keep_their_kind_and_text(tmp_path, path, error, number):
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "folder").mkdir()
    # A directory is refused when opened, not by the first read.
    with pytest.raises(error) as e:
        quarrix.open(str(tmp_path / path))
    assert type(e.value) is error
    assert e.value.args == (str(e.value),)
    assert str(e.value) == f"{os.strerror(number)} (os error {number})"
    assert e.value.errno == number


def test_permission_error(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root may read anything")
    p = tmp_path / "locked.qrx"
    p.write_bytes(b"")
    p.chmod(0)
    with pytest.raises(PermissionError, match=r"\(os error 13\)$") as e:
        quarrix.open(str(p))
    assert e.value.errno == errno.EACCES


def test_lone_surrogate_path_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        quarrix.open("bad\udc80name")


def test_bytes_are_copied(small_qrx, small_expected):
    data = bytearray(small_qrx)
    r = quarrix.open(QrxBytes(bytes(data)))
    data[:] = b"\0" * len(data)
    with r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected


def test_read_is_asked_for_8192_during_open(small_qrx):
    f = FileLike(small_qrx, type="qrx")
    quarrix.open(f)
    assert f.asked and f.asked[0] == 8192


def test_small_answers_are_assembled(small_qrx, small_expected):
    f = FileLike(small_qrx, chunk=3, type="QRX")
    with quarrix.open(f) as r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected
    assert set(f.asked) == {8192}


def test_answer_longer_than_asked_fails_at_once():
    import random
    rnd = random.Random(1)
    states = [f"minecraft:s{rnd.randrange(300)}" for _ in range(20000)]
    data = qrxgen.qrx_file((0, 0, 0), (20000, 1, 1), states)
    assert len(data) > 3 * 8192

    class TooLong(FileLike):
        def read(self, n):
            out = super().read(n)
            # The second answer carries one byte too many.
            return out + b"x" if len(self.asked) == 2 else out

    with quarrix.open(TooLong(data, type="QRX")) as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
        assert str(e.value) == "read() returned 8193 bytes, more than the 8192 requested"
        # The surplus is gone for good, so the input stays failed.
        with pytest.raises(RuntimeError, match="^read\\(\\) returned 8193 bytes"):
            r.read_full()


def test_bytes_subclass_is_bytes(small_qrx, small_expected):
    with quarrix.open(QrxBytes(small_qrx)) as r:
        assert [block_tuple(b) for b in r.read_full()] == small_expected


class RaisingRead:
    type = "QRX"

    def __init__(self, exc):
        self.exc = exc

    def read(self, n):
        raise self.exc


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Outer:
    class Inner(Exception):
        pass


@pytest.mark.parametrize("exc, text", [
    (OSError("disk gone"), "OSError: disk gone"),
    (ValueError(), "ValueError: "),
    (BadStr(), "BadStr: <exception str() failed>"),
    (Outer.Inner("x"), "Outer.Inner: x"),
    # str() works but its text cannot be UTF-8: kept, not reported as failed.
    (ValueError("bad\udc80"), "ValueError: bad?"),
])
def test_read_exceptions_become_reader_messages(exc, text):
    with quarrix.open(RaisingRead(exc)) as r:
        with pytest.raises(RuntimeError) as e:
            r.boundary()
    assert str(e.value) == text


@pytest.mark.parametrize("answer", ["text", None, bytearray(b"\x1f\x8b"), memoryview(b"\x1f\x8b")])
def test_non_bytes_answers(answer):
    class Answer:
        type = "QRX"

        def read(self, n):
            return answer

    with quarrix.open(Answer()) as r:
        with pytest.raises(RuntimeError) as e:
            r.boundary()
    assert str(e.value) == "Failed to extract bytes "


def test_text_mode_file(tmp_path):
    p = tmp_path / "t.qrx"
    p.write_bytes(b"plain text")
    with open(p, "r") as f:
        f.type = "QRX"
        with quarrix.open(f) as r:
            with pytest.raises(RuntimeError) as e:
                r.boundary()
    assert str(e.value) == "Failed to extract bytes "


def test_read_attribute_lookup():
    class ValueErrorRead:
        @property
        def read(self):
            raise ValueError("lookup failed")

    class AttributeErrorRead:
        @property
        def read(self):
            raise AttributeError("nope")

    class NotCallableRead:
        type = "QRX"
        read = 5

    with pytest.raises(ValueError, match="lookup failed"):
        quarrix.open(ValueErrorRead())
    with pytest.raises(TypeError, match="Input must be"):
        quarrix.open(AttributeErrorRead())
    # Only the presence of `read` is checked when opening.
    with quarrix.open(NotCallableRead()) as r:
        with pytest.raises(RuntimeError, match="^TypeError: "):
            r.boundary()


def test_file_like_is_released_with_the_reader(small_qrx):
    import gc
    import weakref

    f = FileLike(small_qrx, type="QRX")
    ref = weakref.ref(f)
    r = quarrix.open(f)
    del f
    gc.collect()
    assert ref() is not None
    r.close()
    gc.collect()
    assert ref() is None


def test_file_is_closed_with_the_reader(qrx_path):
    r = quarrix.open(QrxPath(qrx_path))
    assert open_fds_for(qrx_path) == 1
    r.close()
    assert open_fds_for(qrx_path) == 0


@pytest.mark.parametrize("path, error, number", [
    ("https://example.com/out.qrx", NotImplementedError, None),
    ("missing/out.qrx", FileNotFoundError, errno.ENOENT),
    (".", IsADirectoryError, errno.EISDIR),
])
def test_save_path_errors(tmp_path, monkeypatch, small_qrx, path, error, number):
    monkeypatch.chdir(tmp_path)
    with quarrix.open(QrxBytes(small_qrx)) as r:
        with pytest.raises(error) as e:
            r.save(path)
        if number is not None:
            assert e.value.errno == number
            assert str(e.value) == f"{os.strerror(number)} (os error {number})"
        # A failed save leaves the reader usable.
        assert len(r.read_full()) == 8


class Stop(BaseException):
    pass


class StrInterrupts(Exception):
    def __str__(self):
        raise KeyboardInterrupt


@pytest.fixture(scope="module")
def format_files(tmp_path_factory):
    """One small file of each format, by the name that opens it."""
    small = qrxgen.qrx_file((0, 0, 0), (3, 2, 2), ["minecraft:stone", None, "minecraft:dirt"] * 4)
    files = {"QRX": small, "MCEDIT": mceditgen.mcedit_file(2, 1, 2, [1, 0, 4, 20])}
    for fmt in ("SPONGE", "MOJANG"):
        out = tmp_path_factory.mktemp("f") / fmt
        with quarrix.open(QrxBytes(small)) as r:
            r.save(str(out), fmt)
        files[fmt] = out.read_bytes()
    return files


@pytest.mark.parametrize("fmt, name", [
    ("QRX", "QRX"), ("SPONGE", "SPONGE"), ("MOJANG", "MOJANG"),
    ("QRX", "AUTO"), ("SPONGE", "AUTO"), ("MOJANG", "AUTO"), ("MCEDIT", "AUTO"),
])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Stop("x"), StrInterrupts()])
@pytest.mark.parametrize("at_read", [1, 3])
def test_exceptions_beyond_errors_reach_the_caller(format_files, fmt, name, exc, at_read):
    """Ctrl-C, sys.exit() and other exceptions that are not errors, raised by
    read (in open, or later in the reader), come out as themselves."""

    class Interrupted(FileLike):
        def read(self, n):
            if len(self.asked) + 1 == at_read:
                self.asked.append(n)
                raise exc
            return super().read(n)

    src = Interrupted(format_files[fmt], chunk=16, type=name)
    want = KeyboardInterrupt if isinstance(exc, StrInterrupts) else type(exc)
    with pytest.raises(want) as e:
        with quarrix.open(src) as r:
            r.read_full()
    if want is type(exc):
        assert e.value is exc
    # Nothing was asked after the exception.
    assert len(src.asked) == at_read


@pytest.mark.parametrize("fmt, name", [
    ("QRX", "QRX"), ("SPONGE", "SPONGE"), ("MOJANG", "MOJANG"),
    ("QRX", "AUTO"), ("SPONGE", "AUTO"), ("MOJANG", "AUTO"), ("MCEDIT", "AUTO"),
])
@pytest.mark.parametrize("at_read", [2, 4])
def test_read_errors_are_reported_by_every_reader(format_files, fmt, name, at_read):
    class Failing(FileLike):
        def read(self, n):
            if len(self.asked) + 1 == at_read:
                self.asked.append(n)
                raise OSError("disk gone")
            return super().read(n)

    with quarrix.open(Failing(format_files[fmt], chunk=16, type=name)) as r:
        with pytest.raises(RuntimeError) as e:
            r.read_full()
    # Wrapped in the reader's own prefix, where it has one; never a quiet end
    # or "No matching format found".
    assert str(e.value).endswith("OSError: disk gone")
