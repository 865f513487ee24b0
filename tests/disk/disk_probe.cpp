// Runs one call of the disk library in a program of its own, so that a test
// can give it the sandbox's virtual clock:
//   disk_probe maskserial DEVICE   prints the answer of TOVADiskIsMaskSerial
#include <cstdio>
#include <cstring>

#include "disk/disk.h"

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "maskserial") == 0) {
        printf("%d\n", TOVADiskIsMaskSerial(argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: disk_probe maskserial DEVICE\n");
    return 2;
}
