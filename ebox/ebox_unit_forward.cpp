// The unit operations that go to the unit's first chip (its head) and
// answer what it answers; without a chip or its operation, a fixed answer.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

uint32_t TOVAEBoxUnitGpioAddrEncode(TOVAEBoxHandle *unit, int pin)
{
    // Each forward names the head's member, then the answer used when the head or that member is
    // missing, then the arguments handed on. Without a head, the pin comes back unencoded, so pin
    // 5 answers 5.
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::GpioAddrEncode, static_cast<uint32_t>(pin), pin);
}

int TOVAEBoxUnitReadGpio(TOVAEBoxHandle *unit, int pin, uint32_t *value)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::ReadGpio, 0, pin, value);
}

int TOVAEBoxUnitWriteGpio(TOVAEBoxHandle *unit, uint32_t value)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::WriteGpio, 0, value);
}

int TOVAEBoxUnitIsPowerOn(TOVAEBoxHandle *unit, const uint32_t *input)
{
    // Without a head, -1 rather than 0 comes back here, as it does for WhichFanErr and FanNumGet.
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::IsPowerOn, -1, input);
}

int TOVAEBoxUnitWhichFanErr(TOVAEBoxHandle *unit, const uint32_t *input)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::WhichFanErr, -1, input);
}

int TOVAEBoxUnitFanSpeedGet(TOVAEBoxHandle *unit)
{
    // FanSpeedGet is the only forward in this file that answers 1 without a head.
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::FanSpeedGet, 1);
}

int TOVAEBoxUnitPowerControl(TOVAEBoxHandle *unit, int on)
{
    // Power, LED and fan control all answer 0 when the head or its operation is missing.
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::PowerControl, 0, on);
}

int TOVAEBoxUnitLedRaidReadyControl(TOVAEBoxHandle *unit, int mode)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::LedRaidReadyControl, 0, mode);
}

int TOVAEBoxUnitFanControl(TOVAEBoxHandle *unit, int speedMode)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::FanControl, 0, speedMode);
}

int TOVAEBoxUnitFanNumGet(TOVAEBoxHandle *unit)
{
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::FanNumGet, -1);
}
