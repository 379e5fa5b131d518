#!/usr/bin/env bash
# Checks that every C++ file of the repository reads as .clang-format says; lists the ones
# that do not. `scripts/check-format.sh --fix` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
  echo "== format: these files differ from .clang-format (scripts/check-format.sh --fix):"
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f"
  done
  exit 1
fi
echo "== format: every C++ file follows .clang-format"
