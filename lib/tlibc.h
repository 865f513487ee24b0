// The core library: what every other part of the system stands on.
#pragma once

#include <sys/types.h>
#include <pwd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <unicode/umachine.h>  // UChar: one UTF-16 unit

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

struct SzList;
struct UCollator;  // ICU's collator, opened once and kept for the process

// Trims blanks (space, tab, line feed, carriage return) at both ends, then one
// pair of enclosing double quotes; into dst, or in place when dst is NULL or
// src. The trimmed length, or -1.
[[nodiscard]] int TLIBCStrTrimSpace(char *src, char *dst);
// Trims the characters of `set` (default " \t\n\r") at both ends; no quote rule.
[[nodiscard]] int TLIBCStrTrim(char *src, char *dst, const char *set);
// The next non-empty field at *cursor (cut in place as strsep does), or NULL.
char *TLIBIStrSepNonEmpty(char **cursor, const char *delimiters);
// Push every non-empty field (Tok) or every field (Sep) of text onto *list;
// the number pushed, or -1.
[[nodiscard]] int TLIBCStrTok(const char *text, const char *delimiters, SzList **list);
[[nodiscard]] int TLIBCStrSep(const char *text, const char *delimiters, SzList **list);
// Pushes the trimmed key and the trimmed value of a key=value line; 0 or -1.
[[nodiscard]] int TLIBCStrSepPair(const char *line, SzList **list);
// Replaces the first occurrence of old by replacement, into out or in place;
// size is the capacity of the buffer written. 1 replaced, 0 absent, -1 error.
[[nodiscard]] int TLIBCStrReplace(char *text, const char *old, const char *replacement, char *out, int size);
// Lower-cases A to Z into dst (or src when dst is NULL); the result or NULL.
char *TLIBCStrCaseLower(const char *src, int ignored, char *dst, int size);

// The process-wide root collator, opened on first use; NULL on failure.
[[nodiscard]] UCollator *TLIBCUnicodeOpenCollator();
// Upper-cases src in the root locale into the heap buffer *dst of `capacity`
// units, growing it when needed; the upper-case length, or -1.
[[nodiscard]] int TLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **dst, int capacity);
// The byte length of the upper-case UTF-8 form of src (dst receives it only
// when it fits in size, else the empty string; size 0 measures), or -1.
[[nodiscard]] int TLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int size);
// -1, 0 or 1 as a sorts before, equal to or after b without regard to case;
// -2 on error.
int TLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b);

// ---- SzList -----------------------------------------------------------------
// A list of strings in one heap block: this header, then `count` 32-bit item
// offsets growing upward, and the strings stored downward from the block's
// end. Offsets rather than pointers keep the block's accounting the same on
// every host. An item at `marker` (the block's last byte, always NUL) is a gap
// and reads as the empty string.
struct SzList {
    int32_t size;       // bytes of the whole block, header included
    int32_t count;      // items
    int32_t free;       // bytes between the item table and the strings
    int32_t sort;       // 0, TLIBC_SORT_STRCMP or TLIBC_SORT_CASE_UTF8; others unsorted
    uint32_t strStart;  // offset of the lowest string byte; size when none
    uint32_t marker;    // offset of the block's last byte
};

enum : int {
    TLIBC_SORT_STRCMP = 0x1,
    TLIBC_SORT_CASE_UTF8 = 0x10,
    TLIBC_SZLIST_OR_NEW = 0x1000,
};

