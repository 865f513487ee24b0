// What the expansion-unit layer's own files share.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ebox/ebox.h"

// The entries of the host directory in alphabetical order (the C library's
// alphasort: "host10" before "host2"), freed with the object.
class TOVAIEBoxHostDir {
public:
    TOVAIEBoxHostDir() { count_ = scandir(TOVA_EBOX_HOST_DIR, &entries_, nullptr, alphasort); }
    TOVAIEBoxHostDir(const TOVAIEBoxHostDir &) = delete;
    TOVAIEBoxHostDir &operator=(const TOVAIEBoxHostDir &) = delete;
    ~TOVAIEBoxHostDir()
    {
        for (int i = 0; i < count_; ++i)
            free(entries_[i]);
        free(entries_);
    }
    // False when the directory could not be read.
    bool Read() const { return count_ >= 0; }
    int Count() const { return count_ < 0 ? 0 : count_; }
    const char *Name(int i) const { return entries_[i]->d_name; }
    // Whether the entry is named as a SCSI host is ("host*").
    bool IsHost(int i) const;

private:
    dirent **entries_ = nullptr;
    int count_ = -1;
};

struct TOVAIEBoxHostListDeleter {
    void operator()(TOVAEBoxHost *list) const { TOVAEBoxHostListFree(list); }
};
using TOVAIEBoxHostList = std::unique_ptr<TOVAEBoxHost, TOVAIEBoxHostListDeleter>;

// What one hold of the units (TOVAEBoxUnitsHold) has read so far.
struct TOVAIEBoxUnitsHeld {
    bool unitsRead = false;
    int unitCount = 0;  // TOVAEBoxHostEnum's answer
    TOVAIEBoxHostList units;
    bool disksRead = false;
    bool disksListed = false;  // TOVAEBoxPortDiskEnum would answer 0
    std::string disks;
};
// The reading of the hold in force, or null outside one.
TOVAIEBoxUnitsHeld *TOVAIEBoxUnitsHeldGet();

// One operation of delta on the handle's semaphore (obtained first when the
// handle has none yet), undone by the kernel when the process ends; failures
// are logged with file and line of the caller. 1 or 0. When no set can be
// had, a take holds by root's own lock alone (1) and a give lets go of that
// lock (0: no set was given).
int TOVAIEBoxSemOp(TOVAEBoxHandle *handle, short delta, const char *file, int line);

// Stores the host number and the two file paths of the host at hostPath in
// the handle; false when a path does not fit.
bool TOVAIEBoxHandlePathsSet(TOVAEBoxHandle *handle, const char *hostPath, int host);

// Host records and handles, cleared: every field zero, but of each 4 KiB
// path only its first byte, as nothing reads a path past the end of its
// text. They come from and go back to spares kept by the thread, so that an
// enumeration takes the memory the last one gave back: a unit machine's
// records reach the C library's trim threshold, and its heap would hand the
// pages back and fault them in again on every call. New answers null when
// there is no memory; Delete frees only the block (not the disks or the
// chain), null accepted.
TOVAEBoxHost *TOVAIEBoxHostNew();
void TOVAIEBoxHostDelete(TOVAEBoxHost *host);
TOVAEBoxHandle *TOVAIEBoxHandleNew();
void TOVAIEBoxHandleDelete(TOVAEBoxHandle *handle);
// Clears a handle held elsewhere, as New clears one.
void TOVAIEBoxHandleClear(TOVAEBoxHandle *handle);

struct SzList;

// A host record for the directory name (one beginning "host" and a number)
// with its chip handle, ids, disks and deep-sleep support; 1 or 0.
int TOVAEBoxHostInit(const char *name, TOVAEBoxHost *host);
int TOVAEBoxHostInfoInit(TOVAEBoxHost *host);
// Steps of TOVAEBoxHostInfoInit through the caller's buffer; 1 or 0.
int TOVAEBoxHostVendorIdInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDeviceIdInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDiskListInit(TOVAEBoxHost *host, char *buf, int size);
int TOVAEBoxHostDeepSleepInit(TOVAEBoxHost *host, char *buf, int size);
// 1 when the host's chip is its unit's head ("EMID" exactly "0").
int TOVAEBoxHostIsHead(TOVAEBoxHost *host);

// The units made of the list of hosts (left as it is), numbered by the unit
// sequence; null when none was formed.
TOVAEBoxHost *TOVAEBoxHostInfoMerge(TOVAEBoxHost *hosts);
// A new record for the host merged into *target: as a unit at its end, or
// as a chip by its EMID; 1 or 0.
int TOVAEBoxHostInfoMergeOne(TOVAEBoxHost **target, TOVAEBoxHost *host, SzList *sequence, bool asUnit);
// Adds the chip's disks to the unit's and the chip to the end of its chain;
// on failure the unit is as it was. 1 or 0.
int TOVAEBoxHandleAppend(TOVAEBoxHost *unit, TOVAEBoxHandle *chip);

// A unit operation that goes to the unit's first chip: the same slot of the
// chip with the same arguments, or otherwise when there is no unit, no first
// chip or nothing in its slot.
template <typename Answer, typename... Params, typename... Args>
Answer TOVAIEBoxUnitForward(TOVAEBoxHandle *unit, Answer (*TOVAEBoxHandle::*slot)(TOVAEBoxHandle *, Params...),
                            Answer otherwise, Args... args)
{
    TOVAEBoxHandle *chip = unit != nullptr ? unit->next : nullptr;
    return chip != nullptr && chip->*slot != nullptr ? (chip->*slot)(chip, args...) : otherwise;
}

