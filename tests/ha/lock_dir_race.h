// Root's resource locks taken again and again while a user who is not root
// keeps taking "/tmp/ha" (tests/lib/shared_dir_user.h).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "ha/ha.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/sandbox/sandbox_test.h"

namespace hafix {

inline constexpr const char *kResourceLockDir = "/tmp/ha";

struct ResourceLock {
    HAResourceLockType type;
    std::string path;  // its file
};

// Takes the locks in turn, rounds in all, with "/tmp/ha" removed before each
// so that the user races its make afresh, as on a machine just started (the
// user's directory stands there when each lock is asked for); each
// held lock is let go at once. The rounds whose lock was held in its file in
// root's own "/tmp/ha"; each other round is handed to failed with its number
// and what went wrong. whileHeld, when given, runs while each lock is held.
inline int LocksInRootsOwnDir(int rounds, const std::vector<ResourceLock> &locks,
                              const std::function<void(int, const char *)> &failed,
                              const std::function<void()> &whileHeld = {})
{
    int good = 0;
    for (int round = 0; round < rounds; ++round) {
        const ResourceLock &taken = locks[static_cast<size_t>(round) % locks.size()];
        std::error_code ignored;  // a user's entry may change under the removal; the lock makes its own
        std::filesystem::remove_all(kResourceLockDir, ignored);
        // Root's make starts while the user's directory stands at the name.
        if (!sandbox::AwaitReady([] {
                struct stat st {};
                return lstat(kResourceLockDir, &st) == 0 && st.st_uid == shareddir::kOtherUser;
            })) {
            failed(round, "the user made no directory");
            return good;
        }
        FILE *lock = nullptr;
        if (HAResourceLock(&lock, taken.type, 0) != 0) {
            failed(round, "not taken");
            continue;
        }
        if (whileHeld)
            whileHeld();
        struct stat held {};
        struct stat named {};
        const bool there = fstat(fileno(lock), &held) == 0 && lstat(taken.path.c_str(), &named) == 0 &&
                           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        if (!there)
            failed(round, "the held file is not at its name");
        else if (!shareddir::IsRootOwnDir(kResourceLockDir))
            failed(round, "taken in a directory others may write");
        else
            ++good;
        (void)HAResourceUnlock(&lock);
    }
    return good;
}

}  // namespace hafix
