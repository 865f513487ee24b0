// The mark that a backup of the boot medium is complete: a file in the
// backup directory naming each saved file with its checksum, written only
// after the copies are on disk. A run killed after it wrote new images
// leaves the old ones saved beside a sound mark; the next run keeps them
// rather than saving the medium's new images as the old.
//
// The directory sits where users can name files (a volume's top, the patch
// directory), and any user may rename it away and put another at its name.
// So the record works only through the directory's descriptor, and only in a
// directory of root's that no other user may write: what it then finds in
// there is root's doing.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "lib/unique.h"

class BackupRecord {
public:
    BackupRecord() = default;
    // The record of the backup directory open at dir, which must stay open as
    // long as the record is used; path names it in messages. Empty until
    // loaded or added to.
    BackupRecord(int dir, std::string path);

    // Reads the record. True when it is sound: the directory is root's own,
    // the record and every copy it names are regular files of root's with no
    // other name (none a link), every line is whole, and every copy's
    // checksum matches. Otherwise the record stays empty. A sound one makes
    // the directory 0700, as a fresh one is made: no other user reaches a
    // copy in it.
    bool Load();
    // True when the record names the file, with a copy or without.
    bool Names(const std::string &name) const;
    bool HasCopy(const std::string &name) const;
    // The names, each with its checksum ("-" for a file that had no copy).
    const std::map<std::string, std::string> &Entries() const { return sums_; }
    // Flushes the copy of that name to disk and notes its checksum; false
    // when it is no regular file of root's or cannot be summed.
    bool AddCopy(const std::string &name);
    // Notes a file that had nothing to copy.
    void AddNone(const std::string &name);
    // Writes the record in place of any earlier one: a new file beside it,
    // flushed, renamed over it. False when the record cannot be written.
    bool Write() const;
    // Removes the record, ending the backup of record; the copies stay.
    void Remove() const;
    // The copy of that name open for reading at its start, when it is a
    // regular file of root's with no other name and its checksum is the one
    // noted here; otherwise none (logged). What a rollback writes back is
    // only ever what was saved.
    UniqueFd OpenCopy(const std::string &name) const;

private:
    int dir_ = -1;
    std::string path_;
    std::map<std::string, std::string> sums_;
};

// The copies' mode: no other user may open one, nor so give it a second name
// (a hard link) that would make it no copy of record.
constexpr mode_t UPDT_BACKUP_COPY_MODE = 0600;

// The backup directory at path open, when the name itself is a directory of
// root's that no other user may write; otherwise none.
UniqueFd BackupOpenDir(const std::string &path);
// The backup directory made anew at path, 0700 and root's own, with nothing
// in it, so that no other user reaches a copy in it; whatever stood there is
// gone as TLIBISharedTmpRemove takes it (TLIBISharedTmpMakeNewDir). Open, or none.
UniqueFd BackupMakeDir(const std::string &path);
