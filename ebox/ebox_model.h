// The expansion-unit models: what each model's chips can do, by the model
// word the head chip's "Unique" holds.
#pragma once

#include <span>

enum class TOVAEBoxFamily { k3xxx, k9705 };

struct TOVAEBoxModel {
    const char *displayName;  // TOVA_EBOX_BRAND_PREFIX and the model word
    TOVAEBoxFamily family;
    int fans;
    int disksPerChip;              // disks behind one chip
    bool powerButton;              // the head switches the power button and reads the mode switch
    bool redundantPower;           // the head reads both supplies and mutes their buzzer
    bool modelFanError;            // the head tells failed fans apart
    bool chainedOperable;          // the chips chained behind the head are driven too
    bool pin6Inputs;               // fan inputs and the chained chips' read-back on pin 6
    bool fanBitsExchanged;         // fans 0 and 2 are wired to each other's bits
    bool pin20ReadSwap;            // reads of pin 20 have bits 0 and 1 exchanged
    bool pin20WriteSwap;           // writes to pin 20 have bits 2 and 3 exchanged
};

// Every model of both families. A display name that begins another one
// stands before it, so that a lookup by beginning finds each model's own row.
std::span<const TOVAEBoxModel> TOVAIEBoxModels();
// The model word of a row (its display name without the maker's prefix).
const char *TOVAIEBoxModelWord(const TOVAEBoxModel &model);
// The family's row whose model word is exactly unique, or null.
const TOVAEBoxModel *TOVAIEBoxModelFind(TOVAEBoxFamily family, const char *unique);
// Whether a row of the column names the unit's display name: exactly, or,
// with byBeginning, as the beginning of the row's display name.
bool TOVAIEBoxModelColumnHas(bool TOVAEBoxModel::*column, const char *displayName, bool byBeginning);
