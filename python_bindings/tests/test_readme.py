"""Each of the README's Python snippets runs as written on its own, from the
top of a checkout, and prints what its comments say."""
import contextlib
import importlib.util
import io
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")


def snippets():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)


def test_snippets_run_against_the_bundled_samples(tmp_path, monkeypatch):
    found = snippets()
    assert found
    # From a folder that has the bundled samples where a checkout has them.
    (tmp_path / "examples").mkdir()
    os.symlink(os.path.join(ROOT, "examples", "samples"), tmp_path / "examples" / "samples")
    monkeypatch.chdir(tmp_path)
    for code in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, README, "exec"), {})
        printed = out.getvalue()
        # Each `print(...)  # text` promises that text among what was printed.
        for call, promised in re.findall(r"print\((.*)\)\s+#\s*(\S.*)$", code, re.M):
            if "to_numpy" in call and importlib.util.find_spec("numpy") is None:
                continue
            assert promised in printed, f"README promises {promised!r}; printed:\n{printed}"


def test_commands_named_first_exist():
    with open(README, encoding="utf-8") as f:
        head = f.read().split("```")[1]
    for script in re.findall(r"bash (\S+)", head):
        assert os.path.isfile(os.path.join(ROOT, script)), script



# One line, even with -q: the folder, whether it is there, and how to name another.
@pytest.mark.parametrize("given, says", [
    (None, ": {found} (QUARRIX_SAMPLES=/path/to/samples looks elsewhere)"),
    ("missing", " (from QUARRIX_SAMPLES): not found, the tests that read them skip"),
    ("present", " (from QUARRIX_SAMPLES): found"),
], ids=["beside the checkout", "given, missing", "given, present"])
def test_run_says_where_it_looked_for_the_samples(tmp_path, given, says):
    env = dict(os.environ)
    env.pop("QUARRIX_SAMPLES", None)
    where = os.path.normpath(os.path.join(ROOT, "..", "shared", "samples"))
    if given:
        where = str(tmp_path / given)
        env["QUARRIX_SAMPLES"] = where
    (tmp_path / "present").mkdir()
    found = "found" if os.path.isdir(where) else "not found, the tests that read them skip"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider", "test_stub.py"],
        cwd=os.path.dirname(os.path.abspath(__file__)), env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("real samples:")]
    assert lines == ["real samples: " + where + says.format(found=found)], run.stdout
