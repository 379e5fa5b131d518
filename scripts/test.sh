#!/usr/bin/env bash
# Sets up what is missing, checks the format, builds the plain and the sanitizer configuration,
# and runs every test in both; builds the programs with threads under ThreadSanitizer and runs
# them; then builds the fuzz programs and runs each for a fixed number of inputs.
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
# The programs whose threads meet the driver's, the network library's and the emulator's locks
# (label `threads`, listed in tests/CMakeLists.txt), under ThreadSanitizer: every report fails
# its test. No suppressions: the uninstrumented driver manager reported nothing.
scripts/build.sh tsan velm_thread_tests
echo "== tests: tsan build, the programs with threads"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L threads --output-on-failure --timeout 300 -j "$(nproc)"
scripts/build.sh fuzz
echo "== fuzz: each program from its seeds"
scripts/fuzz.sh
