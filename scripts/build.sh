#!/usr/bin/env bash
# Builds one configuration: `plain` into build/, `sanitize` (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-plain}
case "$config" in
  plain) dir=build; flags=() ;;
  sanitize) dir=build-asan; flags=(-DVELM_SANITIZE=ON -DVELM_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [plain|sanitize]" >&2; exit 2 ;;
esac
# VELM_WERROR=1 (set by CI) turns every warning into an error.
[ "${VELM_WERROR:-0}" = 1 ] && flags+=(-DVELM_WERROR=ON) || flags+=(-DVELM_WERROR=OFF)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
