#!/usr/bin/env bash
# Builds and runs every test: the C++ core plain and under ASan/UBSan, the
# Python module under CPython and PyPy, the build's messages for missing
# prerequisites, an sdist installed as a user would into new CPython and PyPy
# venvs, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
section() { echo "== $* (at ${SECONDS}s)"; }

core_build() {  # dir extra-cmake-args...
  local dir=$1; shift
  # QUARRIX_SAMPLES, when set, points the sample tests of both suites at another folder.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRIX_SAMPLES="${QUARRIX_SAMPLES:-}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

section "C++ core (plain)"
core_build build/plain
build/plain/core/core_tests --gtest_brief=1

section "C++ core (AddressSanitizer + UndefinedBehaviorSanitizer)"
core_build build/asan -DQUARRIX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/asan/core/core_tests --gtest_brief=1

if [ -f python_bindings/CMakeLists.txt ]; then
  for impl in cpython pypy; do
    section "Python module ($impl)"
    py=.venv-$impl/bin/python
    "$py" -m pip install -q --disable-pip-version-check --no-build-isolation \
      --config-settings=build-dir="build/py-$impl" .
    (cd python_bindings/tests && "../../$py" -m pytest -q -p no:cacheprovider .)
  done
fi

section "Build messages for a missing compiler and missing zlib headers"
expect_configure_error() {  # text cmake-args...
  local text=$1 log=build/prereq/configure.log; shift
  rm -rf build/prereq && mkdir -p build/prereq
  if "$@" -S . -B build/prereq/b -G Ninja -DQUARRIX_TESTS=OFF >"$log" 2>&1; then
    echo "configure passed where it should stop with: $text"; exit 1
  fi
  grep -qF "$text. quarrix needs a C++20 compiler and the zlib headers (Debian: apt-get install g++ zlib1g-dev)" "$log" ||
    { echo "configure failed without the line '$text. ...':"; cat "$log"; exit 1; }
  echo "stops with: $text"
}
expect_configure_error "No C++ compiler was found" env CXX=/nonexistent/c++ cmake
expect_configure_error "The zlib headers were not found" cmake -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON

section "sdist, installed with build isolation into new venvs without the system's nlohmann/json"
rm -rf build/dist build/sdist-venv-* build/bare-bin
.venv-cpython/bin/python -c 'import sys, scikit_build_core.build as b; b.build_sdist(sys.argv[1])' build/dist
sdist=$(ls build/dist/quarrix-*.tar.gz)
# For PyPy, a PATH of /usr/bin without cmake and ninja, so that scikit-build-core
# takes them from PyPI as on a machine that has only a compiler and zlib.
mkdir -p build/bare-bin
for f in /usr/bin/*; do
  case "${f##*/}" in cmake|ctest|cpack|ccmake|cmake-gui|ninja) ;; *) ln -s "$f" build/bare-bin/ ;; esac
done
for impl in cpython pypy; do
  venv=build/sdist-venv-$impl log=build/sdist-venv-$impl.log path=$PATH
  if [ $impl = cpython ]; then python3 -m venv $venv; else pypy3 -m venv $venv; path=$PWD/build/bare-bin; fi
  echo "-- $impl: pip install $sdist"
  PATH=$path $venv/bin/python -m pip install -v --disable-pip-version-check \
    --config-settings=cmake.define.CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON "$sdist" >"$log" 2>&1 ||
    { tail -n 60 "$log"; exit 1; }
  grep -q "nlohmann/json from .*/nlohmann_json/include" "$log" ||
    { echo "the build did not take nlohmann/json from PyPI, see $log"; exit 1; }
  if [ $impl = pypy ]; then
    for tool in cmake ninja; do
      grep -q "Successfully installed.* $tool-" "$log" ||
        { echo "the build did not take $tool from PyPI, see $log"; exit 1; }
    done
  fi
  $venv/bin/python scripts/smoke.py
done

if [ -x scripts/fuzz.sh ]; then
  section "Fuzz targets (short run)"
  bash scripts/fuzz.sh 20
fi
echo "== all tests passed in ${SECONDS}s"
