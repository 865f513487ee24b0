// boot_step_call MODEL GROUP VOLUME PATCHDIR SMALL: runs the boot-medium step
// of the tool in this process, as the tool's run would with those settings,
// and prints its result, stage and rollback flag ("0 P 0"), so that a test
// runs the step on the virtual clock.
//
// MODEL: boot-disk or emmc. GROUP and SMALL: 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/updater.h"

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: boot_step_call MODEL GROUP VOLUME PATCHDIR SMALL\n");
        return 125;
    }
    const std::string model = argv[1];
    if (model != "boot-disk" && model != "emmc") {
        fprintf(stderr, "boot_step_call: no model %s\n", argv[1]);
        return 125;
    }
    gIsBootDisk = model == "boot-disk";
    gIsEmmc = !gIsBootDisk;
    gIsGroup = atoi(argv[2]);
    snprintf(gszVolume, sizeof gszVolume, "%s", argv[3]);
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", argv[4]);
    char stage = 'A';
    int rollback = 0;
    const int result = UPDTBootMediumStep(atoi(argv[5]), &stage, &rollback);
    printf("%d %c %d\n", result, stage, rollback);
    return 0;
}
