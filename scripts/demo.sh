#!/usr/bin/env bash
# Installs what is missing, builds the tool, and runs it on a simulated
# machine inside the sandbox (nothing of this machine is changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the demonstration builds a throwaway machine" >&2; exit 1; }
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/plain" >/dev/null
build="$root/build/plain"
exec "$build/tests/sandbox/sandbox" --expose "$build" --expose "$root/demo" --fixture "$root/demo/machine" -- \
  "$build/demo/demo_machine"
