// reboot_call FUNCTION [PATH]: calls one of the tool's functions that stand
// in for "/sbin/reboot" in this process and exits with its result (-1 as
// 255), so that a test runs it as the tool would, on the virtual clock, and
// sees this program copy itself.
//
// FUNCTION: replace, restore, power-on, or entry (with PATH as the program
// path, NULL when PATH is left out).
#include <cstdio>
#include <string>

#include "updater/updater.h"

int main(int argc, char **argv)
{
    const std::string function = argc > 1 ? argv[1] : "";
    int result = 0;
    if (function == "replace" && argc == 2) {
        result = UPDTReplaceRebootBinaries();
    } else if (function == "restore" && argc == 2) {
        result = UPDTRestoreRebootBinaries();
    } else if (function == "power-on" && argc == 2) {
        result = UPDTSetNextPowerOn(nullptr);
    } else if (function == "entry" && argc <= 3) {
        result = UPDTRebootEntry(argc == 3 ? argv[2] : nullptr);
    } else {
        fprintf(stderr, "usage: reboot_call replace|restore|power-on|entry [PATH]\n");
        return 125;
    }
    return result & 0xFF;
}
