// The unit operations that go to the unit's first chip (its head) and
// answer what it answers; without a chip or its operation, a fixed answer.
#include "ebox/ebox.h"

namespace {

// The first chip when it has the operation in slot, else null.
template <typename Slot>
TOVAEBoxHandle *Target(TOVAEBoxHandle *unit, Slot TOVAEBoxHandle::*slot)
{
    if (unit == nullptr || unit->next == nullptr || unit->next->*slot == nullptr)
        return nullptr;
    return unit->next;
}

}  // namespace

uint32_t TOVAEBoxUnitGpioAddrEncode(TOVAEBoxHandle *unit, int pin)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::GpioAddrEncode);
    return chip != nullptr ? chip->GpioAddrEncode(chip, pin) : static_cast<uint32_t>(pin);
}

int TOVAEBoxUnitReadGpio(TOVAEBoxHandle *unit, int pin, uint32_t *value)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::ReadGpio);
    return chip != nullptr ? chip->ReadGpio(chip, pin, value) : 0;
}

int TOVAEBoxUnitWriteGpio(TOVAEBoxHandle *unit, uint32_t value)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::WriteGpio);
    return chip != nullptr ? chip->WriteGpio(chip, value) : 0;
}

int TOVAEBoxUnitIsPowerOn(TOVAEBoxHandle *unit, const uint32_t *input)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::IsPowerOn);
    return chip != nullptr ? chip->IsPowerOn(chip, input) : -1;
}

int TOVAEBoxUnitWhichFanErr(TOVAEBoxHandle *unit, const uint32_t *input)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::WhichFanErr);
    return chip != nullptr ? chip->WhichFanErr(chip, input) : -1;
}

int TOVAEBoxUnitFanSpeedGet(TOVAEBoxHandle *unit)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::FanSpeedGet);
    return chip != nullptr ? chip->FanSpeedGet(chip) : 1;
}

int TOVAEBoxUnitPowerControl(TOVAEBoxHandle *unit, int on)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::PowerControl);
    return chip != nullptr ? chip->PowerControl(chip, on) : 0;
}

int TOVAEBoxUnitLedRaidReadyControl(TOVAEBoxHandle *unit, int mode)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::LedRaidReadyControl);
    return chip != nullptr ? chip->LedRaidReadyControl(chip, mode) : 0;
}

int TOVAEBoxUnitFanControl(TOVAEBoxHandle *unit, int speedMode)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::FanControl);
    return chip != nullptr ? chip->FanControl(chip, speedMode) : 0;
}

int TOVAEBoxUnitFanNumGet(TOVAEBoxHandle *unit)
{
    TOVAEBoxHandle *chip = Target(unit, &TOVAEBoxHandle::FanNumGet);
    return chip != nullptr ? chip->FanNumGet(chip) : -1;
}
