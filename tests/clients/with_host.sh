#!/usr/bin/env bash
# Runs a client command against a fresh host emulator through the real driver manager:
# starts velmhost on a free port, writes a private ODBC configuration for it (the data
# source VelmDemo, the driver registered from the build), runs the command with the
# environment pointed there, and stops the host.
#
#   tests/clients/with_host.sh BUILD_DIR [velmhost options --] COMMAND ...
#
# @WORK@ in a velmhost option stands for the run's private folder, e.g.
# `--database DEMO=@WORK@/demo.db` for a database file that all sessions of the run share
# (without one, each session gets a private in-memory database).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
host_args=()
if [[ " $* " == *" -- "* ]]; then
  while [ "$1" != "--" ]; do host_args+=("$1"); shift; done
  shift
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
cleanup() {
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for i in "${!host_args[@]}"; do host_args[$i]=${host_args[$i]//@WORK@/$work}; done

# The host must not inherit a sanitizer runtime preloaded for the client.
env -u LD_PRELOAD "$build/bin/velmhost" --port 0 "${host_args[@]}" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
# Its first line comes at once; thirty seconds only tell a host that never starts from a slow
# start on a busy machine.
for _ in $(seq 600); do
  grep -q '^velmhost port=' "$work/host.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^velmhost port=\([0-9]*\).*/\1/p' "$work/host.out")
[ -n "$port" ] || { echo "velmhost did not start:"; cat "$work/host.err"; exit 1; }

eval "$("$here/scripts/odbc-config.sh" "$work/odbc" "$build/lib" "$port")"
export VELM_TRACE_LOG="$work/odbc/velmsql.log"
# For a command that steers the host or reads what it wrote.
export VELM_HOST_PID=$host_pid VELM_HOST_OUT="$work/host.out" VELM_HOST_ERR="$work/host.err"
export VELM_HOST_CONTROL=$(sed -n 's/^velmhost port=.* control=\([0-9]*\).*/\1/p' "$work/host.out")
"$@"
