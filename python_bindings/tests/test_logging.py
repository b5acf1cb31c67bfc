"""The MCEdit reader's lines go to logging.getLogger("quarrix"), never to
standard output."""
import glob
import logging
import os
import subprocess
import sys

import pytest

import mceditgen
import quarrix
from conftest import samples_dir

# ids 36 (no block of its own: read as air) and 1:7 (stone by rule), twice each.
IDS, DATA = [36, 1, 36, 1, 4], [0, 7, 0, 7, 0]
UNKNOWN = "MCEdit: Warning - Unrecognized block ID 36 with data 0, treating as air"
CONVERTED = ("MCEdit: Converted legacy block ID 1 with data 7 to modern state "
             "BlockState { name: \"minecraft:stone\", properties: [] }")


def fixture():
    return mceditgen.mcedit_file(5, 1, 1, IDS, DATA)


def read(data):
    with quarrix.open(data) as r:
        return len(r.read_full())


@pytest.mark.parametrize("level, expected", [
    (logging.DEBUG, [("WARNING", UNKNOWN), ("DEBUG", CONVERTED)]),
    (logging.INFO, [("WARNING", UNKNOWN)]),
    (logging.ERROR, []),
])
def test_lines_are_records_of_the_quarrix_logger(caplog, level, expected):
    caplog.set_level(level, logger="quarrix")
    assert read(fixture()) == 3
    # One record per distinct id and data value, the line as its message.
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("quarrix", lv, text) for lv, text in expected]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(os.path.abspath(__file__)))


def test_by_default_a_warning_goes_to_standard_error_and_nothing_to_standard_output():
    done = run_python("import mceditgen, quarrix\n"
                      f"with quarrix.open(mceditgen.mcedit_file(5, 1, 1, {IDS}, {DATA})) as r:\n"
                      "    r.read_full()\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert done.stderr == UNKNOWN + "\n"


class Raise(logging.Filter):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def filter(self, record):
        raise self.exc


@pytest.mark.parametrize("exc", [ValueError("filter broke"), KeyboardInterrupt()])
def test_an_exception_raised_by_logging_stops_the_read_as_itself(exc):
    logger = logging.getLogger("quarrix")
    stop = Raise(exc)
    logger.addFilter(stop)
    try:
        with quarrix.open(fixture()) as r:
            with pytest.raises(type(exc)) as e:
                r.read_full()
            assert e.value is exc
    finally:
        logger.removeFilter(stop)
    # The next reader logs as usual.
    assert read(fixture()) == 3


@pytest.mark.parametrize("level, lines", [
    (logging.DEBUG, 4), (logging.WARNING, 2), (logging.ERROR, 0)])
def test_each_level_is_asked_about_once_per_read(caplog, level, lines):
    caplog.set_level(level, logger="quarrix")
    logger = logging.getLogger("quarrix")
    asked = []

    def is_enabled_for(n):
        asked.append(n)
        return logging.Logger.isEnabledFor(logger, n)

    # Two pairs converted by rule, one by the table and two unknown, each twice.
    ids, data = [1, 1, 53, 36, 36] * 2, [7, 6, 2, 0, 1] * 2
    logger.isEnabledFor = is_enabled_for
    try:
        with quarrix.open(mceditgen.mcedit_file(10, 1, 1, ids, data)) as r:
            assert len(r.read_full()) == 6
    finally:
        del logger.isEnabledFor
    assert len(caplog.records) == lines
    # Once per level by the reader, and once per record by logging itself.
    assert sorted(asked) == sorted([logging.DEBUG, logging.WARNING] + [r.levelno for r in caplog.records])


@pytest.mark.skipif(samples_dir() is None, reason="no sample files")
def test_reading_every_real_sample_prints_nothing_to_standard_output():
    files = sorted(p for p in glob.glob(os.path.join(samples_dir(), "*", "*")) if not p.endswith(".md"))
    done = run_python("import sys, quarrix\n"
                      f"for path in {files!r}:\n"
                      "    try:\n"
                      "        with quarrix.open(path) as r:\n"
                      "            r.boundary()\n"
                      "            r.read_full()\n"
                      "    except RuntimeError:\n"
                      "        pass\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    # The ids read as air are still told, on standard error.
    assert "MCEdit: Warning - Unrecognized block ID" in done.stderr
