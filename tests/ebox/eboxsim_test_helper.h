// Runs the simulated chips of expansion units (eboxsim) behind their hosts'
// GPIO files for one test, and gives the test what each chip was sent.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fusesim/fusesim_test_helper.h"

namespace eboxsim {

// One chip as the simulator starts it: "key=value" words of its state and
// injections (eboxsim_main.cpp): "on=0", "supplies=3", "switch=1",
// "fans=0,0x4" (failed fans per read), "fanstate=1" (3xxx), "out=0x800"
// (3xxx outputs), "fanpin=6", "readback=6", "pin17=0x40", "pin20=0x2"
// (9705), "failcmd=N" (the nth command fails), "failfrom=N" (every command
// from the nth on fails), "noreply=N" (the nth read of the reply finds none).
struct SimChip {
    int host;
    bool is9705;
    std::vector<std::string> state = {};
};

// One line of the chip's log: "cmd" (a command, value), "cmd-failed",
// "reply" (value), "reply-none", "power" (value 1 on, 0 off) or "error"
// (text), at the virtual clock's lead in nanoseconds.
struct Event {
    int host;
    int64_t at;
    std::string kind;
    uint32_t value = 0;
    std::string text = {};
};
std::ostream &operator<<(std::ostream &out, const Event &event);

class EBoxSim {
public:
    // Starts the chips, their GPIO files made empty first; records a test
    // failure when they do not come up.
    explicit EBoxSim(const std::vector<SimChip> &chips);
    EBoxSim(const EBoxSim &) = delete;
    EBoxSim &operator=(const EBoxSim &) = delete;
    // Stops the simulator and records a failure for every protocol error
    // it logged.
    ~EBoxSim();

    bool Started() const { return started_; }
    std::vector<Event> Events() const;
    // The commands the host's chip took, in order (failed ones included).
    std::vector<uint32_t> Commands(int host) const;
    // The protocol errors logged so far.
    std::vector<std::string> Errors() const;
    // Those logged since the last call, for a test of the simulator itself:
    // those it took are not failures of the test.
    std::vector<std::string> TakeErrors();

private:
    std::vector<int> hosts_;
    fusesim::Process process_;
    bool started_ = false;
    size_t errorsTaken_ = 0;
};

}  // namespace eboxsim
