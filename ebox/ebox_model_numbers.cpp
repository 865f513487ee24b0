// The number of fans and of disks per chip of a unit, from the model table
// by the unit's display name.
#include <cstring>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"

namespace {

// The first model row whose display name begins with the unit's display
// name, taken from slot 7; null without one.
const TOVAEBoxModel *ModelOfUnit(TOVAEBoxHandle *handle)
{
    if (handle->UniqueGet == nullptr)
        return nullptr;
    const char *name = handle->UniqueGet(handle);
    if (name == nullptr)
        return nullptr;
    // The table keeps a name that begins another before that other, so the
    // first match is the model's own row.
    for (const TOVAEBoxModel &model : TOVAIEBoxModels()) {
        if (strncmp(model.displayName, name, strlen(name)) == 0)
            return &model;
    }
    return nullptr;
}

const TOVAEBoxModel *ModelOf(TOVAEBoxHandle *handle)
{
    if (handle == nullptr || TOVAIEBoxErrorStateGet(handle) != TOVAIEBoxErrorState::kNormal)
        return nullptr;
    return ModelOfUnit(handle);
}

}  // namespace

int TOVAEBoxFanNumGet(TOVAEBoxHandle *handle)
{
    const TOVAEBoxModel *model = ModelOf(handle);
    return model != nullptr ? model->fans : -1;
}

int TOVAEBoxMaxDiskGet(TOVAEBoxHandle *handle)
{
    const TOVAEBoxModel *model = ModelOf(handle);
    return model != nullptr ? model->disksPerChip : -1;
}
