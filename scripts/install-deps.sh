#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration
# need. Quiet when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libxml2-dev libicu-dev libsodium-dev
  e2fsprogs xz-utils util-linux coreutils bsdutils procps
  libfuse3-dev fuse3 libseccomp-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