[[nodiscard]] SzList *TLIBCSzListAlloc(int size);   // at least 512 bytes
void TLIBCSzListFree(SzList *list);
void TLIBCSzListReset(SzList *list);  // empty again, block and sort mode kept
[[nodiscard]] SzList *TLIBCSzListExpand(SzList *list);  // twice as large; the old block is freed
// Functions that may grow the list store the new block in *list. Insert
// returns the index where str went (sorted lists choose it), or -1.
[[nodiscard]] int TLIBCSzListInsert(SzList **list, int index, const char *str);
[[nodiscard]] int TLIBCSzListPush(SzList **list, const char *str);
[[nodiscard]] int TLIBCSzListUnshift(SzList **list, const char *str);
const char *TLIBCSzListGet(SzList *list, int index);
// Removed strings stay in the block until it is rebuilt or reset.
[[nodiscard]] char *TLIBCSzListRemove(SzList *list, int index);
[[nodiscard]] char *TLIBCSzListShift(SzList *list);
[[nodiscard]] char *TLIBCSzListPop(SzList *list);
[[nodiscard]] int TLIBCSzListFind(SzList *list, const char *str);      // byte-equal item, or -1
[[nodiscard]] int TLIBCSzListCaseFind(SzList *list, const char *str);  // equal without case, or -1
void TLIBCSzListSort(SzList *list, int mode);
// The items joined by separator into buf; the joined length, or -1.
[[nodiscard]] int TLIBCSzListDump2Str(SzList *list, const char *separator, char *buf, int size);
// Union without duplicates: into *a (which may move), or into a new list with
// TLIBC_SZLIST_OR_NEW. The resulting list, or NULL.
[[nodiscard]] SzList *TLIBCSzListOr(SzList **a, SzList *b, int option);

// ---- Key=value files ----------------------------------------------------------
// Lines "key=value"; '#' or ';' in the first column makes a comment; keys and
// values are trimmed of blanks, CR, LF and one enclosing pair of double quotes.

// Flag of TLIBCFileGetKeyValue: read on; the last matching line with a value wins.
enum : int { TLIBC_KV_LAST_MATCH = 0x1 };

// 1 when `line` is a key line whose trimmed key is `key`, else 0. Overwrites
// the '=' up to the one that ends the key with NUL bytes.
[[nodiscard]] int TLIBCFileLineKeyMatch(char *line, const char *key);
// The value's length plus one (copied into buf when it fits in size), 0 when
// the key is absent or has no value, -1 on error. buf NULL, size 0 measures.
[[nodiscard]] int TLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
// The same over a file open for reading at fd, from where it stands; -1
// (open failed) for a negative fd, so that a failed open passes straight on.
[[nodiscard]] int TLIBIFileGetKeyValueFd(int fd, const char *key, char *buf, int size, int flags);
// Replaces the key's first line (later ones are dropped) or appends one,
// through a temporary file beside the target; a missing file is created.
// format (NULL: "%s=%s\n") holds two "%s": key, then value. 1 or -1.
[[nodiscard]] int TLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
// 1 when the key's value equals expected ignoring ASCII case, 0 when it
// differs or cannot be read, absentResult when the key is absent.
[[nodiscard]] int TLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int absentResult);

// ---- Files and named locks ------------------------------------------------------

// 1 when the path (links followed) is a regular file, else 0; stores no code.
[[nodiscard]] int TLIBCFileIsRegular(const char *path);
// 1 when the absolute path (not "/" itself) names a directory, else 0.
[[nodiscard]] int TLIBCFileCheckDir(const char *path);
// 0 when the path is, or has just been made, a regular file; -1 otherwise.
[[nodiscard]] int TLIBCFileTouch(const char *path);

// Flags of the directory lister and the line matcher.
enum : int {
    TLIBC_MATCH_PREFIX = 0x02,
    TLIBC_MATCH_SUFFIX = 0x04,
    TLIBC_ENUM_DIRS = 0x40,
    TLIBC_ENUM_FILES = 0x80,
    TLIBC_MATCH_NOCASE = 0x400,
};

// Pushes the names of the directories and/or regular files in `dir`
// (optionally only those matching `pattern` under `flags`); the list's item
// count afterwards, or -1.
[[nodiscard]] int TLIBCFileEnumDir(const char *dir, const char *pattern, SzList **list, int flags);
// 1 when `text` matches `pattern` under `flags`, else 0; comment lines
// ('#' or ';' first) never match.
[[nodiscard]] int TLIBCFileLineMatch(const char *text, const char *pattern, int flags);
// Pushes the file's lines (pieces of at most 1023 bytes); 0 or -1.
[[nodiscard]] int TLIBCFileReadLines(const char *path, SzList **list);

