#!/usr/bin/env bash
# Runs the fuzz harnesses of tests/fuzz for longer than the tests do, each in
# the machine sandbox, and keeps what they find out of the tree:
#
#   fuzz.sh [-t SECONDS] [-o DIR] [--into-tree] [HARNESS...]
#
#   -t SECONDS   how long each harness runs (default 300)
#   -o DIR       where new corpus entries and the inputs that failed go, one
#                directory per harness (default build/fuzz-found)
#   --into-tree  also adds to the seed corpus in the tree the entries of DIR
#                that reach code the seeds do not (libFuzzer's merge)
#   HARNESS      names as in tests/fuzz/corpus (default: all of them)
#
# The harnesses are built in build/fuzz: the sanitizer flavour with the
# coverage instrumentation of libFuzzer in every library, so that inputs
# that reach new code in the parsers are kept. Each run starts from the
# seeds and from what earlier runs kept in DIR. Exits 1 when a harness
# failed; its input is in DIR/<harness>/failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
[[ $(id -u) -eq 0 ]] || { echo "run as root: the harnesses run in throwaway machines" >&2; exit 1; }

seconds=300
found="$root/build/fuzz-found"
into_tree=0
harnesses=()
while (($#)); do
  case $1 in
    -t) seconds=${2:?-t needs a number of seconds}; shift 2 ;;
    -o) found=$(realpath -m -- "${2:?-o needs a directory}"); shift 2 ;;
    --into-tree) into_tree=1; shift ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: -t wants whole seconds" >&2; exit 2; }
seeds="$root/tests/fuzz/corpus"
if ((${#harnesses[@]} == 0)); then
  for dir in "$seeds"/*/; do harnesses+=("$(basename "$dir")"); done
fi
for name in "${harnesses[@]}"; do
  [[ -d $seeds/$name ]] || { echo "fuzz.sh: no harness $name" >&2; exit 2; }
done

build="$root/build/fuzz"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DTOVA_WERROR=ON -DTOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null || exit 1
targets=(sandbox)
for name in "${harnesses[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" || exit 1
sandbox="$build/tests/sandbox/sandbox"
view=/run/sandbox/host

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs harness $1 in a fresh machine with the libFuzzer arguments after
# "--"; the directory /$2 inside it starts as a copy of the directories
# before "--", and is left afterwards in $scratch/kept/upper/$2. The machine
# shows $found read-only.
run_in_machine() {
  local name=$1 inside=$2 dir
  shift 2
  local sources=()
  while [[ $1 != -- ]]; do sources+=("$1"); shift; done
  shift
  rm -rf "$scratch/fixture" "$scratch/kept"
  mkdir -p "$scratch/fixture/$inside" "$scratch/fixture/var/tmp/fuzz/failed"
  for dir in "${sources[@]}"; do
    [[ -d $dir ]] && cp -a "$dir/." "$scratch/fixture/$inside/"
  done
  "$sandbox" --expose "$build" --expose "$found" --fixture "$scratch/fixture" --keep "$scratch/kept" -- \
    "$view$build/tests/fuzz/fuzz_$name" "$@"
}

# Copies the plain files of directory $1, if any, into $2.
copy_files() {
  [[ -d $1 ]] || return 0
  mkdir -p "$2"
  find "$1" -maxdepth 1 -type f -exec cp {} "$2/" \;
}

status=0
for name in "${harnesses[@]}"; do
  out="$found/$name"
  mkdir -p "$out/corpus"
  echo "== $name: $seconds s"
  run_in_machine "$name" var/tmp/fuzz/corpus "$seeds/$name" "$out/corpus" -- \
    -max_total_time="$seconds" -timeout=10 -artifact_prefix=/var/tmp/fuzz/failed/ \
    /var/tmp/fuzz/corpus
  result=$?
  # New entries are named by their digest; the seeds are not copied out.
  copy_files "$scratch/kept/upper/var/tmp/fuzz/corpus" "$out/corpus"
  for seed in "$seeds/$name"/*; do rm -f "$out/corpus/$(basename "$seed")"; done
  copy_files "$scratch/kept/upper/var/tmp/fuzz/failed" "$out/failed"
  if ((result != 0)); then
    echo "== $name failed ($result); its input is in $out/failed" >&2
    status=1
    continue
  fi
  if ((into_tree)); then
    # The seeds first: what merges in is only what reaches code they do not.
    run_in_machine "$name" var/tmp/fuzz/merged "$seeds/$name" -- \
      -merge=1 /var/tmp/fuzz/merged "$view$out/corpus" || { status=1; continue; }
    for entry in "$scratch/kept/upper/var/tmp/fuzz/merged"/*; do
      [[ -f $entry && ! -e $seeds/$name/$(basename "$entry") ]] && cp "$entry" "$seeds/$name/"
    done
  fi
done
exit $status
