#!/usr/bin/env bash
# Cross-builds the tree for 32-bit ARM (armhf) and runs its tests under
# qemu-arm, each in the machine sandbox: the host's launcher around the test
# program, the emulator in front of it. A developer's tool, run as root on a
# Debian 12 amd64 machine; not part of the suite.
#
# Debian's cross compiler and qemu-user-static are installed as packages. The
# armhf libraries are unpacked into a sysroot under build/ instead of being
# installed beside the host's: multiarch wants each of them at the very
# version of its amd64 twin, which would upgrade the host's C library, and
# the programs find them by the paths their builds give them. qemu-arm is
# registered with binfmt_misc (flag F: it serves inside the sandbox's root
# too), as the tests' programs start the tool and one another.
#
# The launcher, its stand-ins (the cluster programs' too), the flash
# simulator and the virtual clock for the host's programs come from a host
# build tree (build/armhf-host): they stand for the machine itself, whose
# kernel and driver are its own code.
# What the emulator cannot give the tests' programs, a preloaded library
# (tests/sandbox/emulated_kernel.cpp) gives them: the flash's requests
# (MEMGETINFO, MEMERASE...), which qemu-arm does not forward, are made by a
# native helper on the caller's descriptor; and the flash driver's call 405,
# which qemu-arm would take for clock_adjtime64, answers ENOSYS as the host's
# kernel does in the amd64 suite.
#
# What does not run under qemu, and is skipped by name: seccomp. qemu-arm
# refuses to install a guest's filter, which would judge the emulator's own
# amd64 system calls; so do the tests of the seccomp wrapper (syscall_fail),
# those that make a kernel call fail through it (the flash driver's call,
# syncfs, the reads of the service store's layers), and those that deny
# close_range or other calls with a filter. Nor does a test that makes an
# allocation fail under a data limit: the limit bounds the emulator's own
# memory, which gives out first. Nor does the swap of the reboot binary that
# compares what was copied with the tool's own bytes: the copy is taken from
# /proc/<pid>/exe, which names the emulator there. Nor does the backup of a
# kernel image that a FUSE file in the test's own process serves short of its
# stated size: the test hands libfuse a struct stat of 64-bit time, whose
# size lies where Debian 12's armhf libfuse3, built with 32-bit time, reads
# the block size, so the file's size never reaches the kernel.
# The flash simulator's answers to 32-bit callers (compat ioctls) are tested
# by the amd64 suite itself, through the kernel's 32-bit entry.
#
# The checkout may lie anywhere, under /tmp too: the tests' programs run in
# the sandbox and name the sysroot's loader and libraries by the sandbox's
# view of it, which the launcher shows. Its path must hold no blank or colon:
# the programs' library path and the LD_PRELOAD that gives them the library
# above are split at them, so such a checkout is refused before anything is
# built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
if [[ $root == *[[:space:]:]* ]]; then
  echo "armhf-test: the checkout's path \"$root\" holds a blank or a colon, at which the emulated programs' library path and preloaded library are split; clone the tree to a path without them and run this script from there" >&2
  exit 1
fi
[[ $(id -u) -eq 0 ]] || { echo "run as root: the tests build throwaway machines" >&2; exit 1; }
jobs=${JOBS:-4}
host="$root/build/armhf-host"
cross="$root/build/armhf"
sysroot="$root/build/armhf-sysroot"

# The tests the emulator cannot run, seccomp's (see above), as one ctest
# regular expression. A parameterised test's name goes on with its value.
skipped=(
  '^SyscallFailTest\.'
  '^ProcForkEx\.ClosesDescriptorsWhereTheKernelCannotCloseARange$'
  '^ProcessFunctions\.ReportWhatTheKernelRefused$'
  '^EndSequence\.(FailedSyncIsLoggedAndKeepsTheResult|DriverBufferThatCannotBeReleasedEndsWith23|ReleasedDriverBufferKeepsTheResult)$'
  '^BootRun\.DriverBufferThatCannotBeAllocatedEndsAtTheAnalysisStage$'
  '^Machines/Upgrade\.LeavesTheMachineAsItShould/group_update_boot_disk( |$)'
  '^Hostile/Upgrade\.LeavesTheMachineAsItShould/link_at_the_message_file_boot_disk( |$)'
  '^TOVAServiceCfgConfigInfoSet\.NeverWritesOverALayerItCouldNotRead$'
  '^Faults/UnreadableDefaultFile\.IsSkippedNotMoved/'
  '^HAConfHashSet\.NeverLogsTheSecret$'
  '^RebootSwap\.ReplaceThenRestore$'
  '^BootMediumStep\.ACopyThatEndsEarlyFailsTheBackup$'
)

