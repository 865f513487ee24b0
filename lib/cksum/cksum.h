// Verifying a directory against the checksum file it carries, "checksum.tova":
// per file the CRC and size that "/usr/bin/cksum" "-o" "3" prints, and a
// four-byte sample taken at a stored offset.
//
// Each function answers 0 or one of the TLIBC_ERR_* codes of lib/tlibc.h and
// stores nothing in the error record itself (the functions it calls may).
// They share the work file "/tmp/cksum.tmp", so two must not run at once.
#pragma once

#include "lib/tlibc.h"

// TOVACksumCheckDirEx(dir, 0).
[[nodiscard]] int TOVACksumCheckDir(const char *dir);
// Every line of "<dir>/checksum.tova" against the files, and the totals line
// when there is one (strict: there must be one). TLIBC_ERR_EMPTY_PATH when dir
// is NULL or empty; TLIBC_ERR_CHECKSUM for a malformed line, a path that leaves
// the directory, any mismatch, or no line verified.
[[nodiscard]] int TOVACksumCheckDirEx(const char *dir, int strict);
// The sample of the file at path (a link is not followed). *offset is the
// file's size plus the wanted position (negative: a position chosen at random)
// and becomes the position read; *sum and *size receive the sample and the
// size. Devices, FIFOs and empty files have fixed samples. TLIBC_ERR_BAD_PARAMETER
// when a pointer is NULL.
[[nodiscard]] int TOVACksumFileSample(const char *path, int *offset, int *sum, int *size);
// 0 when the first two words of the first line of "/tmp/cksum.tmp" are crc and
// size; TLIBC_ERR_CHECKSUM when they differ or are missing, TLIBC_ERR_OPEN_FAILED
// when the file cannot be opened.
[[nodiscard]] int TOVACksumCompareTmp(const char *crc, const char *size);
