// The hardware-control library: the machine's disks and devices.
#pragma once

// The block device that holds the installed system's partition, chosen by
// the machine's configuration, into buf (cut to size). 0 or -1.
int TOVADiskSysDevicePathGet(char *buf, int size);
