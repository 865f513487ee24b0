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

// Where the machine shows host paths: a host directory or file P appears
// read-only as kHostView + P. Not at P itself: a tree under the host's /tmp
// would then stand in the machine's own /tmp, among the files the command
// makes there.
inline constexpr const char *kHostView = SANDBOX_HOST_VIEW;

// A host directory or file shown read-only inside.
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
    std::string exec_path;  // host path; empty: search PATH inside the machine
    Exposed program;        // shown only if it is neither exposed nor in the root
};

UniqueFd OpenHost(const std::string &path, int flags, const char *what);

// Builds the machine's root with the fixtures copied in, the marker in /dev
// holding token, and the exposed host paths shown. Answers the path the
// machine runs the program by: inside an exposed directory's view, in its own
// view when the root lacks it, else exec_path itself.
std::string AssembleRoot(const HostInputs &in, const std::string &token);

// Makes the assembled root this process's "/" and drops every host mount.
void EnterRoot();

}  // namespace sandbox
