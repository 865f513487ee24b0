/*
 * Builds the simulator's configuration text and image files from a Config, starts the simulator
 * program as a child process inside the sandbox, and waits for it to announce readiness over a
 * pipe. After that, tests can read back the chip contents and the logged device requests.
 * WriteConfig emits one "key = value" line per setting, device, image, fault and flip, and writes
 * each image to its own numbered file under kRunDir. Start runs from the constructor, and Chip and
 * Requests are only meaningful after it succeeds. Stop, which the destructor also runs, ends the
 * process and detaches the device mounts.
 */
#include "tests/flashsim/flashsim_test_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "lib/unique.h"
#include "tests/sandbox/sandbox_test.h"

namespace flashsim {

namespace {

// Each FIS directory entry is 256 bytes: a NUL-padded name in its first 16 bytes, then
// little-endian 32-bit start, size and datalen at byte offsets 16, 24 and 32, with the rest left
// zero.
constexpr size_t kFisEntrySize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisStartAt = 16;
constexpr size_t kFisSizeAt = 24;
constexpr size_t kFisDatalenAt = 32;
// Given to the process wrapper as its stderr file; Start quotes process_.Errors() when the launch
// fails.
constexpr const char *kStderrPath = "/run/flashsim/stderr";

// Stores value least significant byte first at bytes[at] to bytes[at + 3], which the caller must
// already have sized; 0x040000 becomes 00 00 04 00.
void PutLe32(std::string &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Reassembles from the highest byte down, shifting earlier bytes up, so 00 00 04 00 reads as
// 0x040000; the unsigned char cast keeps a byte such as 0xFF from sign-extending.
uint32_t GetLe32(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Upper-case hex with a 0x prefix, e.g. 0x7F0000; 24 bytes hold the longest 64-bit value, 18
// characters plus the NUL.
std::string Hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The log writes names byte by byte as \xHH where a byte is not a plain
// visible character.
std::string Unescape(const std::string &word)
{
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        // Needs the backslash, an x and two more characters, so a short tail such as a trailing
        // "\x4" is copied unchanged; the two characters are parsed in base 16.
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(word.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's own increment, this moves i past all four characters of the
            // escape.
            i += 3;
        } else {
            out += word[i];
        }
    }
    return out;
}

// A line splits on whitespace into device, kind, any number of escaped arguments, the word "->"
// and the error; for "/dev/mtd1 erase 0x0 0x10000 -> 0" the args are 0x0 and 0x10000 and error is
// 0. Fewer than four words, or no "->" second to last, makes the line unreadable. Arguments are
// appended, so request must start empty.
bool ParseRequest(const std::string &line, Request *request)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.size() < 4 || words[words.size() - 2] != "->")
        return false;
    request->device = words[0];
    request->kind = words[1];
    for (size_t i = 2; i + 2 < words.size(); ++i)
        request->args.push_back(Unescape(words[i]));
    // atoi gives 0 for a word that is not a number, which then reads as success.
    request->error = std::atoi(words.back().c_str());
    return true;
}

// An empty device stands for every device and is written as "*".
std::string DevicePathOrAny(const std::string &device)
{
    return device.empty() ? "*" : device;
}

// Writes the images beside the configuration and answers its text.
std::string WriteConfig(const Config &c)
{
    std::ostringstream text;
    text << "chip = " << kChipPath << "\nlog = " << kLogPath << "\nchip_size = " << Hex(c.chipSize)
         << "\nerase_size = " << Hex(c.eraseSize) << "\nlocked = " << (c.startLocked ? 1 : 0) << "\n";
    // Stays 0 when fisDevice names no listed device, which places the directory image at the
    // chip's start.
    uint32_t fisStart = 0;
    for (const Device &d : c.devices) {
        text << "device = " << d.path << " " << Hex(d.start) << " " << Hex(d.size) << "\n";
        if (d.path == c.fisDevice)
            fisStart = d.start;
    }
    std::vector<Image> images;
    // The generated FIS directory is added only when both a FIS device and entries are given, and
    // it goes first; the Config images follow in their own order, so image.0 is the directory
    // whenever there is one.
    if (!c.fisDevice.empty()) {
        text << "fis_device = " << c.fisDevice << "\n";
        if (!c.fis.empty())
            images.push_back({fisStart, FisDirectory(c.fis)});
    }
    images.insert(images.end(), c.images.begin(), c.images.end());
    for (size_t i = 0; i < images.size(); ++i) {
        // Files are named by position, e.g. /run/flashsim/image.1, and each config line pairs a
        // chip offset with its file.
        std::string path = std::string(kRunDir) + "/image." + std::to_string(i);
        sandbox::WriteFile(path, images[i].bytes);
        text << "image = " << Hex(images[i].offset) << " " << path << "\n";
    }
    // A fault line gives device, kind, nth, error and times; "fault = * write 3 5 1" makes the
    // third write on any device fail once with error 5.
    for (const Fault &f : c.faults) {
        text << "fault = " << DevicePathOrAny(f.device) << " " << f.kind << " " << f.nth << " " << f.error
             << " " << f.times << "\n";
    }
    for (const Flip &f : c.flips)
        text << "flip = " << Hex(f.offset) << " " << Hex(f.mask) << " " << f.times << "\n";
    return text.str();
}

}  // namespace

