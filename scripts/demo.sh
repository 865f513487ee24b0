#!/usr/bin/env bash
# Builds the tool and runs it on a simulated machine inside the sandbox
# (nothing of this machine is changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
exec bash "$root/scripts/sandbox-run.sh" --expose "$root/demo" --fixture "$root/demo/machine" -- demo/demo_machine