// One row of the calling thread's named-lock table.
struct TLIBC_LOCK_ENTRY {
    FILE *file;         // this thread's stream on the lock file, NULL when not held
    const char *path;   // the lock file
    uint32_t bit;       // the lock's bit in a request; 0 ends the table
    int32_t count;      // holds taken by this thread and not yet released
    int32_t operation;  // the flock operation it was taken with
};

// A lock request is the bits of the wanted locks plus, in its low four bits,
// the flock operation (1 shared, 2 exclusive, each plus 4 for non-blocking).
enum : uint32_t {
    TLIBC_LOCK_PW = 0x10,
    TLIBC_LOCK_GR = 0x20,
    TLIBC_LOCK_SMB = 0x40,
    TLIBC_LOCK_RC = 0x80,
    TLIBC_LOCK_HOST = 0x100,
    TLIBC_LOCK_EXPORTS = 0x200,
    TLIBC_LOCK_NW = 0x400,
    TLIBC_LOCK_TOVAINFO = 0x800,
    TLIBC_LOCK_APPLE = 0x1000,
    TLIBC_LOCK_SNMP = 0x2000,
    TLIBC_LOCK_WIN = 0x4000,
    TLIBC_LOCK_TAPEBKP = 0x8000,
    TLIBC_LOCK_CONNECT = 0x10000,
    TLIBC_LOCK_USBIDMAP = 0x20000,
    TLIBC_LOCK_DUSERUID = 0x40000,
    TLIBC_LOCK_DUSERGID = 0x80000,
    TLIBC_LOCK_FSTAB = 0x100000,
    TLIBC_LOCK_HOTSWAP = 0x200000,
    TLIBC_LOCK_SPACE = 0x400000,
    TLIBC_LOCK_TTYS1 = 0x800000,
    TLIBC_LOCK_SRVMGR = 0x1000000,
    TLIBC_LOCK_TOVAMOUNT = 0x2000000,
    TLIBC_LOCK_LUNBKPTASK = 0x4000000,
    TLIBC_LOCK_LUNBKP_ENV = 0x8000000,
    TLIBC_LOCK_PKG = 0x10000000,
    TLIBC_LOCK_FTP_CURRLOG = 0x20000000,
    TLIBC_LOCK_SSHD_REFERNCE = 0x40000000,
    TLIBC_LOCK_SFTP_CURRLOG = 0x80000000,
};

// The calling thread's table: 28 rows and a final row with bit 0.
[[nodiscard]] TLIBC_LOCK_ENTRY *TLIBCFileLockTableGet();
// Creates the lock files that are missing (mode 0444); 0 or -1.
[[nodiscard]] int TLIBCFileLockCheckDir();
// Takes every lock of the request, retrying every 50 ms; a time-out of 0
// means one attempt, -1 no limit. 0, or -1 holding nothing new.
[[nodiscard]] int TLIBCFileLock(int request, int timeoutSeconds);
// Releases one hold of each named lock in `bits`; 0 or -1.
[[nodiscard]] int TLIBCFileUnlock(int bits);
// Closes every lock file this thread holds open and forgets the holds; 0 or -1.
[[nodiscard]] int TLIBCFileLockTableClose();

// Locks the file at `path` (created 0644 when missing), retrying every 50 ms
// up to the time-out; 1 when obtained, else 0. The descriptor comes back
// through `fd` either way (-1 when the file could not be opened).
[[nodiscard]] int TLIBCFileLockTimeByFile(const char *path, int exclusive, int timeoutSeconds, int *fd);
// Releases the lock and closes the descriptor; 1, else 0.
[[nodiscard]] int TLIBCFileUnlockByFile(int fd);

// ---- Process table, pid files and retried I/O ----------------------------------