// ---- Chip operations ----------------------------------------------------------------

struct TOVAEBoxModel;

// What the chip's slot 17 says of it; a handle without the slot is never in
// error handling.
enum class TOVAIEBoxErrorState { kFailed, kNormal, kHandling };
TOVAIEBoxErrorState TOVAIEBoxErrorStateGet(TOVAEBoxHandle *handle);
// What an operation answers when it cannot ask (failedCode, when not 0,
// stored as TLIBC_ERR) and while the chip is in error handling.
struct TOVAIEBoxAnswers {
    int failed;
    int handling;
    int failedCode = 0;
};
// True when the operation may go on; else false with its answer in *answer.
bool TOVAIEBoxReady(TOVAEBoxHandle *handle, TOVAIEBoxAnswers answers, int *answer);

// One change of a chip's outputs: its bits cleared, then each value of sets
// written in turn with pause microseconds between two writes (a pulse). A
// write that fails ends the sequence there, but for the last of a pulse (its
// release), which is tried again a few times first; the semaphore is given
// back in every case.
struct TOVAIEBoxChange {
    uint32_t clear;
    const uint32_t *sets;
    int count;
    unsigned pause;
};

// Under the host's semaphore: the word current gives (false: nothing is
// written) with the change's bits cleared, then each value of sets added in
// turn and written. A failing Wait or Signal is logged with file and line,
// or, with codes, stored as TLIBC_ERR_EXEC_FAILED instead, as a failed
// write is then too. 1 when every write was done, else 0.
int TOVAIEBoxLockedWrites(TOVAEBoxHandle *handle, const std::function<bool(uint32_t *)> &current,
                          const TOVAIEBoxChange &change, bool codes, const char *file, int line);
// A 3xxx change of the output word rebuilt from the inputs.
int TOVAIEBox3xxxOutputChange(TOVAEBoxHandle *handle, const TOVAIEBoxChange &change, bool codes, const char *file,
                              int line);

// The 9705 address of the pin through slot 0 into *address; false with
// TLIBC_ERR_NOT_SUPPORTED (no slot 0) or TLIBC_ERR_EXEC_FAILED (a pin
// without an address) stored.
bool TOVAIEBox9705Address(TOVAEBoxHandle *handle, int pin, uint32_t *address);
// A whole 9705 change of the pin: a null handle stores
// TLIBC_ERR_BAD_PARAMETER; then the error-handling check with the
// operation's answers, the pin's address, the argument (bad: again
// TLIBC_ERR_BAD_PARAMETER), and the change of the pin's data read first, a
// failing step storing TLIBC_ERR_EXEC_FAILED. 1 done, else 0 or the
// error-handling answer.
int TOVAIEBox9705Change(TOVAEBoxHandle *handle, int pin, bool argumentGood, const TOVAIEBoxChange &change,
                        TOVAIEBoxAnswers answers);
// The same from the pin's address on, for an operation that made the
// error-handling check itself.
int TOVAIEBox9705PinChange(TOVAEBoxHandle *handle, int pin, bool argumentGood, const TOVAIEBoxChange &change);
// One read of the pin under the host's semaphore; a failure stores
// TLIBC_ERR_EXEC_FAILED. 1 or 0.
int TOVAIEBox9705PinRead(TOVAEBoxHandle *handle, int pin, uint32_t *value);

// The 3xxx chip's input pins: fan, power and supply state, and the front
// panel's read-backs with the mode switch.
inline constexpr int TOVA_IEBOX_3XXX_PIN_STATUS = 4;
inline constexpr int TOVA_IEBOX_3XXX_PIN_PANEL = 5;
// The 9705 chip's pins: the LEDs, the inputs, the mode switch and the
// control lines.
inline constexpr int TOVA_IEBOX_9705_PIN_LEDS = 17;
inline constexpr int TOVA_IEBOX_9705_PIN_INPUTS = 18;
inline constexpr int TOVA_IEBOX_9705_PIN_SWITCH = 19;
inline constexpr int TOVA_IEBOX_9705_PIN_CONTROL = 20;
// How long a press of the power line lasts.
inline constexpr unsigned TOVA_IEBOX_PRESS_ON_US = 5000;
inline constexpr unsigned TOVA_IEBOX_PRESS_OFF_US = 7000000;
// Between the writes of the buzzer's mute pulse.
inline constexpr unsigned TOVA_IEBOX_BUZZER_PULSE_US = 10;
// The 9705 strobes, both active low: bit 8 writes, bit 9 reads.
inline constexpr uint32_t TOVA_IEBOX_9705_WRITE_STROBE = 0x100;
inline constexpr uint32_t TOVA_IEBOX_9705_READ_STROBE = 0x200;
inline constexpr uint32_t TOVA_IEBOX_9705_IDLE = TOVA_IEBOX_9705_WRITE_STROBE | TOVA_IEBOX_9705_READ_STROBE;
inline constexpr uint32_t TOVA_IEBOX_9705_NO_ADDRESS = 0xFF;
