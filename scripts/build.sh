#!/usr/bin/env bash
# Builds one configuration: `plain` into build/, `sanitize` (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-asan/, `fuzz` (the libFuzzer programs, with clang) into
# build-fuzz/, `tsan` (ThreadSanitizer) into build-tsan/. Further arguments name the targets to
# build (default: all; for `fuzz`, the fuzz programs).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-plain}
shift || true
targets=("$@")
case "$config" in
  plain) dir=build; flags=() ;;
  sanitize) dir=build-asan; flags=(-DVELM_SANITIZE=ON -DVELM_BENCH=OFF) ;;
  fuzz)
    dir=build-fuzz
    flags=(-DVELM_FUZZ=ON -DVELM_TESTS=OFF -DVELM_BENCH=OFF
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    [ ${#targets[@]} -gt 0 ] || targets=(velm_fuzz_all) ;;
  tsan) dir=build-tsan; flags=(-DVELM_TSAN=ON -DVELM_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [plain|sanitize|fuzz|tsan] [targets...]" >&2; exit 2 ;;
esac
# VELM_WERROR=1 (set by CI) turns every warning into an error; clang's extra warnings in the
# fuzz configuration stay warnings, and so do GCC's flow warnings under ThreadSanitizer's
# instrumentation (array bounds, maybe uninitialized), which it raises on code that the plain
# and sanitize builds compile clean with -Werror.
if [ "${VELM_WERROR:-0}" = 1 ] && [ "$config" != fuzz ] && [ "$config" != tsan ]; then
  flags+=(-DVELM_WERROR=ON)
else
  flags+=(-DVELM_WERROR=OFF)
fi
# ccache, when there is one, keeps rebuilds of the four configurations cheap.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$(nproc)"
fi