// Processes whose command line (or else status line) holds `name`: without
// `pids`, 1 when there is one, else 0; with `pids`, up to `max` numbers
// stored and their count returned; -1 on failure.
[[nodiscard]] int TLIBCProcPs(const char *name, pid_t *pids, int max);
// 1 when some process matches `name`, else 0.
[[nodiscard]] int TLIBCProcIsProcAlive(const char *name);
// 1 when the process exists (permission to signal it aside), else 0; a pid
// of 0 or below is never alive. Stores no code.
[[nodiscard]] int TLIBCProcIsAlive(pid_t pid);
// The first unsigned number in the file, 0 when it holds none, -1 when it
// cannot be opened or no regular file stands at the name (a link there is
// not followed, a FIFO never waited on). Stores no code.
[[nodiscard]] int TLIBCFileReadUInt(const char *path);
// Sends `signal` to the process named in the pid file; 0 or -1.
[[nodiscard]] int TLIBCProcSignalByPidFile(const char *path, int signal);
// 1 when the process named in the pid file exists, else 0.
[[nodiscard]] int TLIBCProcIsAliveByPidFile(const char *path);
// fgets, read and write, tried again (three attempts in all) when a signal
// interrupted them; errno is left as it was before the call.
[[nodiscard]] char *TLIBCProcFgets(char *buf, int size, FILE *stream);
[[nodiscard]] ssize_t TLIBCProcRead(int fd, void *buf, size_t length);
[[nodiscard]] ssize_t TLIBCProcWrite(int fd, const void *buf, size_t length);

// ---- Running programs -----------------------------------------------------------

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
// TLIBCExec's flags (0xBB): reset priority, new session, working directory
// "/", PATH only, lock files closed, standard streams on "/dev/null".
inline constexpr int TLIBC_EXEC_DEFAULT_FLAGS = TLIBC_FORK_RESET_PRIORITY | TLIBC_FORK_SETSID |
                                                TLIBC_FORK_CHDIR_ROOT | TLIBC_FORK_CLEAR_ENV |
                                                TLIBC_FORK_CLOSE_LOCKS | TLIBC_FORK_NULL_STDIO;
static_assert(TLIBC_EXEC_DEFAULT_FLAGS == 0xBB);

// Flushes the standard streams and forks. Parent: the child's pid, or with
// TLIBC_FORK_DETACH 1 once the detached start succeeded (-1 when it did not);
// the child (the grandchild when detached): 0. -1 when the fork failed.
[[nodiscard]] pid_t TLIBCProcForkEx(int flags);
// A plain fork whose child has its standard streams on "/dev/null".
[[nodiscard]] pid_t TLIBCProcFork();

// Runs the program at path (no PATH search, no shell) with the arguments up to
// the terminating NULL and waits: its exit status, 0 for a detached start, or
// -1 when it was killed by a signal or could not be forked or waited for. A
// program that cannot be started exits with 255.
[[nodiscard]] int TLIBCExecl(const char *path, int flags, const char *arg, ...);
// TLIBCExecl with TLIBC_EXEC_DEFAULT_FLAGS; the first NULL argument ends the list.
[[nodiscard]] int TLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
// Runs argv (argv[0] included) with the standard streams on "/dev/null":
// waiting, the exit status or -1; not waiting (detached), 0. Stores no code.
[[nodiscard]] int TLIBCExecv(const char *path, char *const argv[], int wait);

// A pipe to ('w') or from ('r') the program, started without a shell. Further
// mode letters: 'B' error output into the pipe too, 'E' only the error output
// (the later of the two wins), 'e' the stream stays close-on-exec, 'p' run as
// the owner of the executable. A child that cannot start its program exits 127.
[[nodiscard]] FILE *TLIBCPopenArgv(const char *path, const char *mode, char *const argv[]);
// TLIBCPopenArgv with the vector {path, arg, ..., NULL}.
[[nodiscard]] FILE *TLIBCPopen(const char *path, const char *mode, const char *arg, ...);
// Closes a stream of TLIBCPopen and waits for its program: the raw wait status, or -1.
[[nodiscard]] int TLIBCPclose(FILE *stream);

// ---- Credential switching -------------------------------------------------------

