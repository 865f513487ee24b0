#!/usr/bin/env bash
# Configures and builds one flavour of the tree: build.sh DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
dir=$(realpath -m -- "$1")
shift
# CMake spells the paths under a working directory reached through a symbolic
# link as $PWD does; from the physical checkout it spells them as the other
# scripts do, which show the build tree to the sandbox by that name.
cd "$root"
# With ccache a repeated build compiles only what changed. CCACHE_BASEDIR
# stays unset: it would rewrite the -fmacro-prefix-map path by which the log
# lines' file names are made relative to the checkout.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVA_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
