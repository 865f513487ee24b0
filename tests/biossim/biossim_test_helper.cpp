/*
 * Runs the biossim program inside the sandbox for one test. It writes a config whose device and
 * log paths are fixed under /run/biossim, starts the program, and waits until the device path is
 * mounted. Requests re-reads the whole log on each call and turns every line back into a Request.
 * SerialPort mounts a private devpts instance and links /dev/ttyS1 to its slave end, so bytes
 * written to the port are read from the held master.
 */
#include "tests/biossim/biossim_test_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tests/sandbox/sandbox_test.h"

namespace biossim {

namespace {

constexpr const char *kConfigPath = "/run/biossim/config";
constexpr const char *kLogPath = "/run/biossim/requests.log";
constexpr const char *kStderrPath = "/run/biossim/stderr";
constexpr const char *kSerialPath = "/dev/ttyS1";
constexpr const char *kPtsDir = "/dev/pts";

// Produces exactly the lines ParseConfig accepts. The time bytes are widened to unsigned so they
// print as numbers, not characters.
std::string ConfigText(const Config &c)
{
    std::ostringstream text;
    text << "device = " << kDevicePath << "\nlog = " << kLogPath << "\nebox_support = " << c.eboxSupport
         << "\ncommand_result = " << c.commandResult << "\ntime = " << unsigned{c.time[0]} << " "
         << unsigned{c.time[1]} << " " << unsigned{c.time[2]} << "\n";
    for (const auto &[kind, error] : c.faults)
        text << "fault = " << kind << " " << error << "\n";
    return text.str();
}

// Reverses HexBytes: "-" gives an empty string and "01ab" gives bytes 0x01 and 0xab. An odd
// trailing digit is dropped.
std::string Unhex(const std::string &text)
{
    if (text == "-")
        return "";
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

// Prints the bytes in hex, for example "time [050c0a] -> 0".
std::ostream &operator<<(std::ostream &out, const Request &r)
{
    out << r.kind << " [";
    for (unsigned char c : r.bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", c);
        out << hex;
    }
    return out << "] -> " << r.error;
}

const char *SimulatorProgram()
{
    return BIOSSIM_BIN;
}

// Outside the sandbox nothing is started and started_ stays false. Readiness means the device path
// is mounted while the process is still running.
BiosSim::BiosSim(Config config) : process_("the device simulator", kStderrPath)
{
    if (!sandbox::Inside()) {
        ADD_FAILURE() << "the device simulator mounts a device and runs only inside the sandbox";
        return;
    }
    sandbox::WriteFile(kConfigPath, ConfigText(config));
    started_ = process_.Start(SimulatorProgram(), "biossim", kConfigPath) &&
               sandbox::AwaitReady([] { return sandbox::IsMounted(kDevicePath); }, process_.pid());
    if (!started_)
        ADD_FAILURE() << "the device simulator did not start: " << process_.Errors();
}

BiosSim::~BiosSim()
{
    Stop();
}

void BiosSim::Stop()
{
    // Passes an unmount of the device path with MNT_DETACH to the process stop.
    process_.Stop([] { umount2(kDevicePath, MNT_DETACH); });
}

// open and ioctl lines keep their second word as text (the access mode or the hex number); all
// other kinds are unhexed. An unreadable line records a failure and is skipped.
std::vector<Request> BiosSim::Requests() const
{
    std::vector<Request> requests;
    std::istringstream lines(sandbox::ReadFile(kLogPath));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, bytes, arrow;
        int error = 0;
        if (!(words >> kind >> bytes >> arrow >> error) || arrow != "->") {
            ADD_FAILURE() << "unreadable request log line: " << line;
            continue;
        }
        requests.push_back({kind, kind == "open" || kind == "ioctl" ? bytes : Unhex(bytes), error});
    }
    return requests;
}

std::vector<Request> BiosSim::Requests(const std::string &kind) const
{
    std::vector<Request> chosen;
    for (const Request &r : Requests())
        if (r.kind == kind)
            chosen.push_back(r);
    return chosen;
}

// A private pseudo-terminal instance, so that the sandbox's /dev needs no
// host terminals; the port is a link to its far end.
SerialPort::SerialPort()
{
    // An existing directory is fine, so the result is ignored.
    mkdir(kPtsDir, 0755);
    if (mount("devpts", kPtsDir, "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        ADD_FAILURE() << "mount devpts: " << strerror(errno);
        return;
    }
    // Non-blocking, so the drain loop in Received ends when no bytes are waiting instead of
    // blocking.
    master_.reset(open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    char far[64];
    if (!master_ || unlockpt(master_.get()) != 0 || ptsname_r(master_.get(), far, sizeof far) != 0) {
        ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
        return;
    }
    // Removes any earlier file or link, so symlink does not fail with EEXIST.
    unlink(kSerialPath);
    if (symlink(far, kSerialPath) != 0)
        ADD_FAILURE() << "link " << kSerialPath << ": " << strerror(errno);
}

// The link is removed and the master closed before devpts is unmounted.
SerialPort::~SerialPort()
{
    unlink(kSerialPath);
    master_.reset();
    umount2(kPtsDir, MNT_DETACH);
}

// drain appends everything readable until read returns 0 or -1. It is retried until count bytes
// have arrived or the wait gives up, and a final drain collects whatever else is there.
std::string SerialPort::Received(size_t count)
{
    std::string bytes;
    auto drain = [&] {
        char block[256];
        for (ssize_t got; (got = read(master_.get(), block, sizeof block)) > 0;)
            bytes.append(block, static_cast<size_t>(got));
        return bytes.size() >= count;
    };
    // The terminal passes written bytes on to this end a moment later.
    sandbox::AwaitReady(drain);
    drain();
    return bytes;
}

}  // namespace biossim