// Switches the process to another user. All answer 1 on success and 0 on
// failure, logged at the authorisation facility; the error record is left as
// it is. effectiveOnly changes only the effective ids, so root stays the saved
// id and a Reset function can come back; otherwise real, effective and saved
// ids all change for good.
[[nodiscard]] int SetCredentials(struct passwd entry, bool effectiveOnly);
[[nodiscard]] int SetCredentialsByName(const char *name, bool effectiveOnly);
[[nodiscard]] int SetCredentialsByName(const std::string &name, bool effectiveOnly);
// Switches to the owner of the file; a file of group 1 makes an effective-only switch.
[[nodiscard]] int SetCredentialsByExecutable(const char *path, bool followLinks);
[[nodiscard]] int SetCredentialsByExecutable(const std::string &path, bool followLinks);
// The same after regaining root, which only an effective-only switch allows.
[[nodiscard]] int ResetCredentials(struct passwd entry, bool effectiveOnly);
[[nodiscard]] int ResetCredentialsByName(const char *name, bool effectiveOnly);
[[nodiscard]] int ResetCredentialsByName(const std::string &name, bool effectiveOnly);
[[nodiscard]] int ResetCredentialsByExecutable(const char *path, bool followLinks);
[[nodiscard]] int ResetCredentialsByExecutable(const std::string &path, bool followLinks);
// Steps of the switches: the user's supplementary groups (logged on failure),
// and the effective group then user id (not logged).
[[nodiscard]] int CredInitGroups(const char *user, gid_t group);
[[nodiscard]] int CredSetEffectiveIds(uid_t user, gid_t group);

// ---- Configuration flags and build banner ---------------------------------------
// What the model supports, from "/etc.defaults/tovainfo.conf". Each question
// answers 1 or 0 and, unless said otherwise, keeps its first answer (0 too,
// when the file could not be read) for the life of the process.

// 1 when the key's value is "yes" without regard to ASCII case; not cached.
[[nodiscard]] int TLIBCConfKeyIsYes(const char *key);
[[nodiscard]] int TLIBCConfIsVeskHlx();  // "vesk_hlx" is exactly "yes"
[[nodiscard]] int TLIBCConfIsPortdock();
[[nodiscard]] int TLIBCConfSupportRaid();
[[nodiscard]] int TLIBCConfIsBlockM2Sata();
[[nodiscard]] int TLIBCConfIsRootOnIsolatedDisk();
[[nodiscard]] int TLIBCConfSupportDiskCompatibility();
[[nodiscard]] int TLIBCConfSupportDiskStatusDebug();
[[nodiscard]] int TLIBCConfSupportMultipath();
[[nodiscard]] int TLIBCConfSupportSas();
[[nodiscard]] int TLIBCConfSupportTovadriveAbility();
[[nodiscard]] int TLIBCConfSupportUart2();  // "supportuart2" is exactly "yes"
// "tovabios" names one of the virtual-machine editions.
[[nodiscard]] int TLIBCConfIsVirtualPlatform();
// A second head: "/tmp/.dualhead" or "/tmp/.not.dualhead" answers when root
// made it; otherwise the configuration does, and leaves the marker.
[[nodiscard]] int TLIBCConfSupportDualHead();
// The system recovery service runs: the same with "/tmp/.systemdr.running",
// "/tmp/.systemdr.not.running" and "runsystemdr" of "/etc/tovainfo.conf";
// not cached.
[[nodiscard]] int TLIBCConfSystemdrRunning();

// 9600 baud, 8 data bits, no parity, flow control or line discipline; 0, or
// -1 when fd is negative.
[[nodiscard]] int TLIBCUartSetRaw(int fd);
// Prints the build banner line (with the year of the build) on standard output.
void TLIBCBannerPrint();

// ---- SzHash ---------------------------------------------------------------------
// A string-to-string table in one heap block: this five-word header, then
// `bucketCount` buckets, then the arena into which keys and values are copied.
// Every position inside the block is a 32-bit byte offset from its start
// (0 for none), so the block has the same size and accounting on every host.
struct SzHash {
    int32_t arenaSize;    // bytes of the arena
    int32_t arenaFree;    // arena bytes not yet written
    int32_t bucketCount;  // 31, then 4n - 5 at each growth
    int32_t pairCount;    // live pairs
    uint32_t arenaPos;    // offset of the next free arena byte
};

