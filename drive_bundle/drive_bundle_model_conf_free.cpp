// Frees a bundle model configuration with its attribute list.
#include <syslog.h>

#include <cstdlib>

#include "disk/hardware_log.h"
#include "drive_bundle/drive_bundle.h"

void TOVADriveBundleModelConfFree(TOVADriveBundleModelConf **conf)
{
    if (conf == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input parameters");
        return;
    }
    if (*conf == nullptr)
        return;
    // The head is advanced before each node is freed; the conf itself is freed last and the
    // caller's pointer nulled, so a second call returns at once.
    while (TOVADriveBundleSmartAttr *node = (*conf)->smartAttrs) {
        (*conf)->smartAttrs = node->next;
        free(node);
    }
    free(*conf);
    *conf = nullptr;
}