armhf_packages=(
  libicu-dev libjson-c-dev libxml2-dev libsodium-dev libfuse3-dev libseccomp-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libstdc++-12-dev
)
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
export DEBIAN_FRONTEND=noninteractive

# Installs the cross compiler and the emulator, after checking that apt's plan
# only adds packages: it neither removes nor upgrades one this machine has.
install_tools() {
  local tools=(g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf)
  local missing=() tool plan
  for tool in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -qx 'install ok installed' || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  "${apt[@]}" update
  plan=$("${apt[@]}" -s install --no-install-recommends "${missing[@]}")
  if grep -E '^Remv |^Inst [^ ]+ \[' <<<"$plan"; then
    echo "armhf-test: installing ${missing[*]} would remove or upgrade the packages above; stopping" >&2
    return 1
  fi
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
}

# Unpacks the armhf libraries and everything they need into the sysroot. apt
# plans for an empty armhf machine and only downloads; dpkg is not involved.
make_sysroot() {
  local stamp="$sysroot/.packages" want
  want="${armhf_packages[*]}"
  [[ -f $stamp && $(<"$stamp") == "$want" ]] && return 0
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  "${apt[@]}" update
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/archives/partial"
  : >"$work/status"
  "${apt[@]}" -y --download-only --no-install-recommends -o APT::Sandbox::User=root \
    -o Dir::State::status="$work/status" -o Dir::Cache::archives="$work/archives" \
    -o APT::Architecture=armhf -o APT::Architectures::=armhf \
    install "${armhf_packages[@]}"
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  local deb link
  for deb in "$work"/archives/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
  done
  # The packages' absolute links would point into the host's own tree.
  while IFS= read -r -d '' link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
  done < <(find "$sysroot" -type l -lname '/*' -print0)
  echo "$want" >"$stamp"
  rm -rf "$work"
}

# Lets the kernel start armhf programs through qemu-arm. The F flag opens the
# emulator now, so it serves in any mount namespace.
register_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc
  [[ -e $dir/register ]] || mount -t binfmt_misc binfmt_misc "$dir"
  [[ -e $dir/qemu-arm ]] || cat /usr/lib/binfmt.d/qemu-arm.conf >"$dir/register"
  grep -q '^flags: .*F' "$dir/qemu-arm" || {
    echo "armhf-test: qemu-arm is registered without the F flag; unregister it (echo -1 >$dir/qemu-arm)" >&2
    return 1
  }
}

bash "$root/scripts/install-deps.sh"
install_tools
make_sysroot
register_binfmt

echo "== host tools"
cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVA_WERROR=ON >/dev/null
cmake --build "$host" -j "$jobs" --target sandbox ha_cluster_standin flashsim biossim sandbox_vclock sandbox_killcall sandbox_ioctl sandbox_emulated_kernel

echo "== armhf build"
cmake -S "$root" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVA_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/scripts/armhf-toolchain.cmake" -DTOVA_ARMHF_SYSROOT="$sysroot" \
  -DTOVA_ARMHF_RUNTIME_SYSROOT="/run/sandbox/host$sysroot" \
  -DTOVA_SANDBOX_HOST_TREE="$host" \
  -DTOVA_SANDBOX_HOST_LIBRARY_ARCHITECTURE="$(gcc -print-multiarch)" >/dev/null
cmake --build "$cross" -j "$jobs"

echo "== armhf tests (seccomp's and the data limit's skipped)"
cd "$cross"
pattern=$(IFS='|'; echo "${skipped[*]}")
ctest -j "$jobs" --output-on-failure --timeout 1200 -E "$pattern" "$@"
