#!/usr/bin/env bash
# The main job: set up what the build needs, install the module for CPython, open the bundled
# sample, print its boundary and first blocks, save it in every written format.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
py=.venv-cpython/bin/python
echo "== installing quarrix into .venv-cpython"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/py-cpython .
"$py" examples/example.py examples/samples/house.qrx
