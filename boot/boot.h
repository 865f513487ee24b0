// The boot partition of models that boot from a boot disk: the lock that
// every process takes before it mounts the partition for a change, and the
// mount at "/tmp/bootmnt" around it. Failures are logged, never stored in the
// error record.
#pragma once

// The boot semaphore's id into *semid (the set is created with the value 1
// when it does not exist yet, or when root did not make the one there): 1,
// or 0.
[[nodiscard]] int TOVABootSemGet(int *semid);
// Waits for the boot lock (ten minutes at most) and takes it; on a boot-disk
// machine also raises the kernel's install reference count. 1 held, 0 not
// held.
[[nodiscard]] int TOVABootLockAcquire();
// Gives the semaphore back (V). 1, or 0.
[[nodiscard]] int TOVABootSemSignal();
// Gives back a lock this process took: lowers the install reference count
// (boot-disk machines) and signals the semaphore. A process that holds
// nothing releases nothing. 1, or 0 when lowering the count failed.
[[nodiscard]] int TOVABootLockRelease();
// Mounts device at mountPoint as ext2, else as vfat, on a directory owned by
// root: whatever else stood at the name (a link among them) is removed and
// the directory made. 0 mounted, -1 failed.
[[nodiscard]] int TOVABootDeviceMount(const char *device, const char *mountPoint);
// Mode 1: take the lock and mount device (NULL: "/dev/tovaboot2") at
// "/tmp/bootmnt"; 0 mounted, -1 not (the lock is given back; when the wait
// for it ran out, nothing is mounted). Any other mode:
// unmount and give the lock back; 0.
[[nodiscard]] int TOVABootPartition2MountCtl(const char *device, int mode);
// The boot partition of this edition taken and mounted at "/tmp/bootmnt" /
// unmounted and given back.
[[nodiscard]] int TOVABootPartitionUnlock();
[[nodiscard]] int TOVABootPartitionLock();
// The same for boot partition 1 at "/boot/efi".
[[nodiscard]] int TOVABootPartition1MountCtl(int mode);
