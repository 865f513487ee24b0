// What the expansion-unit layer's own files share.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ebox/ebox.h"

// The entries of the host directory in alphabetical order (the C library's
// alphasort: "host10" before "host2"), freed with the object.
class TOVAIEBoxHostDir {
public:
    TOVAIEBoxHostDir() { count_ = scandir(TOVA_EBOX_HOST_DIR, &entries_, nullptr, alphasort); }
    TOVAIEBoxHostDir(const TOVAIEBoxHostDir &) = delete;
    TOVAIEBoxHostDir &operator=(const TOVAIEBoxHostDir &) = delete;
    ~TOVAIEBoxHostDir()
    {
        for (int i = 0; i < count_; ++i)
            free(entries_[i]);
        free(entries_);
    }
    // False when the directory could not be read.
    bool Read() const { return count_ >= 0; }
    int Count() const { return count_ < 0 ? 0 : count_; }
    const char *Name(int i) const { return entries_[i]->d_name; }
    // Whether the entry is named as a SCSI host is ("host*").
    bool IsHost(int i) const;

private:
    dirent **entries_ = nullptr;
    int count_ = -1;
};

struct TOVAIEBoxHostListDeleter {
    void operator()(TOVAEBoxHost *list) const { TOVAEBoxHostListFree(list); }
};
using TOVAIEBoxHostList = std::unique_ptr<TOVAEBoxHost, TOVAIEBoxHostListDeleter>;

// What one hold of the units (TOVAEBoxUnitsHold) has read so far.
struct TOVAIEBoxUnitsHeld {
    bool unitsRead = false;
    int unitCount = 0;  // TOVAEBoxHostEnum's answer
    TOVAIEBoxHostList units;
    bool disksRead = false;
    bool disksListed = false;  // TOVAEBoxPortDiskEnum would answer 0
    std::string disks;
};
// The reading of the hold in force, or null outside one.
TOVAIEBoxUnitsHeld *TOVAIEBoxUnitsHeldGet();

// One operation of delta on the handle's semaphore (obtained first when the
// handle has none yet), undone by the kernel when the process ends; failures
// are logged with file and line of the caller. 1 or 0.
int TOVAIEBoxSemOp(TOVAEBoxHandle *handle, short delta, const char *file, int line);

// Stores the host number and the two file paths of the host at hostPath in
// the handle; false when a path does not fit.
bool TOVAIEBoxHandlePathsSet(TOVAEBoxHandle *handle, const char *hostPath, int host);

struct SzList;

// A host record for the directory name (one beginning "host" and a number)
// with its chip handle, ids, disks and deep-sleep support; 1 or 0.
int TOVAEBoxHostInit(const char *name, TOVAEBoxHost *host);
int TOVAEBoxHostInfoInit(TOVAEBoxHost *host);
// Steps of TOVAEBoxHostInfoInit through the caller's buffer; 1 or 0.
int TOVAEBoxHostVendorIdInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDeviceIdInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDiskListInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDeepSleepInit(TOVAEBoxHost *host, char *buf, int size);
// 1 when the host's chip is its unit's head ("EMID" exactly "0").
int TOVAEBoxHostIsHead(TOVAEBoxHost *host);

// The units made of the list of hosts (left as it is), numbered by the unit
// sequence; null when none was formed.
TOVAEBoxHost *TOVAEBoxHostInfoMerge(TOVAEBoxHost *hosts);
// A new record for the host merged into *target: as a unit at its end, or
// as a chip by its EMID; 1 or 0.
int TOVAEBoxHostInfoMergeOne(TOVAEBoxHost **target, TOVAEBoxHost *host, SzList *sequence, bool asUnit);
// Adds the chip's disks to the unit's and the chip to the end of its chain;
// on failure the unit is as it was. 1 or 0.
int TOVAEBoxHandleAppend(TOVAEBoxHost *unit, TOVAEBoxHandle *chip);
