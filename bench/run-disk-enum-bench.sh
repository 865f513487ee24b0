#!/usr/bin/env bash
# Builds the tree and runs the disk-enumeration benchmark on simulated
# machines inside the sandbox (nothing of this machine is changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the benchmark builds throwaway machines" >&2; exit 1; }
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/plain" >/dev/null
build="$root/build/plain"
exec "$build/tests/sandbox/sandbox" --expose "$build" -- "$build/bench/disk_enum_bench"