Config BoardConfig()
{
    // The windows tile the 8 MiB chip with no gap: rd.gz at 0x340000 plus 0x490000 ends at
    // 0x7D0000, where vendor begins, and the FIS directory ends at 0x800000.
    Config c;
    c.fis = {
        {"RedBoot", 0x000000, 0x040000, 0x040000},
        {"zImage", 0x040000, 0x300000, 0x200000},
        {"rd.gz", 0x340000, 0x490000, 0x400000},
        {"vendor", 0x7D0000, 0x010000, 0x000400},
        {"RedBoot Config", 0x7E0000, 0x010000, 0x001000},
        {"FIS directory", 0x7F0000, 0x010000, 0x010000},
    };
    // /dev/mtdN gets exactly the window of the Nth entry, so device numbers follow the order of
    // fis.
    for (size_t i = 0; i < c.fis.size(); ++i)
        c.devices.push_back({"/dev/mtd" + std::to_string(i), c.fis[i].start, c.fis[i].size});
    // mtd5 is the FIS directory window at 0x7F0000, where WriteConfig places the generated
    // directory image.
    c.fisDevice = "/dev/mtd5";
    return c;
}

std::string FisDirectory(const std::vector<FisEntry> &entries)
{
    std::string bytes;
    for (const FisEntry &e : entries) {
        std::string entry(kFisEntrySize, '\0');
        // Copies at most 16 bytes of the name over the zeros, so a 16-character name leaves no NUL
        // and longer names are cut; the replaced span and the inserted text are the same length,
        // so the entry stays 256 bytes.
        entry.replace(0, std::min(e.name.size(), kFisNameSize), e.name, 0, kFisNameSize);
        PutLe32(entry, kFisStartAt, e.start);
        PutLe32(entry, kFisSizeAt, e.size);
        PutLe32(entry, kFisDatalenAt, e.datalen);
        bytes += entry;
    }
    // The terminating entry is 256 bytes of 0xFF, the value an erased chip reads as once the
    // complemented chip file is inverted.
    return bytes + std::string(kFisEntrySize, '\xFF');
}

std::vector<FisEntry> ParseFisDirectory(const std::string &bytes)
{
    std::vector<FisEntry> entries;
    // Stops at an entry whose first byte is 0xFF or when fewer than 256 bytes remain, so a
    // trailing partial entry is ignored and input without a terminator still parses.
    for (size_t at = 0; at + kFisEntrySize <= bytes.size(); at += kFisEntrySize) {
        if (static_cast<unsigned char>(bytes[at]) == 0xFF)
            break;
        std::string name = bytes.substr(at, kFisNameSize);
        // Cuts the name at its first NUL; strnlen's bound of 16 keeps a full-length name whole.
        name.resize(strnlen(name.c_str(), kFisNameSize));
        entries.push_back({name, GetLe32(bytes, at + kFisStartAt), GetLe32(bytes, at + kFisSizeAt),
                           GetLe32(bytes, at + kFisDatalenAt)});
    }
    return entries;
}

uint64_t Request::Number(size_t index) const
{
    // Base 0 lets strtoull take the 0x prefix of the logged hex; an index past the end gives 0, as
    // does text that is no number.
    return index < args.size() ? strtoull(args[index].c_str(), nullptr, 0) : 0;
}

std::ostream &operator<<(std::ostream &out, const Request &r)
{
    // Brackets keep empty arguments, and arguments that hold spaces, visible.
    out << r.device << " " << r.kind;
    for (const std::string &arg : r.args)
        out << " [" << arg << "]";
    return out << " -> " << r.error;
}

std::vector<std::string> KindsOf(const std::vector<Request> &requests, const std::string &device)
{
    std::vector<std::string> kinds;
    for (const Request &r : requests) {
        // Compares only with the last kind kept for this device, so other devices' requests
        // between two erases do not split the run: unlock, erase, erase, write gives unlock,
        // erase, write.
        if (r.device == device && (kinds.empty() || kinds.back() != r.kind))
            kinds.push_back(r.kind);
    }
    return kinds;
}

