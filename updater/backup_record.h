// The mark that a backup of the boot medium is complete: a file in the
// backup directory naming each saved file with its checksum, written only
// after the copies are on disk. A run killed after it wrote new images
// leaves the old ones saved beside a sound mark; the next run keeps them
// rather than saving the medium's new images as the old.
#pragma once

#include <map>
#include <string>

class BackupRecord {
public:
    // The record of the backup directory dir; empty until loaded or added to.
    explicit BackupRecord(std::string dir);

    // Reads the record. True when it is sound: the directory and the record
    // are root's own (neither a link), every line is whole, and every copy it
    // names is a regular file of root's whose checksum matches. Otherwise the
    // record stays empty.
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

private:
    std::string dir_;
    std::map<std::string, std::string> sums_;
};
