// The display name of a unit: the maker's name and the model word of the
// head chip's "Unique", for the models each family has.
#include "ebox/ebox.h"
#include "ebox/ebox_model.h"
#include "lib/tlibc.h"

namespace {

// The row of the family named by the handle's "Unique"; null when the key
// is missing (*missing set) or names no model of the family.
const TOVAEBoxModel *ModelOf(TOVAEBoxHandle *handle, TOVAEBoxFamily family, bool *missing)
{
    char unique[TOVA_EBOX_UNIQUE_SIZE] = {};
    *missing = TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_UNIQUE, handle->infoPath, unique, sizeof unique) != 1;
    return *missing ? nullptr : TOVAIEBoxModelFind(family, unique);
}

const char *DisplayName(const TOVAEBoxModel *model)
{
    return model != nullptr ? model->displayName : TOVA_EBOX_UNKNOWN;
}

}  // namespace

const char *TOVAEBox3xxxUniqueGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr)
        return TOVA_EBOX_UNKNOWN;
    bool missing = false;
    return DisplayName(ModelOf(handle, TOVAEBoxFamily::k3xxx, &missing));
}

const char *TOVAEBox9705UniqueGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return TOVA_EBOX_UNKNOWN;
    }
    bool missing = false;
    const TOVAEBoxModel *model = ModelOf(handle, TOVAEBoxFamily::k9705, &missing);
    if (missing)
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
    return DisplayName(model);
}

const char *TOVAEBoxUnitUniqueGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr || handle->next == nullptr || handle->next->UniqueGet == nullptr)
        return TOVA_EBOX_UNKNOWN;
    return handle->next->UniqueGet(handle->next);
}
