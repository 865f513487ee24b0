#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a plain
# build, and one with AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the tests build throwaway machines" >&2; exit 1; }
bash "$root/scripts/install-deps.sh" || exit 1

status=0
for flavour in plain sanitize; do
  dir="$root/build/$flavour"
  options=()
  # The sanitizers want little optimisation, and it compiles faster.
  [[ $flavour == sanitize ]] && options=(-DTOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  echo "== $flavour build"
  if ! bash "$root/scripts/build.sh" "$dir" "${options[@]}"; then
    status=1
    continue
  fi
  echo "== $flavour tests"
  (cd "$dir" && ctest -j "$(nproc)" --output-on-failure --timeout 300) || status=1
done
exit $status
