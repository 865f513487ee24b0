// Files that root keeps by name in shared places: the world-writable "/tmp"
// and the data volumes. Any user can put a link or a file of their own at
// such a name first, so these are never opened through a link and never
// trusted or written unless root made them.
#pragma once

#include <sys/types.h>

#include "lib/unique.h"

// True when the name itself (a link is not followed) is a regular file owned
// by root that has no other name (a hard link).
bool TLIBISharedTmpIsRootOwned(const char *path);
// Removes whatever stands at path, never following a link, once another
// user's file system mounted at the name itself (FUSE) is detached, logged.
// Root removes only what is its own: a file or link of root's (a name of
// it goes), and a directory of root's own (no other user may write it)
// where no other user may have renamed it there, its parent being root's
// and closed to others' writes, or sticky; inside, only such directories
// of root's own are walked.
// Everything else, whoever owns it and whatever it holds (another user's
// file or directory, a tree of any depth, one with mounts inside, a
// directory of root's that others may write or rename), may be another
// user's data or a tree made to be endless: it is renamed in one step to a
// new name beside it, "<name>.set-aside." and six random letters, logged
// with its owner, and nothing in it is walked. 0 when nothing is left
// there, or -1 with errno.
int TLIBISharedTmpRemove(const char *path);
// True when no user but root may rename entries of root's in the directory
// that holds path (it is root's, and lets no other user write or is sticky):
// then whatever stands at path stays there for root to remove by name. False
// when that directory cannot be examined.
bool TLIBISharedTmpOnlyRootRenames(const char *path);
// Removes whatever stands at path as TLIBISharedTmpRemove does and creates a
// new, empty regular file there with `mode`, exclusively and without
// following a link; a user who keeps putting something back at the name is
// outlasted for two seconds, as TLIBISharedTmpMakeOwnDir outlasts one. The
// descriptor open for writing, or none (errno tells why).
UniqueFd TLIBISharedTmpCreate(const char *path, mode_t mode);
// The file open for reading when the name itself is a regular file owned by
// root and has no other name (a hard link); otherwise none.
UniqueFd TLIBISharedTmpOpen(const char *path);
// The file open for reading when the name itself is a regular file, whoever
// owns it; otherwise none. Like TLIBISharedTmpOpen, the open never follows a
// link and never blocks.
UniqueFd TLIBISharedTmpOpenRegular(const char *path);
// What `name` names below the directory `dir` when it is of the type
// (S_IFREG: a regular file, open for reading as TLIBISharedTmpOpenRegular
// opens it; S_IFDIR: a directory), or none (errno tells why). Only `dir`
// itself may be reached through a link: every directory of `name` on the way
// is opened as what stands there, never through a link and never as "..".
// For files of a tree that a user may have built, where a directory link
// inside would lead the reader elsewhere.
UniqueFd TLIBIOpenBeneath(const char *dir, const char *name, mode_t type);
// Makes path a directory that root owns and no other user may write, with
// its missing parents as "mkdir -p" makes them, unless the name itself
// already is such a directory (then left as it is, with what it holds).
// Whatever else stands there, a link or a directory another user owns or
// may write, goes first as TLIBISharedTmpRemove takes it (set aside, not
// walked); a file system another user mounted there (FUSE) is detached,
// logged; a user who keeps putting one back is outlasted for two seconds
// and at least five tries. The directory open, checked through that
// descriptor, so that what goes into it goes where it was checked; or none
// (errno tells why: EINVAL for a mode that lets others write, EBUSY for a
// file system root mounted there, EEXIST when the name could not be had).
UniqueFd TLIBISharedTmpMakeOwnDir(const char *path, mode_t mode);
// TLIBISharedTmpMakeOwnDir for a directory that must start empty: a
// directory of root's own found at the name goes too, as
// TLIBISharedTmpRemove takes it, and only the one made here is handed out.
UniqueFd TLIBISharedTmpMakeNewDir(const char *path, mode_t mode);
// TLIBISharedTmpMakeOwnDir for a caller that goes on by path, where the
// parent lets no user rename root's directory away (the sticky "/tmp"). 0,
// or -1 with errno set.
int TLIBISharedTmpMakeDir(const char *path, mode_t mode);
// True when something is mounted at exactly path, the name itself: a link
// there is not followed, and a directory on its parent's mount is no mount.
// A FUSE mount that lets root not in counts too.
bool TLIBISharedTmpIsMountPoint(const char *path);
// Unmounts what is mounted at exactly path, as TLIBISharedTmpIsMountPoint
// sees it; mounts stacked there go one after the other. 1 when something was
// unmounted, 0 when nothing is mounted there, -1 with errno when something
// stays.
int TLIBISharedTmpUnmount(const char *path);
// TLIBISharedTmpUnmount for mounts that are in use (a process's working
// directory inside makes a plain unmount busy): each is detached, gone from
// the name at once and from the system when its last user lets go.
int TLIBISharedTmpDetach(const char *path);
