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


// ---- Credential switching -------------------------------------------------------


// ---- Configuration flags and build banner ---------------------------------------
// Prints the build banner line (with the year of the build) on standard output.
void TLIBCBannerPrint();


// ---- SzHash ---------------------------------------------------------------------
struct SzList;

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
SzHash *TLIBCSzHashAlloc(int arenaSize);
void TLIBCSzHashFree(SzHash *hash);
// Adds the pair or replaces the key's value; may replace *hash by a larger
// block. The bucket index that holds the key, or -1.
int TLIBCSzHashSetValue(SzHash **hash, const char *key, const char *value);
// The key's value (inside the block), or NULL. Stores no code.
const char *TLIBCSzHashGetValue(SzHash *hash, const char *key);
// Removes the pair; its value stays readable in the arena. NULL when absent.
const char *TLIBCSzHashRemoveKey(SzHash *hash, const char *key);
// Number of live keys; pushes each onto *list in bucket order when given.
int TLIBCSzHashEnumKey(SzHash *hash, SzList **list);


// ---- Sections and key sets ------------------------------------------------------
// Files of key=value lines divided by "[name]" headers. The writers take a
// line format (NULL: "%s=%s\n") holding "%s", '=', "%s" and a line feed in
// that order, key first; "%%" is the only other conversion they accept.
#include <cstdio>

// 1 when the line's first character is '[' and its last one other than white
// space is ']'; the name lies between them. NULL line or negative length: 0.
int TLIBILineIsSection(const char *line, int length);
int TLIBILineSectionParse(const char *line, int length, const char **nameStart, int *nameLength);
// Copies the section name into buf when it is shorter than size; 1 or 0.
int TLIBILineSectionGet(const char *line, int length, char *buf, int size);
// 1 when the line is "[name]" followed by white space only, else 0; -1 on a
// NULL argument.
int TLIBCFileMatchSection(const char *line, int length, const char *name);
// Pushes every section name, in file order, duplicates included; the list's
// item count afterwards, or -1.
int TLIBCFileEnumSection(const char *path, SzList **list);
// The pairs of the first section of that name into *hash; the hash's pair
// count (0: section missing or empty), or -1.
int TLIBCFileGetSection(const char *path, const char *section, SzHash **hash);
// One value of a section, cut to size - 1 characters; 0 or -1.
int TLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *buf, int size);
// Writes "[section]" (when given) and the live pairs in bucket order; 0 or -1.
int TLIBCSzHash2File(FILE *stream, const char *section, SzHash *hash, const char *format);
// Replaces the file's content by the pairs of the hash, in place; 0 or -1.
int TLIBCFileSetPair(const char *path, SzHash *hash, const char *format);
// 1 when the format is acceptable (NULL is), else 0.
int TLIBCFileCheckFormat(const char *format);
// Every pair line of the file (comments skipped) into *hash, later
// duplicates winning; the pair count, or -1.
int TLIBCFileGetPair(const char *path, SzHash **hash);
// Pairs split at the first of the delimiters; only the keys listed (first
// occurrence) when keys holds any. The pair count, or -1.
int TLIBCFileGetKeys(const char *path, SzList *keys, SzHash **hash, const char *delimiters);
// Rewrites the file through a temporary one: drops the lines of keys in
// remove, replaces those of keys in set, appends the set keys left. Keys
// handled leave their hash. Lines dropped, replaced and appended, or -1.
int TLIBCFileSetKeys(const char *path, SzHash *set, SzHash *remove, const char *format);


