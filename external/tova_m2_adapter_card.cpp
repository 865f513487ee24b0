// M.2 adapter cards: which card a device sits behind, found by walking up
// its sysfs path to the card's PCIe switch and comparing its identifiers.
#include <limits.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/unique.h"

namespace {

constexpr int kNoDepth = -1;
constexpr int kNameSize = 32;
constexpr int kIdWordSize = 32;

// A card is recognised by the PCI device found a given number of path components above the
// device's resolved sysfs path; the depth depends on the kind of device.
struct CardRow {
    int id;
    const char *name;
    int sataDepth;  // components up from a device named "nvc..." or "sata..."
    int nvmeDepth;
    int ethDepth;
    const char *vendor;
    const char *device;
    const char *subsystemVendor;  // null: not compared
    const char *subsystemDevice;
    int configOffset;  // the word compared when there are no subsystem ids
    // The config test compares (word & configMask) >> configShift with configValue.
    uint32_t configMask;
    int configShift;
    uint32_t configValue;
};

// Rows are tried in order and the first match wins; KARNO and LURIN differ only in configValue, 0
// or 1 of bits 7 to 10 (mask 0x780, shift 7).
constexpr CardRow kCards[] = {
    {TOVA_M2_CARD_KARNO, "KARNO", 8, 5, kNoDepth, "0x111d", "0x806e", nullptr, nullptr, 0x420, 0x780, 7, 0},
    {TOVA_M2_CARD_LURIN, "LURIN", 8, 5, kNoDepth, "0x111d", "0x806e", nullptr, nullptr, 0x420, 0x780, 7, 1},
    {TOVA_M2_CARD_PELLORAN, "PELLORAN", 8, 5, 2, "0x1b21", "0x2824", TOVA_M2_MAKER_SUBSYSTEM_VENDOR, "0x2002", 0, 0,
     0, 0},
    {TOVA_M2_CARD_TOSKE, "TOSKE", kNoDepth, 5, kNoDepth, "0x1b21", "0x2824", TOVA_M2_MAKER_SUBSYSTEM_VENDOR, "0x3001",
     0, 0, 0, 0},
};

constexpr const char *kOnBoardName = "ON-BOARD";

// The first word of the file begins with expected; a file that cannot be
// read does not match.
bool IdFileMatches(const std::string &dir, const char *file, const char *expected)
{
    // Reads the first whitespace-delimited word, at most 31 characters; it is a prefix comparison,
    // so any word that begins with expected matches.
    UniqueFile in(fopen((dir + "/" + file).c_str(), "re"));
    char word[kIdWordSize] = {};
    if (!in || fscanf(in.get(), "%31s", word) != 1)
        return false;
    return strncmp(word, expected, strlen(expected)) == 0;
}

bool ConfigMatches(const std::string &dir, const CardRow &row)
{
    const std::string path = dir + "/config";
    UniqueFile in(fopen(path.c_str(), "re"));
    if (!in) {
        HW_LOG(LOG_ERR, "%s could not be opened", path.c_str());
        return false;
    }
    if (fseek(in.get(), row.configOffset, SEEK_SET) != 0) {
        HW_LOG(LOG_ERR, "fseek failed");
        return false;
    }
    uint32_t word = 0;
    // The four bytes at configOffset are taken in host byte order.
    if (fread(&word, sizeof word, 1, in.get()) != 1) {
        HW_LOG(LOG_ERR, "fscanf failed");
        return false;
    }
    return ((word & row.configMask) >> row.configShift) == row.configValue;
}

// vendor and device must both match; after that, the subsystem ids decide when the row has both,
// and the config word decides otherwise.
bool CardMatches(const char *dir, const CardRow *row)
{
    if (dir == nullptr || row == nullptr) {
        HW_LOG(LOG_ERR, "Bad Parameters");
        return false;
    }
    const std::string pci = dir;
    if (!IdFileMatches(pci, "vendor", row->vendor) || !IdFileMatches(pci, "device", row->device))
        return false;
    if (row->subsystemVendor != nullptr && row->subsystemDevice != nullptr)
        return IdFileMatches(pci, "subsystem_vendor", row->subsystemVendor) &&
               IdFileMatches(pci, "subsystem_device", row->subsystemDevice);
    return ConfigMatches(pci, *row);
}

// The row's depth for the kind of device the name is, kNoDepth for none.
int DepthFor(const CardRow &row, const char *name)
{
    // The first kind found in the name decides, in this order.
    if (strstr(name, "nvc") != nullptr || strstr(name, "sata") != nullptr)
        return row.sataDepth;
    if (strstr(name, "nvme") != nullptr)
        return row.nvmeDepth;
    if (strstr(name, "eth") != nullptr)
        return row.ethDepth;
    return kNoDepth;
}

// path without its last depth components; false when it has too few.
bool CutComponents(std::string *path, int depth)
{
    // For example, "/sys/devices/a/b/c" with depth 2 becomes "/sys/devices/a".
    for (int i = 0; i < depth; ++i) {
        const size_t slash = path->rfind('/');
        if (slash == std::string::npos)
            return false;
        path->resize(slash);
    }
    return true;
}

// Devices of any other kind are reported as unknown, not as on-board.
bool IsM2TypeDevice(const char *device)
{
    for (const char *kind : {"nvc", "sata", "nvme", "eth"})
        if (strstr(device, kind) != nullptr)
            return true;
    return false;
}

}  // namespace

