#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz build and prints, per target, how many
# inputs ran and how many crashes (broken properties included) were found.
#
#   scripts/fuzz.sh [--build DIR] [--seconds N | --runs N] [--jobs N] [TARGET...]
#
# --seconds N  fuzz each target for N seconds (default 600); after a crash the
#              target starts again for the time left, so every crash is counted
# --runs N     run each target's seeds, then N generated inputs, with a fixed
#              seed and a fresh working corpus (the test command's short run)
# --jobs N     targets run at the same time (default 1)
# TARGET       a name such as text_helpers; all targets when none is named
#
# The build comes first: cmake --preset fuzz && cmake --build --preset fuzz.
# Inputs found that add coverage go to DIR/fuzz-work/TARGET/corpus, crashes
# to DIR/fuzz-work/TARGET/crash-*; the seeds in fuzz/corpus/TARGET are only read.
# Exit status: 0 when no target crashed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build/fuzz"
seconds=600
runs=""
jobs=1
targets=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds="$2"; runs=""; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$here"/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
for t in "${targets[@]}"; do
  if [ ! -x "$build/bin/fuzz_$t" ]; then
    echo "fuzz.sh: $build/bin/fuzz_$t is missing: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
done

# The inputs one libFuzzer run executed, from its final statistics.
units() {
  local n
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1)
  echo "${n:-0}"
}

# One target: its whole time budget, restarted after each crash. Writes
# "runs crashes corpus seconds" to its summary file.
run_target() {
  local t="$1" work="$build/fuzz-work/$1"
  local bin="$build/bin/fuzz_$t" seeds="$here/fuzz/corpus/$t"
  local total_runs=0 crashes=0 start now left log stat
  local -a flags=(-print_final_stats=1 -timeout=60 "-artifact_prefix=$work/")
  [ -f "$here/fuzz/$t.dict" ] && flags+=("-dict=$here/fuzz/$t.dict")
  mkdir -p "$work"
  log="$work/last.log"
  start=$(date +%s)
  if [ -n "$runs" ]; then
    rm -rf "$work/corpus"
    mkdir -p "$work/corpus"
    stat=0
    "$bin" "${flags[@]}" -seed=1 -runs="$runs" "$work/corpus" "$seeds" >"$log" 2>&1 || stat=$?
    total_runs=$(units "$log")
    [ "$stat" -ne 0 ] && crashes=1
  else
    mkdir -p "$work/corpus"
    while :; do
      now=$(date +%s)
      left=$((start + seconds - now))
      [ "$left" -gt 0 ] || break
      stat=0
      "$bin" "${flags[@]}" -max_total_time="$left" "$work/corpus" "$seeds" >"$log" 2>&1 || stat=$?
      total_runs=$((total_runs + $(units "$log")))
      [ "$stat" -eq 0 ] && break
      crashes=$((crashes + 1))
      cp "$log" "$work/crash-log-$crashes.txt"
      # A seed that crashes would only crash again at once.
      [ "$crashes" -lt 20 ] || break
    done
  fi
  now=$(date +%s)
  echo "${total_runs:-0} $crashes $(find "$work/corpus" -type f | wc -l) $((now - start))" >"$work/summary"
  if [ "$crashes" -gt 0 ]; then
    echo "fuzz_$t: crashed; the last report:" >&2
    grep -E 'ERROR|property does not hold|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
}

running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-work/$t/summary"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-18s %12s %8s %8s %8s\n' target runs crashes corpus seconds
for t in "${targets[@]}"; do
  read -r r c n s <"$build/fuzz-work/$t/summary"
  printf '%-18s %12s %8s %8s %8s\n' "$t" "$r" "$c" "$n" "$s"
  [ "$c" -eq 0 ] || failed=1
done
exit "$failed"
