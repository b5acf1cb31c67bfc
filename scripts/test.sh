#!/usr/bin/env bash
# Builds and runs every test: the C++ core plain and under ASan/UBSan, the
# Python module under CPython and PyPy, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)

core_build() {  # dir extra-cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== C++ core (plain)"
core_build build/plain
build/plain/core/core_tests --gtest_brief=1

echo "== C++ core (AddressSanitizer + UndefinedBehaviorSanitizer)"
core_build build/asan -DQUARRIX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/asan/core/core_tests --gtest_brief=1

if [ -f python_bindings/CMakeLists.txt ]; then
  for impl in cpython pypy; do
    echo "== Python module ($impl)"
    py=.venv-$impl/bin/python
    "$py" -m pip install -q --disable-pip-version-check --no-build-isolation \
      --config-settings=build-dir="build/py-$impl" .
    (cd python_bindings/tests && "../../$py" -m pytest -q -p no:cacheprovider .)
  done
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzz targets (short run)"
  bash scripts/fuzz.sh 20
fi
echo "== all tests passed"
