#!/usr/bin/env bash
# Builds the tool and the upgrade benchmark, and runs the benchmark on a
# simulated machine inside the sandbox (nothing of this machine is changed).
# Options go to the benchmark: [--mib N] [--repetitions N] [--memory-mib SMALL,LARGE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
# The sandbox shows the build tree under /run/sandbox/host.
exec bash "$root/scripts/sandbox-run.sh" -- bench/upgrade_bench "/run/sandbox/host$root/build/plain/updater/updater" "$@"
