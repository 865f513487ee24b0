// What the tests of the chips' and units' operations share: chips made in
// the kernel's shape with a simulated chip behind each GPIO file, and one
// operation called in a program on the virtual clock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/biossim/biossim_test_helper.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/ebox/eboxsim_test_helper.h"

namespace chipsim {

// What one call of an operation answered.
struct Result {
    // A constructor rather than member defaults: at -O3, g++ 12 takes the
    // string of an aggregate in a table for one read uninitialised.
    Result(int a = 0, int e = 0, int s = 0, std::string o = {}) : answer(a), err(e), sem(s), out(std::move(o)) {}
    int answer;
    int err;  // TLIBC_ERR after the call
    int sem;  // the host semaphore's value after the call
    std::string out;  // "value=0x..." or "text=..." when the operation gives back more
    bool operator==(const Result &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Result &r);

// One chip: its info file (with "error_handle" as given, "no" when empty)
// and its simulated state.
struct TestChip {
    eboxfix::Chip info;
    std::vector<std::string> state = {};
};

// A chip of the family of the model word, at the host, as its unit's head
// (emid "0") or a chained chip.
TestChip Chip(int host, const std::string &unique, const std::string &emid = "0",
              std::vector<std::string> state = {});

// The virtual clock's lead at each command the host's chip took, from the
// first: how far apart they came.
std::vector<int64_t> CommandTimes(const eboxsim::EBoxSim &sim, int host);
inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kUs = 1'000;

// 9705 commands: a read of the pin (the address with both strobes high,
// the read strobe low, both high again), a write of the addressed data (the
// write strobe pulses low), and sequences joined.
std::vector<uint32_t> Read9705(int pin);
std::vector<uint32_t> Write9705(uint32_t data);
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts);

// The arguments after the operation's name are its own; kind is "chip" or
// "unit". A call that could not be made fails the test and answers -99.
Result Call(int host, const std::string &kind, const std::string &operation,
            const std::vector<std::string> &args = {});
// The environment a call runs with (the virtual clock's).
std::vector<std::string> CallEnvironment();
// The argument vector of a call, for tests that start it themselves.
std::vector<std::string> CallArgv(int host, const std::string &kind, const std::string &operation,
                                  const std::vector<std::string> &args = {});
const char *CallProgram();

// The hardware-control device that says units are supported, the chips'
// hosts and their simulated chips, for one test.
class Machine {
public:
    explicit Machine(const std::vector<TestChip> &chips);
    eboxsim::EBoxSim &sim() { return *sim_; }

private:
    biossim::BiosSim bios_;
    std::unique_ptr<eboxsim::EBoxSim> sim_;
};

}  // namespace chipsim
