// The system's disks and state around the boot medium.
#pragma once

#include <cstdint>

// The geometry of partition `partition` of `disk` ("sda" or "/dev/sda") as
// "/sbin/sfdisk -l -uS" lists it: its size in sectors, with its first sector
// in *start and its type id in *id; -1 when it cannot be read. Logs nothing.
[[nodiscard]] int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);

// Runs the system status dump ("DState"): 0 once it ran, whatever its exit
// status, or the negative result of running it.
[[nodiscard]] int TOVASysStatusDump();
