// The core library: what every other part of the system stands on.
#pragma once

#include <cstdint>

// ---- Error record ---------------------------------------------------------
// One per thread. A failing function stores why it failed here and then
// returns its ordinary failure value; success never clears the record.
struct TLIBC_ERR {
    int code;
    const char *file;  // a string literal: kept by reference, never copied
    int line;
};

enum : int {
    TLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    TLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    TLIBC_ERR_LOCK_FAILED = 0x0400,
    TLIBC_ERR_UNLOCK_FAILED = 0x0500,
    TLIBC_ERR_FILE_MISSING = 0x0700,
    TLIBC_ERR_ALREADY_EXISTS = 0x0800,
    TLIBC_ERR_OPEN_FAILED = 0x0900,
    TLIBC_ERR_READ_FAILED = 0x0A00,
    TLIBC_ERR_WRITE_FAILED = 0x0B00,
    TLIBC_ERR_BAD_PARAMETER = 0x0D00,
    TLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    TLIBC_ERR_SECTION_NOT_FOUND = 0x2200,
    TLIBC_ERR_SEEK_FAILED = 0x2600,
    TLIBC_ERR_STAT_FAILED = 0x2700,
    TLIBC_ERR_RENAME_FAILED = 0x2800,
    TLIBC_ERR_EXEC_FAILED = 0x2A00,
    TLIBC_ERR_DISK_ACTION_BAD = 0x2B00,
    TLIBC_ERR_NOT_SUPPORTED = 0x2D00,
    TLIBC_ERR_EMPTY_PATH = 0x3100,
    TLIBC_ERR_OUT_OF_RANGE = 0x3200,
    TLIBC_ERR_CHECKSUM = 0x3800,
    TLIBC_ERR_MKDIR_FAILED = 0x3C00,
    TLIBC_ERR_BAD_FORMAT = 0x4000,
    TLIBC_ERR_DRIVE_COMMAND = 0x6C00,
    TLIBC_ERR_UNICODE = 0x8000,
    TLIBC_ERR_SYSCALL_FAILED = 0x8100,
    TLIBC_ERR_CONVERSION = 0x8300,
    TLIBC_ERR_FORK_FAILED = 0x9700,
    TLIBC_ERR_NOT_DIRECTORY = 0xA100,
    TLIBC_ERR_DISK_LIST_TOO_LONG = 0xBE00,
    TLIBC_ERR_TOO_LONG = 0xBF00,
    TLIBC_ERR_KIND_UNKNOWN = 0xD900,
    TLIBC_ERR_WAIT_FAILED = 0xE300,
    TLIBC_ERR_VOLUME_TABLE = 0xF100,
};

void TLIBCErrSet(int code, const char *file, int line);
int TLIBCErrGet();
const char *TLIBCErrGetFile();
int TLIBCErrGetLine();

// Stores `code` with the caller's own file and line.
#define TLIBC_ERR_SET(code) TLIBCErrSet((code), __FILE__, __LINE__)

// Appends `text` and a line feed to the file at `path`, then syncs it.
int TLIBCErrorLogSet(const char *path, const char *text);

// ---- Strings and Unicode --------------------------------------------------


// ---- SzList -----------------------------------------------------------------


// ---- Key=value files ----------------------------------------------------------


// ---- Files and named locks ------------------------------------------------------


// ---- Process table, pid files and retried I/O ----------------------------------


// ---- Running programs -----------------------------------------------------------
#include <sys/types.h>

#include <cstdio>