int TOVAM2CardModelIdGet(const char *device)
{
    if (device == nullptr) {
        HW_LOG(LOG_ERR, "Bad Parameters");
        return TOVA_M2_CARD_UNKNOWN;
    }
    if (!IsM2TypeDevice(device))
        return TOVA_M2_CARD_UNKNOWN;
    const char *name = TOVADevPathStripDev(device);
    char disk[kNameSize] = {};
    // Cuts at the first 'p': "nvme0n1p2" becomes "nvme0n1", which works because none of the kind
    // prefixes contains a 'p'.
    if (strchr(name, 'p') != nullptr) {
        // The width keeps the name inside the buffer; a longer one is refused.
        if (strcspn(name, "p") >= sizeof disk || sscanf(name, "%31[^p]p*", disk) != 1) {
            HW_LOG(LOG_ERR, "Failed to parse device name from %s", device);
            return TOVA_M2_CARD_ON_BOARD;
        }
        name = disk;
    }
    const bool net = strstr(name, "eth") != nullptr;
    // A network device is resolved through /sys/class/net/<name>/device, a block device through
    // /sys/block/<name>.
    const std::string sysPath = net ? "/sys/class/net/" + std::string(name) + "/device"
                                    : "/sys/block/" + std::string(name);
    for (const CardRow &row : kCards) {
        char real[PATH_MAX];
        // The path is resolved again for each row; if it fails, every row is skipped and the
        // result is on-board.
        if (realpath(sysPath.c_str(), real) == nullptr) {
            HW_LOG(LOG_ERR, "Fail to get real path of %s", sysPath.c_str());
            continue;
        }
        const int depth = DepthFor(row, name);
        std::string dir = real;
        if (depth == kNoDepth || !CutComponents(&dir, depth))
            continue;
        if (CardMatches(dir.c_str(), &row))
            return row.id;
    }
    // A device of a known kind that no card matches counts as on-board, not unknown.
    return TOVA_M2_CARD_ON_BOARD;
}

// pciDir is taken as the card's switch directory itself, so nothing is cut from it.
int TOVAM2CardModelIdGetByPath(const char *pciDir)
{
    if (pciDir == nullptr) {
        HW_LOG(LOG_ERR, "Bad Parameters");
        return TOVA_M2_CARD_UNKNOWN;
    }
    for (const CardRow &row : kCards)
        if (CardMatches(pciDir, &row))
            return row.id;
    return TOVA_M2_CARD_ON_BOARD;
}

// ON-BOARD has a name of its own; any other id not in the table is logged and gets a null name.
const char *TOVAM2CardNameGet(int modelId)
{
    for (const CardRow &row : kCards)
        if (row.id == modelId)
            return row.name;
    if (modelId == TOVA_M2_CARD_ON_BOARD)
        return kOnBoardName;
    HW_LOG(LOG_ERR, "Bad Parameter m2cModelID: %d", modelId);
    return nullptr;
}
