#!/usr/bin/env bash
# Runs the libFuzzer programs (built by `scripts/build.sh fuzz` into build-fuzz/fuzz/).
#
#   scripts/fuzz.sh                     each program for a fixed number of runs from its seeds
#                                       (what the tests run; nothing is kept)
#   scripts/fuzz.sh --long [SECONDS]    each program for SECONDS (default 600), keeping what it
#                                       learns in build-fuzz/corpus/<name>/ for the next run
#   scripts/fuzz.sh ... NAME...         only these programs
#
# A crash leaves its input in build-fuzz/crashes/<name>/ and fails the script; turn it into a
# regression test, then add the input to fuzz/corpus/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=short seconds=600
runs=${VELM_FUZZ_RUNS:-20000}
if [ "${1:-}" = --long ]; then
  mode=long
  shift
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
fi
bin=build-fuzz/fuzz
[ -d "$bin" ] || { echo "no fuzz programs: run scripts/build.sh fuzz first" >&2; exit 2; }
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$bin"/*_fuzz; do names+=("$(basename "$f")"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${names[@]}"; do
  seeds=fuzz/corpus/$name
  crashes=build-fuzz/crashes/$name
  mkdir -p "$crashes"
  if [ "$mode" = long ]; then
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    limit=(-max_total_time="$seconds")
  else
    corpus=$(mktemp -d)
    limit=(-runs="$runs")
  fi
  echo "== fuzz: $name (${limit[*]})"
  if ! "$bin/$name" "${limit[@]}" -artifact_prefix="$crashes/" -print_final_stats=0 \
       -timeout=10 -rss_limit_mb=2048 "$corpus" "$seeds" >"build-fuzz/$name.log" 2>&1; then
    tail -n 40 "build-fuzz/$name.log"
    failed+=("$name")
  fi
  [ "$mode" = long ] || rm -rf "$corpus"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found a fault in: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
echo "fuzz: ${#names[@]} programs, nothing found"
