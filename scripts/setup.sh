#!/usr/bin/env bash
# Installs what the build and the example need, and with "all" (the default)
# what the tests need too. Idempotent.
#   bash scripts/setup.sh [build|all]
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-all}
case "$MODE" in build|all) ;; *) echo "usage: bash scripts/setup.sh [build|all]" >&2; exit 2 ;; esac

# The build: a C++20 compiler, CMake and Ninja, zlib and the JSON headers.
APT_PACKAGES=(g++ cmake ninja-build zlib1g-dev nlohmann-json3-dev)
# The tests: GoogleTest, PyPy, clang for the fuzz targets and sanitizers, and
# btrfs-progs and xfsprogs for the saves onto loop-mounted btrfs and xfs images.
[ "$MODE" = all ] && APT_PACKAGES+=(libgtest-dev pypy3 pypy3-dev pypy3-venv clang libclang-rt-14-dev btrfs-progs xfsprogs)
echo "setup: apt packages: ${APT_PACKAGES[*]}"
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: apt packages: installing ${missing[*]} (apt-get update, then apt-get install)"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# One virtual environment per interpreter, kept in the work tree.
make_venv() {  # name interpreter packages...
  local dir=$1 py=$2; shift 2
  if [ ! -x "$dir/bin/python" ]; then
    echo "setup: $dir: new virtual environment for $py"
    "$py" -m venv "$dir"
  fi
  echo "setup: $dir: pip install $*"
  "$dir/bin/python" -m pip install -q --disable-pip-version-check "$@"
}
if [ "$MODE" != all ]; then
  make_venv .venv-cpython python3 scikit-build-core
  exit 0
fi
# PyMCTranslate (with amulet-nbt) is the legacy-state test's oracle, for tests only.
make_venv .venv-cpython python3 pytest numpy scikit-build-core PyMCTranslate==1.2.52 amulet-nbt==2.1.8
make_venv .venv-pypy pypy3 pytest scikit-build-core
# NumPy for PyPy is optional: the tests that need it skip without it.
if ! .venv-pypy/bin/python -c "import numpy" 2>/dev/null; then
  echo "setup: .venv-pypy: pip install numpy (optional, a binary wheel only)"
  .venv-pypy/bin/python -m pip install -q --disable-pip-version-check --only-binary=:all: numpy 2>/dev/null ||
    echo "setup: no NumPy wheel for PyPy; its to_numpy tests will skip"
fi
