#!/usr/bin/env bash
# Builds the tree and runs the disk-enumeration benchmark on simulated
# machines inside the sandbox (nothing of this machine is changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
exec bash "$root/scripts/sandbox-run.sh" -- bench/disk_enum_bench
