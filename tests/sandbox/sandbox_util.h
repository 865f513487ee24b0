// Small system helpers shared by the sandbox launcher, its stand-ins and the
// test helper library.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/unique.h"
#include "tests/sandbox/vclock.h"

namespace sandbox {

// The core library's descriptor owner; the header needs nothing of the library.
using ::UniqueFd;

// "what: <strerror(errno)>", built right after the call that failed.
std::runtime_error SysError(const std::string &what);

// Reads until end of file. Throws on error.
std::string ReadAll(int fd);
// Writes all of data, carrying on after short writes. Throws on error.
void WriteAll(int fd, std::string_view data);

// Creates every missing directory of path, like mkdir -p. Throws on error.
void MakeDirs(const std::string &path, mode_t mode = 0755);

// Escapes backslash, TAB and newline so that any value fits in one field of a
// TAB-separated line; UnescapeField reverses it.
std::string EscapeField(std::string_view value);
std::string UnescapeField(std::string_view field);

// Where every stand-in records the descriptors it was started with.
inline constexpr const char kDescriptorsLog[] = "/run/sandbox/descriptors.log";

// "<fd>=<what it refers to>" for every descriptor open above the standard
// streams. Called first thing, before the program opens anything itself.
std::vector<std::string> InheritedDescriptors();

// Appends one TAB-separated record, the path and then the fields, escaped,
// in one write under an exclusive lock, so that records of programs running
// side by side stay whole. Throws on error.
void AppendRecord(const char *log_path, const std::string &path, const std::vector<std::string> &fields);

// The exit status of a wait status, or 128 plus the signal that ended it, as a
// shell reports it.
int ExitCode(int wait_status);

// The virtual clock's shared values (vclock.h), mapped once for the life of
// the process; the file is made, or grown to their size, when needed.
// Throws on error.
VirtualClockShared *MapVirtualClock();

}  // namespace sandbox
