#!/usr/bin/env bash
# Sets up what is missing, checks the format, builds the plain and the sanitizer configuration,
# and runs every test in both; then builds the fuzz programs and runs each for a fixed number
# of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
for config in plain sanitize; do
  scripts/build.sh "$config"
  dir=build; [ "$config" = sanitize ] && dir=build-asan
  echo "== tests: $config build"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(nproc)"
done
scripts/build.sh fuzz
echo "== fuzz: each program from its seeds"
scripts/fuzz.sh