const char *SimulatorProgram()
{
    return FLASHSIM_BIN;
}

FlashSim::FlashSim(Config config)
    : config_(std::move(config)), process_("the flash simulator", kStderrPath)
{
    // The result is stored rather than thrown, so a failed start leaves an object whose Started()
    // is false and whose destructor still runs Stop.
    started_ = Start();
}

FlashSim::~FlashSim()
{
    Stop();
}

bool FlashSim::Start()
{
    if (!sandbox::Inside()) {
        ADD_FAILURE() << "the flash simulator mounts devices and runs only inside the sandbox";
        return false;
    }
    // The configuration must exist before the process starts, because its path is passed as the
    // program's argument.
    sandbox::WriteFile(kConfigPath, WriteConfig(config_));
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    bool spawned = process_.Start(SimulatorProgram(), "flashsim", kConfigPath, writeEnd.get());
    // Closing the parent's copy of the write end leaves the simulator as the only writer, so
    // WaitReady's read sees end of file when the simulator exits instead of waiting out the
    // deadline.
    writeEnd.reset();
    if (!spawned || !WaitReady(readEnd.get())) {
        ADD_FAILURE() << "the flash simulator did not start: " << process_.Errors();
        // Kills the process and detaches any mounts it may already have made before reporting
        // failure.
        process_.Kill();
        DetachMounts();
        return false;
    }
    // Each device must appear as a regular file of exactly its window size; on a mismatch this
    // returns false with the simulator still running, and the destructor's Stop ends it.
    for (const Device &d : config_.devices) {
        struct stat st {};
        if (stat(d.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != d.size) {
            ADD_FAILURE() << d.path << " does not answer as a device of " << d.size << " bytes";
            return false;
        }
    }
    return true;
}

// Reads what the simulator says until "ready"; false when it closes its end
// first, as it does when it dies, or stays silent for sandbox::kReadyLimit.
bool FlashSim::WaitReady(int pipe)
{
    auto deadline = std::chrono::steady_clock::now() + sandbox::kReadyLimit;
    std::string said;
    // Output accumulates across reads because "ready\n" may arrive split over several reads or
    // after other text.
    while (said.find("ready\n") == std::string::npos) {
        // The remaining time is recomputed on each pass from one fixed deadline, so many small
        // reads cannot stretch the total wait past kReadyLimit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipe, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error, and both end the wait as a failure.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[64];
        ssize_t got = read(pipe, buffer, sizeof buffer);
        // 0 means every writer has closed the pipe; after the write end's reset, that means the
        // simulator closed it or died.
        if (got <= 0)
            return false;
        said.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void FlashSim::Stop()
{
    // Hands DetachMounts to the process wrapper's Stop as a callback rather than calling it here.
    process_.Stop([this] { DetachMounts(); });
}

// A simulator that died leaves mounts whose every access fails.
void FlashSim::DetachMounts() const
{
    for (const Device &d : config_.devices)
        umount2(d.path.c_str(), MNT_DETACH);
}

// The chip file holds each byte's complement, so that an erased chip is sparse.
std::string FlashSim::Chip() const
{
    // The whole file is read and each byte complemented, so a chip file byte of 0x00 reads as
    // 0xFF.
    std::string chip = sandbox::ReadFile(kChipPath);
    for (char &byte : chip)
        byte = static_cast<char>(~byte);
    return chip;
}

std::string FlashSim::Chip(uint32_t offset, uint32_t length) const
{
    UniqueFd file(open(kChipPath, O_RDONLY | O_CLOEXEC));
    if (!file)
        throw std::runtime_error(std::string("open ") + kChipPath + ": " + strerror(errno));
    std::string bytes(length, '\0');
    // pread returns fewer bytes when the range runs past the chip file's end; the string is cut to
    // what was read, so the result can be short, or empty for an offset past the end.
    ssize_t got = pread(file.get(), bytes.data(), length, offset);
    if (got < 0)
        throw std::runtime_error(std::string("read ") + kChipPath + ": " + strerror(errno));
    bytes.resize(static_cast<size_t>(got));
    for (char &byte : bytes)
        byte = static_cast<char>(~byte);
    return bytes;
}

std::vector<Request> FlashSim::Requests() const
{
    std::vector<Request> requests;
    std::istringstream lines(sandbox::ReadFile(kLogPath));
    for (std::string line; std::getline(lines, line);) {
        Request r;
        // Unreadable lines are reported as test failures and left out, so the result holds only
        // the parsed requests, in log order.
        if (ParseRequest(line, &r))
            requests.push_back(r);
        else
            ADD_FAILURE() << "unreadable request log line: " << line;
    }
    return requests;
}

}  // namespace flashsim
