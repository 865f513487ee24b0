// The machine's root file system: how the launcher assembles it from the
// host's "/", a set-up layer and the command's own layer, and makes it "/".
//
// Layers, bottom up: the host's "/", the set-up layer (per-program symlinks for
// a merged /bin and /sbin, the stand-in programs, the fixtures) and the
// command's layer, which --keep saves and the machine sees read-only at
// /run/sandbox/changes. Private tmpfs mounts cover /dev, /sys, /tmp, /run,
// /var/log and /proc/sys/kernel; /proc is the new PID namespace's.
#pragma once

#include <string>
#include <vector>

#include "tests/sandbox/sandbox_util.h"

namespace sandbox {

// The proof that a process sees this sandbox's /dev: a random token per run.
inline constexpr const char *kMarker = "/dev/.tova-sandbox";

// The tmpfs holding the layers, mounted over this mount namespace's own /tmp.
// Host paths the set-up reads are opened before that mount shadows them.
inline constexpr const char *kStage = "/tmp";

// A host directory or file shown read-only at the same path inside.
struct Exposed {
    std::string path;
    UniqueFd fd;  // O_PATH
};

// Everything the set-up reads from the host, opened while its path is still
// visible.
struct HostInputs {
    std::vector<UniqueFd> fixtures;
    std::vector<Exposed> exposed;
    UniqueFd keep;
    UniqueFd standin, cksum, sfdisk;
    std::string exec_path;  // empty: search PATH inside the machine
    Exposed program;        // exposed only if the root lacks exec_path
};

UniqueFd OpenHost(const std::string &path, int flags, const char *what);

// Throws unless exposing the host directory path leaves the machine's own
// mounts (/tmp, /dev...) in sight.
void RefuseToHideMachineMounts(const std::string &path);

// Builds the machine's root with the fixtures copied in, the marker in /dev
// holding token, and the exposed host paths shown.
void AssembleRoot(const HostInputs &in, const std::string &token);

// Makes the assembled root this process's "/" and drops every host mount.
void EnterRoot();

}  // namespace sandbox
