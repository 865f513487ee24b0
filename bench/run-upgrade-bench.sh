#!/usr/bin/env bash
# Builds the tool and the upgrade benchmark, and runs the benchmark on a
# simulated machine inside the sandbox (nothing of this machine is changed).
# Options go to the benchmark: [--mib N] [--repetitions N] [--memory-mib SMALL,LARGE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the benchmark builds a throwaway machine" >&2; exit 1; }
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/plain" >/dev/null
build="$root/build/plain"
# The sandbox shows the build tree under /run/sandbox/host.
exec "$build/tests/sandbox/sandbox" --expose "$build" -- \
  "$build/bench/upgrade_bench" "/run/sandbox/host$build/updater/updater" "$@"
