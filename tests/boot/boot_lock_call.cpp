// boot_lock_call CALL: makes one call of the boot lock in this process and
// exits with its answer (-1 as 255), so that a test runs it as another
// process of the machine would, on the virtual clock. A lock it took is
// given back by the kernel when it ends.
//
// CALL: acquire (TOVABootLockAcquire) or unlock (TOVABootPartitionUnlock).
#include <cstdio>
#include <string>

#include "boot/boot.h"

int main(int argc, char **argv)
{
    const std::string call = argc == 2 ? argv[1] : "";
    if (call == "acquire")
        return TOVABootLockAcquire();
    if (call == "unlock")
        return TOVABootPartitionUnlock() & 0xFF;
    fprintf(stderr, "usage: boot_lock_call acquire|unlock\n");
    return 125;
}