// Fork flags: how a child is prepared before it goes on (or runs its program).
enum : int {
    TLIBC_FORK_NULL_STDIO = 0x01,      // standard input, output and error on "/dev/null"
    TLIBC_FORK_CLOSE_LOCKS = 0x02,     // close the thread's named-lock files
    TLIBC_FORK_CLOSE_FDS = 0x04,       // those, and every descriptor from 3
    TLIBC_FORK_CLEAR_ENV = 0x08,       // keep only PATH in the environment
    TLIBC_FORK_CHDIR_ROOT = 0x10,      // working directory "/"
    TLIBC_FORK_SETSID = 0x20,          // a new session
    TLIBC_FORK_DETACH = 0x40,          // double fork: the caller gets no process number
    TLIBC_FORK_RESET_PRIORITY = 0x80,  // nice value 0
    TLIBC_EXEC_AS_OWNER = 0x100,       // TLIBCExecl only: run as the owner of the executable
};

// Flushes the standard streams and forks. Parent: the child's pid, or with
// TLIBC_FORK_DETACH 1 once the detached start succeeded (-1 when it did not);
// the child (the grandchild when detached): 0. -1 when the fork failed.
pid_t TLIBCProcForkEx(int flags);
// A plain fork whose child has its standard streams on "/dev/null".
pid_t TLIBCProcFork();

// Runs the program at path (no PATH search, no shell) with the arguments up to
// the terminating NULL and waits: its exit status, 0 for a detached start, or
// -1 when it was killed by a signal or could not be forked or waited for. A
// program that cannot be started exits with 255.
int TLIBCExecl(const char *path, int flags, const char *arg, ...);
// TLIBCExecl with the flags 0xBB; the first NULL argument ends the list.
int TLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
// Runs argv (argv[0] included) with the standard streams on "/dev/null":
// waiting, the exit status or -1; not waiting (detached), 0. Stores no code.
int TLIBCExecv(const char *path, char *const argv[], int wait);

// A pipe to ('w') or from ('r') the program, started without a shell. Further
// mode letters: 'B' error output into the pipe too, 'E' only the error output
// (the later of the two wins), 'e' the stream stays close-on-exec, 'p' run as
// the owner of the executable. A child that cannot start its program exits 127.
FILE *TLIBCPopenArgv(const char *path, const char *mode, char *const argv[]);
// TLIBCPopenArgv with the vector {path, arg, ..., NULL}.
FILE *TLIBCPopen(const char *path, const char *mode, const char *arg, ...);
// Closes a stream of TLIBCPopen and waits for its program: the raw wait status, or -1.
int TLIBCPclose(FILE *stream);



// ---- Credential switching -------------------------------------------------------
#include <pwd.h>
#include <sys/types.h>

#include <string>

// Switches the process to another user. All answer 1 on success and 0 on
// failure, logged at the authorisation facility; the error record is left as
// it is. effectiveOnly changes only the effective ids, so root stays the saved
// id and a Reset function can come back; otherwise real, effective and saved
// ids all change for good.
int SetCredentials(struct passwd entry, bool effectiveOnly);
int SetCredentialsByName(const char *name, bool effectiveOnly);
int SetCredentialsByName(const std::string &name, bool effectiveOnly);
// Switches to the owner of the file; a file of group 1 makes an effective-only switch.
int SetCredentialsByExecutable(const char *path, bool followLinks);
int SetCredentialsByExecutable(const std::string &path, bool followLinks);
// The same after regaining root, which only an effective-only switch allows.
int ResetCredentials(struct passwd entry, bool effectiveOnly);
int ResetCredentialsByName(const char *name, bool effectiveOnly);
int ResetCredentialsByName(const std::string &name, bool effectiveOnly);
int ResetCredentialsByExecutable(const char *path, bool followLinks);
int ResetCredentialsByExecutable(const std::string &path, bool followLinks);
// Steps of the switches: the user's supplementary groups (logged on failure),
// and the effective group then user id (not logged).
int CredInitGroups(const char *user, gid_t group);
int CredSetEffectiveIds(uid_t user, gid_t group);



// ---- Configuration flags and build banner ---------------------------------------
// Prints the build banner line (with the year of the build) on standard output.
void TLIBCBannerPrint();


// ---- SzHash ---------------------------------------------------------------------


// ---- Sections and key sets ------------------------------------------------------