// A bucket is empty (both 0), live (key set) or removed (key 0, value kept).
struct SzHashBucket {
    uint32_t key;
    uint32_t value;
};

// A table with 31 buckets and an arena of max(arenaSize, 512) bytes.
[[nodiscard]] SzHash *TLIBCSzHashAlloc(int arenaSize);
void TLIBCSzHashFree(SzHash *hash);
// Adds the pair or replaces the key's value; may replace *hash by a larger
// block. The bucket index that holds the key, or -1.
[[nodiscard]] int TLIBCSzHashSetValue(SzHash **hash, const char *key, const char *value);
// The key's value (inside the block), or NULL. Stores no code.
const char *TLIBCSzHashGetValue(SzHash *hash, const char *key);
// Removes the pair; its value stays readable in the arena. NULL when absent.
const char *TLIBCSzHashRemoveKey(SzHash *hash, const char *key);
// Number of live keys; pushes each onto *list in bucket order when given.
[[nodiscard]] int TLIBCSzHashEnumKey(SzHash *hash, SzList **list);

// ---- Sections and key sets ------------------------------------------------------
// Files of key=value lines divided by "[name]" headers. The writers take a
// line format (NULL: "%s=%s\n") holding "%s", '=', "%s" and a line feed in
// that order, key first; "%%" is the only other conversion they accept. They
// refuse (TLIBC_ERR_BAD_PARAMETER), before writing anything, a key holding
// '=' or a line feed and a value or section name holding a line feed.

// 1 when the line's first character is '[' and its last one other than white
// space is ']'; the name lies between them. NULL line or negative length: 0.
[[nodiscard]] int TLIBILineIsSection(const char *line, int length);
[[nodiscard]] int TLIBILineSectionParse(const char *line, int length, const char **nameStart, int *nameLength);
// Copies the section name into buf when it is shorter than size; 1 or 0.
[[nodiscard]] int TLIBILineSectionGet(const char *line, int length, char *buf, int size);
// 1 when the line is "[name]" followed by white space only, else 0; -1 on a
// NULL argument.
[[nodiscard]] int TLIBCFileMatchSection(const char *line, int length, const char *name);
// Pushes every section name, in file order, duplicates included; the list's
// item count afterwards, or -1.
[[nodiscard]] int TLIBCFileEnumSection(const char *path, SzList **list);
// The pairs of the first section of that name into *hash; the hash's pair
// count (0: section missing or empty), or -1.
[[nodiscard]] int TLIBCFileGetSection(const char *path, const char *section, SzHash **hash);
// One value of a section, cut to size - 1 characters; 0 or -1.
[[nodiscard]] int TLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *buf, int size);
// Writes "[section]" (when given) and the live pairs in bucket order; 0 or -1.
[[nodiscard]] int TLIBCSzHash2File(FILE *stream, const char *section, SzHash *hash, const char *format);
// Replaces the file's content by the pairs of the hash, in place; 0 or -1.
[[nodiscard]] int TLIBCFileSetPair(const char *path, SzHash *hash, const char *format);
// 1 when the format is acceptable (NULL is), else 0.
[[nodiscard]] int TLIBCFileCheckFormat(const char *format);
// Every pair line of the file (comments skipped) into *hash, later
// duplicates winning; the pair count, or -1.
[[nodiscard]] int TLIBCFileGetPair(const char *path, SzHash **hash);
// Pairs split at the first of the delimiters; only the keys listed (first
// occurrence) when keys holds any. The pair count, or -1.
[[nodiscard]] int TLIBCFileGetKeys(const char *path, SzList *keys, SzHash **hash, const char *delimiters);
// Rewrites the file through a temporary one: drops the lines of keys in
// remove, replaces those of keys in set, appends the set keys left. Keys
// handled leave their hash. Lines dropped, replaced and appended, or -1.
[[nodiscard]] int TLIBCFileSetKeys(const char *path, SzHash *set, SzHash *remove, const char *format);

