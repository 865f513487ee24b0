#!/usr/bin/env bash
# Installs what is missing, then builds and tests two flavours: a plain build
# (g++) that runs every test, and one (clang) with AddressSanitizer and
# UndefinedBehaviorSanitizer that runs every test but the rows of whole-run
# tables that tests/sanitizer-rows.txt leaves to the plain build.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the tests build throwaway machines" >&2; exit 1; }
bash "$root/scripts/install-deps.sh" || exit 1

# The numbers of the tests of the build in $1 that the sanitizer build runs,
# comma-separated; fails when tests/sanitizer-rows.txt names a row that is no
# test.
sanitizer_tests() {
  local table rows row line number name chosen tables=() numbers=()
  local -A keep=() found=()
  while read -r table rows; do
    [[ -z $table || $table == \#* ]] && continue
    tables+=("$table")
    for row in $rows; do keep[$table$row]=1; done
  done <"$root/tests/sanitizer-rows.txt"
  while read -r line; do
    [[ $line =~ ^Test\ +#([0-9]+):\ ([^ ]+) ]] || continue
    number=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]} chosen=1
    for table in "${tables[@]}"; do
      [[ $name == "$table"* ]] || continue
      chosen=${keep[$name]:-0}
      found[$name]=1
      break
    done
    ((chosen)) && numbers+=("$number")
  done < <(cd "$1" && ctest -N)
  for name in "${!keep[@]}"; do
    [[ -n ${found[$name]:-} ]] || { echo "tests/sanitizer-rows.txt: no test $name" >&2; return 1; }
  done
  local IFS=,
  echo "${numbers[*]}"
}

status=0
for flavour in plain sanitize; do
  dir="$root/build/$flavour"
  options=()
  # The sanitizers want little optimisation, and it compiles faster. clang
  # builds this flavour, g++ the plain one: two compilers see every change.
  [[ $flavour == sanitize ]] &&
    options+=(-DTOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  echo "== $flavour build"
  if ! bash "$root/scripts/build.sh" "$dir" "${options[@]}"; then
    status=1
    continue
  fi
  selection=()
  if [[ $flavour == sanitize ]]; then
    if ! tests=$(sanitizer_tests "$dir"); then
      status=1
      continue
    fi
    selection=(-I "0,0,0,$tests")
  fi
  echo "== $flavour tests"
  (cd "$dir" && ctest -j "$(nproc)" --output-on-failure --timeout 300 "${selection[@]}") || status=1
done
exit $status
