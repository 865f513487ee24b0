// Frees a bundle model configuration with its attribute list.
#include <syslog.h>

#include <cstdlib>

#include "drive_bundle/drive_bundle.h"

void TOVADriveBundleModelConfFree(TOVADriveBundleModelConf **conf)
{
    if (conf == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid input parameters", __FILE__, __LINE__);
        return;
    }
    if (*conf == nullptr)
        return;
    while (TOVADriveBundleSmartAttr *node = (*conf)->smartAttrs) {
        (*conf)->smartAttrs = node->next;
        free(node);
    }
    free(*conf);
    *conf = nullptr;
}
