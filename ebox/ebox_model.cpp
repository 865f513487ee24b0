// The model table and the families of chips.
#include "ebox/ebox_model.h"

#include <cstring>
#include <iterator>

#include "ebox/ebox.h"

namespace {

using enum TOVAEBoxFamily;

// Each row's flags follow the column heads above. Any display name that begins another stands
// before it (QE4 before QE4X, QS12 before QS12P), so a lookup by beginning meets a model's own row
// first.
constexpr TOVAEBoxModel kModels[] = {
    // name                family  fans disks  button redund fanErr chained pin6  fanX   rdSwap wrSwap
    {"Quorvane-QE2", k3xxx, 1, 2, false, false, false, false, false, false, false, false},
    {"Quorvane-QE4", k3xxx, 1, 4, false, false, false, false, false, false, false, false},
    {"Quorvane-QE4X", k3xxx, 1, 4, false, false, true, false, false, false, false, false},
    {"Quorvane-QE5", k3xxx, 2, 5, false, false, true, false, false, false, false, false},
    {"Quorvane-QE5X", k3xxx, 2, 5, true, false, true, false, false, false, false, false},
    {"Quorvane-QE8", k3xxx, 2, 4, false, false, false, false, false, false, false, false},
    {"Quorvane-QR4", k3xxx, 1, 4, false, true, false, false, false, false, false, false},
    {"Quorvane-QE12", k3xxx, 4, 3, false, false, false, true, true, false, false, false},
    {"Quorvane-QR12", k3xxx, 3, 3, true, false, true, true, true, true, false, false},
    {"Quorvane-QR12X", k3xxx, 3, 3, true, false, true, true, true, true, false, false},
    {"Quorvane-QS5", k9705, 1, 5, false, false, false, false, false, false, false, false},
    {"Quorvane-QS5P", k9705, 2, 5, false, true, false, false, false, false, false, false},
    {"Quorvane-QS8", k9705, 2, 4, false, false, false, false, false, false, false, false},
    {"Quorvane-QS12", k9705, 3, 3, false, false, false, true, false, false, true, false},
    {"Quorvane-QS12P", k9705, 3, 3, false, true, false, true, false, false, true, true},
    {"Quorvane-QS15", k9705, 3, 3, false, false, false, true, false, false, false, false},
    {"Quorvane-QS16", k9705, 4, 3, false, false, false, true, false, false, true, false},
    {"Quorvane-QS24", k9705, 4, 3, false, false, false, true, false, false, false, false},
    {"Quorvane-QS24P", k9705, 4, 3, false, false, false, true, false, false, false, false},
    {"Quorvane-QS36", k9705, 4, 3, false, false, false, true, false, false, false, false},
};

}  // namespace

// The span covers the whole static table, so it stays valid for the life of the program.
std::span<const TOVAEBoxModel> TOVAIEBoxModels()
{
    return kModels;
}

// Skips as many characters as the prefix has, without checking them, so each display name must
// begin with TOVA_EBOX_BRAND_PREFIX.
const char *TOVAIEBoxModelWord(const TOVAEBoxModel &model)
{
    return model.displayName + strlen(TOVA_EBOX_BRAND_PREFIX);
}

const TOVAEBoxModel *TOVAIEBoxModelFind(TOVAEBoxFamily family, const char *unique)
{
    if (unique == nullptr)
        return nullptr;
    // Both the family and the whole model word must match. A 9705 word asked for under k3xxx gives
    // null, as does a word that is only a beginning of one.
    for (const TOVAEBoxModel &model : kModels) {
        if (model.family == family && strcmp(TOVAIEBoxModelWord(model), unique) == 0)
            return &model;
    }
    return nullptr;
}

// With byBeginning, any row of the column whose display name starts with the given name counts.
// "Quorvane-QE4" finds the QE4X row's fanErr flag, though the QE4 row lacks it.
bool TOVAIEBoxModelColumnHas(bool TOVAEBoxModel::*column, const char *displayName, bool byBeginning)
{
    if (displayName == nullptr)
        return false;
    for (const TOVAEBoxModel &model : kModels) {
        if (!(model.*column))
            continue;
        // strncmp is bounded by the length of the name given, so an empty name matches the first
        // row that has the column set.
        if (byBeginning ? strncmp(model.displayName, displayName, strlen(displayName)) == 0
                        : strcmp(model.displayName, displayName) == 0)
            return true;
    }
    return false;
}

// The device id only has to contain either device string somewhere; a null id answers 0.
int TOVAEBoxIs3xxx(const char *deviceId)
{
    return deviceId != nullptr &&
                   (strstr(deviceId, TOVA_EBOX_DEVICE_3726) != nullptr ||
                    strstr(deviceId, TOVA_EBOX_DEVICE_3826) != nullptr)
               ? 1
               : 0;
}

// The same substring test for the single 9705 device string.
int TOVAEBoxIs9705(const char *deviceId)
{
    return deviceId != nullptr && strstr(deviceId, TOVA_EBOX_DEVICE_9705) != nullptr ? 1 : 0;
}
