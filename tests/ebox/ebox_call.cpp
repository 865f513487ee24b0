// ebox_call HOST chip|unit OPERATION [ARGUMENT...]: calls one operation
// slot of the chip handle of the host, or of the unit handle of the unit
// whose head it is, as a program on the virtual clock, and prints what it
// answered ("answer="), TLIBC_ERR ("err="), what it gave back ("value=",
// "text=") and the host semaphore's value afterwards ("sem=").
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ebox/ebox.h"
#include "lib/tlibc.h"

namespace {

// Exit statuses tell apart a bad command line, a host without the asked handle and a handle whose
// slot is null; only status 0 prints a result.
constexpr int kExitUsage = 2;
constexpr int kExitNoHandle = 3;
constexpr int kExitEmptySlot = 4;

struct Call {
    TOVAEBoxHandle *handle;
    std::vector<std::string> args;
    std::string out;  // what the operation gave back besides its answer

    // Arguments are read with base 0, so "0x10", "16" and "020" all give 16; a missing argument
    // reads as 0.
    int Arg(size_t i) const { return i < args.size() ? static_cast<int>(strtol(args[i].c_str(), nullptr, 0)) : 0; }
    // Tells a missing argument apart from one given as 0.
    bool Has(size_t i) const { return i < args.size(); }
};

using Operation = std::function<long(Call &, bool *)>;

// Calls the body when the handle's slot holds an operation.
template <typename Slot>
Operation Op(Slot TOVAEBoxHandle::*slot, long (*body)(Call &, TOVAEBoxHandle *))
{
    // The slot is tested before the body runs, so an empty slot is reported through filled instead
    // of being called; the answer is then 0 and goes unused.
    return [slot, body](Call &c, bool *filled) -> long {
        *filled = c.handle->*slot != nullptr;
        return *filled ? body(c, c.handle) : 0;
    };
}

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

using H = TOVAEBoxHandle;

// Operation names as given on the command line, one per handle slot; each body converts the
// arguments it needs and returns the slot's answer.
const std::map<std::string, Operation> kOperations = {
    {"GpioAddrEncode", Op(&H::GpioAddrEncode, [](Call &c, H *h) -> long {
        return static_cast<long>(h->GpioAddrEncode(h, c.Arg(0)));
    })},
    {"ReadGpio", Op(&H::ReadGpio, [](Call &c, H *h) -> long {
        // Preset so the printed value shows whether ReadGpio stored anything: an untouched value
        // prints as 0x5a5a.
        uint32_t value = 0x5a5a;
        const int answer = h->ReadGpio(h, c.Arg(0), &value);
        c.out = "value=" + Hex(value);
        return answer;
    })},
    {"WriteGpio", Op(&H::WriteGpio, [](Call &c, H *h) -> long {
        return h->WriteGpio(h, static_cast<uint32_t>(c.Arg(0)));
    })},
    {"IsPowerOn", Op(&H::IsPowerOn, [](Call &c, H *h) -> long {
        uint32_t input = static_cast<uint32_t>(c.Arg(0));
        // With no argument the operation receives a null pointer in place of an input.
        return h->IsPowerOn(h, c.Has(0) ? &input : nullptr);
    })},
    {"WhichFanErr", Op(&H::WhichFanErr, [](Call &c, H *h) -> long {
        uint32_t input = static_cast<uint32_t>(c.Arg(0));
        return h->WhichFanErr(h, c.Has(0) ? &input : nullptr);
    })},
    {"FanSpeedGet", Op(&H::FanSpeedGet, [](Call &, H *h) -> long { return h->FanSpeedGet(h); })},
    {"UniqueGet", Op(&H::UniqueGet, [](Call &c, H *h) -> long {
        // The answer is always 1 here; only the text carries the result.
        c.out = std::string("text=") + h->UniqueGet(h);
        return 1;
    })},
    {"PowerControl", Op(&H::PowerControl, [](Call &c, H *h) -> long { return h->PowerControl(h, c.Arg(0)); })},
    {"LedRaidReadyControl", Op(&H::LedRaidReadyControl, [](Call &c, H *h) -> long {
        return h->LedRaidReadyControl(h, c.Arg(0));
    })},
    {"LedDiskStatusControl", Op(&H::LedDiskStatusControl, [](Call &c, H *h) -> long {
        return h->LedDiskStatusControl(h, c.Arg(0), c.Arg(1));
    })},
    {"LedDiskStatusAllControl", Op(&H::LedDiskStatusAllControl, [](Call &c, H *h) -> long {
        return h->LedDiskStatusAllControl(h, c.Arg(0));
    })},
    {"FanControl", Op(&H::FanControl, [](Call &c, H *h) -> long { return h->FanControl(h, c.Arg(0)); })},
    {"RedundantPowerStatGet", Op(&H::RedundantPowerStatGet, [](Call &c, H *h) -> long {
        // As with ReadGpio, 0x5a shows in value= when the flags were left alone.
        uint32_t flags = 0x5a;
        const int answer = h->RedundantPowerStatGet(h, &flags);
        c.out = "value=" + Hex(flags);
        return answer;
    })},
    {"DiskPathGet", Op(&H::DiskPathGet, [](Call &c, H *h) -> long {
        // The buffer's size and what it held before.
        std::vector<char> buf(static_cast<size_t>(c.Arg(0)) + 1, '\0');
        // The buffer is zeroed and one byte longer than the size passed, so it stays terminated
        // for printing even when the operation fills all the size it was given.
        if (c.Has(1))
        snprintf(buf.data(), buf.size(), "%s", c.args[1].c_str());
        const int answer = h->DiskPathGet(h, buf.data(), c.Arg(0));
        c.out = std::string("text=") + buf.data();
        return answer;
    })},
    {"ErrorProcessGet", Op(&H::ErrorProcessGet, [](Call &c, H *h) -> long {
        // 7 marks a flag left unwritten.
        int flag = 7;
        const int answer = h->ErrorProcessGet(h, &flag);
        c.out = "value=" + Hex(static_cast<uint32_t>(flag));
        return answer;
    })},
    {"MaxDiskGet", Op(&H::MaxDiskGet, [](Call &, H *h) -> long { return h->MaxDiskGet(h); })},
    {"FanNumGet", Op(&H::FanNumGet, [](Call &, H *h) -> long { return h->FanNumGet(h); })},
    {"Wait", Op(&H::Wait, [](Call &, H *h) -> long { return h->Wait(h); })},
    {"Signal", Op(&H::Signal, [](Call &, H *h) -> long { return h->Signal(h); })},
    {"PsuBuzzerMute", Op(&H::PsuBuzzerMute, [](Call &, H *h) -> long { return h->PsuBuzzerMute(h); })},
    {"PowerBtnDisableSet", Op(&H::PowerBtnDisableSet, [](Call &c, H *h) -> long {
        return h->PowerBtnDisableSet(h, c.Arg(0));
    })},
    {"IsPowerBtnDisabled", Op(&H::IsPowerBtnDisabled, [](Call &, H *h) -> long { return h->IsPowerBtnDisabled(h); })},
    {"IsSupportPowerBtnDisable", Op(&H::IsSupportPowerBtnDisable, [](Call &, H *h) -> long {
        return h->IsSupportPowerBtnDisable(h);
    })},
    {"SwitchModeGet", Op(&H::SwitchModeGet, [](Call &, H *h) -> long { return h->SwitchModeGet(h); })},
    {"DeepSleepLedCtl", Op(&H::DeepSleepLedCtl, [](Call &c, H *h) -> long {
        return h->DeepSleepLedCtl(h, c.Arg(0));
    })},
    {"LedDiskLight", Op(&H::LedDiskLight, [](Call &c, H *h) -> long { return h->LedDiskLight(h, c.Arg(0)); })},
};

int SemValue(int host)
{
    // Size 0 and no flags only look up an existing set; -1 is printed when the host has none.
    const int id = semget(TOVA_EBOX_SEM_KEY + host, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: ebox_call HOST chip|unit OPERATION [ARGUMENT...]\n");
        return kExitUsage;
    }
    const int host = atoi(argv[1]);
    // Any kind other than "unit" is treated as "chip".
    const bool unit = strcmp(argv[2], "unit") == 0;
    // The operation is checked before any handle is sought, so an unknown name exits with the
    // usage status.
    auto operation = kOperations.find(argv[3]);
    if (operation == kOperations.end()) {
        fprintf(stderr, "ebox_call: unknown operation %s\n", argv[3]);
        return kExitUsage;
    }
    TOVAEBoxHost *units = nullptr;
    TOVAEBoxHandle chip{};
    // Everything after the operation name becomes the operation's own arguments.
    Call call{nullptr, std::vector<std::string>(argv + 4, argv + argc), ""};
    if (unit) {
        // Without units the handle stays null, and the operation is given that.
        (void)TOVAEBoxHostEnum(&units);
        // The unit handle is that of the enumerated unit whose host matches; with several matches
        // the last one is used.
        for (TOVAEBoxHost *u = units; u != nullptr; u = u->next)
            if (u->host == host)
                call.handle = &u->handle;
    } else {
        const std::string path = std::string(TOVA_EBOX_HOST_DIR) + "host" + std::to_string(host) + "/";
        // A chip handle comes from the host's directory; only an answer of 1 counts as found.
        if (TOVAEBoxHandleGet(path.c_str(), &chip, host) == 1)
            call.handle = &chip;
    }
    if (call.handle == nullptr) {
        fprintf(stderr, "ebox_call: no %s handle for host %d\n", argv[2], host);
        TOVAEBoxHostListFree(units);
        return kExitNoHandle;
    }
    // What finding the handle stored is not the operation's.
    TLIBCErrSet(0, __FILE__, __LINE__);
    bool filled = false;
    const long answer = operation->second(call, &filled);
    if (filled) {
        // err and sem are read after the operation, so they show what it left behind; out follows
        // only when the body set it.
        printf("answer=%ld\nerr=0x%04X\nsem=%d\n", answer, static_cast<unsigned>(TLIBCErrGet()), SemValue(host));
        if (!call.out.empty())
            printf("%s\n", call.out.c_str());
    }
    TOVAEBoxHostListFree(units);
    // An empty slot prints nothing and exits 4, which Call reports as a test failure.
    return filled ? 0 : kExitEmptySlot;
}
