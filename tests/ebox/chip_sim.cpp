/*
 * Builds the chips a test describes and runs one operation through the ebox_call program on the
 * virtual clock, turning its printed lines back into a Result. Machine ties the pieces together:
 * its hardware-control simulation is built first, then each chip's host files are written before
 * the simulated chips are handed to EBoxSim, so a test constructs a Machine before making any
 * Call.
 */
#include "tests/ebox/chip_sim.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ebox/ebox_model.h"
#include "tests/sandbox/sandbox_test.h"

namespace chipsim {

std::ostream &operator<<(std::ostream &out, const Result &r)
{
    char err[16];
    // Printed in hex the way ebox_call prints TLIBC_ERR, so an expected and an actual value read
    // alike in a failure message.
    snprintf(err, sizeof err, "0x%04X", static_cast<unsigned>(r.err));
    return out << "{answer " << r.answer << " err " << err << " sem " << r.sem << " '" << r.out << "'}";
}

TestChip Chip(int host, const std::string &unique, const std::string &emid, std::vector<std::string> state)
{
    // The family follows the unique text: one starting with "QS" is a 9705 chip, any other a 3826.
    bool is9705 = unique.rfind("QS", 0) == 0;
    // Each host gets its own disk letter counting from b: host 0 lists /dev/sdb, host 2 /dev/sdd;
    // error_handle is always written as "no".
    eboxfix::Chip info{.host = host,
                       .deviceId = is9705 ? eboxfix::k9705 : eboxfix::k3826,
                       .emid = emid,
                       .unique = unique,
                       .devices = "/dev/sd" + std::string(1, static_cast<char>('b' + host)),
                       .extra = {{TOVA_EBOX_KEY_ERROR_HANDLE, "no"}}};
    return {info, std::move(state)};
}

std::vector<int64_t> CommandTimes(const eboxsim::EBoxSim &sim, int host)
{
    std::vector<int64_t> times;
    // Times are offsets from the host's first command, failed ones included, so the first entry is
    // 0 and a host with no commands gives an empty list.
    int64_t first = -1;
    for (const eboxsim::Event &e : sim.Events()) {
        if (e.host != host || (e.kind != "cmd" && e.kind != "cmd-failed"))
            continue;
        if (first < 0)
            first = e.at;
        times.push_back(e.at - first);
    }
    return times;
}

std::vector<uint32_t> Read9705(int pin)
{
    // Pins count from 16 in the bits from bit 10 up: pin 17 gives 0x400, so the read is 0x700,
    // 0x500, 0x700.
    const uint32_t address = static_cast<uint32_t>(pin - 16) << 10;
    return {address | 0x300, address | 0x100, address | 0x300};
}

std::vector<uint32_t> Write9705(uint32_t data)
{
    // The data must already carry its pin's address bits, shifted as Read9705 shifts them.
    return {data | 0x300, data | 0x200, data | 0x300};
}

std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t> &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const char *CallProgram()
{
    return EBOX_CALL;
}

std::vector<std::string> CallEnvironment()
{
    return sandbox::VirtualClockEnvironment();
}

std::vector<std::string> CallArgv(int host, const std::string &kind, const std::string &operation,
                                  const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"ebox_call", std::to_string(host), kind, operation};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result Call(int host, const std::string &kind, const std::string &operation, const std::vector<std::string> &args)
{
    const sandbox::RunResult run =
        sandbox::Run(EBOX_CALL, CallArgv(host, kind, operation, args), "", CallEnvironment());
    // A non-zero status also covers ebox_call rejecting an unknown operation, finding no handle or
    // finding an empty slot, none of which print a result.
    if (run.status != 0) {
        ADD_FAILURE() << operation << " on host " << host << ": status " << run.status << ": " << run.err;
        return {-99};
    }
    Result r;
    std::istringstream lines(run.out);
    // Keys are matched at the start of each line; err is parsed as hex, and any other line (value=
    // or text=) becomes out, the last one winning.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("answer=", 0) == 0)
            r.answer = std::stoi(line.substr(7));
        else if (line.rfind("err=", 0) == 0)
            r.err = std::stoi(line.substr(4), nullptr, 16);
        else if (line.rfind("sem=", 0) == 0)
            r.sem = std::stoi(line.substr(4));
        else
            r.out = line;
    }
    return r;
}

namespace {

std::vector<eboxsim::SimChip> SimChips(const std::vector<TestChip> &chips)
{
    std::vector<eboxsim::SimChip> simChips;
    for (const TestChip &chip : chips) {
        eboxfix::AddChip(chip.info);
        // AddChip runs here so each chip's host files are written before EBoxSim is given the
        // chips.
        simChips.push_back({chip.info.host, TOVAEBoxIs9705(chip.info.deviceId.c_str()) == 1, chip.state});
    }
    return simChips;
}

}  // namespace

Machine::Machine(const std::vector<TestChip> &chips)
    : bios_(eboxfix::Support(1)), sim_(std::make_unique<eboxsim::EBoxSim>(SimChips(chips)))
{
}

}  // namespace chipsim
