#!/usr/bin/env bash
# Installs what is missing, builds the tree in build/plain and runs one of its
# programs on a simulated machine inside the sandbox (nothing of this machine
# is changed):
#   sandbox-run.sh [sandbox options...] -- PROGRAM [arguments...]
# PROGRAM is a path in build/plain; the sandbox shows that tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the sandbox builds throwaway machines" >&2; exit 1; }
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/plain" >/dev/null
build="$root/build/plain"
options=()
while [[ $# -gt 0 && $1 != -- ]]; do
  options+=("$1")
  shift
done
[[ $# -ge 2 ]] || { echo "usage: sandbox-run.sh [sandbox options...] -- PROGRAM [arguments...]" >&2; exit 2; }
shift
program=$1
shift
exec "$build/tests/sandbox/sandbox" --expose "$build" "${options[@]}" -- "$build/$program" "$@"
