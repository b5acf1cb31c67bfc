#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh [seconds-per-target] [parallel-targets]
# The README test command runs 20 seconds each; a long run is for example
#   bash scripts/fuzz.sh 3600 4
# Corpora grow in build/fuzz/corpus/<target>; crashes land in
# build/fuzz/artifacts/ and fail the run (QUARRIX_FUZZ_DIR picks another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-20}
PAR=${2:-4}
B=${QUARRIX_FUZZ_DIR:-build/fuzz}

CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARRIX_FUZZ=ON -DQUARRIX_TESTS=OFF >/dev/null
cmake --build "$B" -j 4 >"$B/build.log" 2>&1 || { tail -n 40 "$B/build.log"; exit 1; }

# Seeds: the small fixtures the tests build, written by the project's writers.
rm -rf "$B/seeds"
"$B/core/fuzz/make_fuzz_seeds" "$B/seeds"
mkdir -p "$B/artifacts" "$B/logs"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# QUARRIX_FUZZ_TARGETS="fuzz_qrx fuzz_detect" runs only those.
targets=()
for t in "$B"/core/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
if [ -n "${QUARRIX_FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$QUARRIX_FUZZ_TARGETS"; fi

run_one() {  # target
  local t=$1
  mkdir -p "$B/corpus/$t"
  local seeds=()
  [ -d "$B/seeds/$t" ] && seeds=("$B/seeds/$t")
  # Bounded per input too: a hang or a memory blow-up is a finding.
  if "$B/core/fuzz/$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$B/artifacts/$t-" \
       "$B/corpus/$t" "${seeds[@]}" >"$B/logs/$t.log" 2>&1; then
    echo "fuzz: $t clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$B/logs/$t.log" | grep -o '[0-9]*$') runs in ${SECS}s)"
  else
    echo "fuzz: $t FAILED, see $B/logs/$t.log"; tail -n 40 "$B/logs/$t.log"; return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge "$PAR" ]; then
    wait "${pids[0]}" || status=1; pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
