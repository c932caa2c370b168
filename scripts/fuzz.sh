#!/usr/bin/env bash
# Builds the libFuzzer targets with clang over an instrumented library (build-fuzz/), then runs
# every target at once for FUZZ_SECONDS seconds each (default 60) from its seeds and from the
# corpus that earlier runs left in build-fuzz/corpus/. A crash, leak, hang or failed check fails
# the script; its log and its reproducer, as hex, are printed.
#   FUZZ_SECONDS=600 FUZZ_TARGETS="reply image" scripts/fuzz.sh
#   FUZZ_JOBS=4: parallel processes per target (libFuzzer -jobs/-workers), default 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"codec reply image dump listing elf entry entry-log"}
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DMQ4410_LIBFUZZER=ON -DMQ4410_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

root=$PWD
out=$root/$build/fuzz-run
rm -rf "$out"
mkdir -p "$out/tmp"
declare -A pids
for t in $targets; do
  bin=$root/$build/fuzz/mq4410-$t-fuzz
  [ -x "$bin" ] || { echo "no fuzz target $t" >&2; exit 2; }
  corpus=$root/$build/corpus/$t
  mkdir -p "$corpus" "$out/$t"
  inputs=()
  for d in "$root/$build/fuzz/seeds/$t" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  # Each target in its own folder: libFuzzer writes its per-job logs into the working directory.
  (cd "$out/$t" && TMPDIR=$out/tmp exec "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$out/$t/finding-" "${parallel[@]}" \
      "$corpus" "${inputs[@]}" >"$out/$t/fuzz.log" 2>&1) &
  pids[$t]=$!
done

failed=0
total=0
for t in $targets; do
  rc=0
  wait "${pids[$t]}" || rc=$?
  runs=$(cat "$out/$t"/fuzz*.log | sed -n 's/^stat::number_of_executed_units: //p' | awk '{s+=$1} END {print s+0}')
  total=$((total + runs))
  # A slow unit is reported in the log but is no finding: the machine may be busy.
  findings=$(find "$out/$t" -maxdepth 1 -name 'finding-*' ! -name 'finding-slow-unit-*' -type f | sort)
  if [ "$rc" -ne 0 ] || [ -n "$findings" ]; then
    failed=1
    echo "FUZZ FAILED: $t (exit $rc, $runs executions)"
    tail -n 60 "$out/$t"/fuzz*.log
    for f in $findings; do
      echo "reproducer $(basename "$f") ($(stat -c %s "$f") bytes), as hex:"
      od -An -v -tx1 "$f" | tr -d ' \n' | fold -w 128
      echo
    done
  else
    echo "fuzz $t: $runs executions, no finding"
  fi
done
echo "fuzz: $total executions in all"
exit "$failed"
