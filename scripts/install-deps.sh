#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration
# need. Quiet when everything is already there.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libxml2-dev libicu-dev libsodium-dev libre2-dev
  e2fsprogs xz-utils util-linux coreutils bsdutils procps
  libfuse3-dev fuse3 libseccomp-dev rsync jq
  pacemaker-cli-utils
)

# One question to dpkg for all of them. A package counts when this machine's
# own architecture has it (or it has none): with foreign architectures
# enabled, dpkg also lists other architectures' copies, installed or not.
native=$(dpkg --print-architecture)
declare -A installed=()
while read -r name arch status; do
  [[ $status == "install ok installed" && ($arch == "$native" || $arch == all) ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${Status}\n' "${packages[@]}" 2>/dev/null)

missing=()
for package in "${packages[@]}"; do
  [[ -n ${installed[$package]:-} ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt at work (a fresh machine's daily update, a second script)
# holds dpkg's lock for a while: waited for, not failed on.
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
