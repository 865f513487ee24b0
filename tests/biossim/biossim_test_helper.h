// Runs the simulated hardware-control device for one test and gives the test
// every request it received with the bytes it carried; gives the board's
// second serial port as a pseudo-terminal the test reads.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/fusesim/fusesim_test_helper.h"

namespace biossim {

constexpr const char *kDevicePath = "/dev/tovabios";
constexpr const char *kRunDir = "/run/biossim";

struct Config {
    int eboxSupport = 0;     // the value the support request fills in
    int commandResult = 0;   // what the command request answers (0 or more)
    unsigned char time[3] = {0, 0, 0};  // seconds, minutes, hours
    // Kind ("open", "support", "command", "poweron", "time"): the errno with
    // which every such request fails.
    std::map<std::string, int> faults;
};

// One request as the device saw it: its kind ("open", the four kinds above,
// or "ioctl" for an unknown number), what it carried, and what it answered.
struct Request {
    std::string kind;
    std::string bytes;  // the record passed in; for "open" the access mode
    int error = 0;
    bool operator==(const Request &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Request &request);

// The bytes of a record as a request carries them.
template <typename Record>
std::string BytesOf(const Record &record)
{
    return std::string(reinterpret_cast<const char *>(&record), sizeof record);
}

// The simulator program, for tests that run it themselves.
const char *SimulatorProgram();

class BiosSim {
public:
    // Starts the simulator and waits until the device answers; records a
    // test failure when it does not.
    explicit BiosSim(Config config = {});
    BiosSim(const BiosSim &) = delete;
    BiosSim &operator=(const BiosSim &) = delete;
    ~BiosSim();

    bool Started() const { return started_; }
    // Ends the simulator; records a test failure when it does not end cleanly.
    void Stop();
    std::vector<Request> Requests() const;
    // The requests of one kind, in order.
    std::vector<Request> Requests(const std::string &kind) const;

private:
    fusesim::Process process_;
    bool started_ = false;
};

// "/dev/ttyS1" as the far end of a pseudo-terminal that the test holds.
class SerialPort {
public:
    SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;
    ~SerialPort();
    // The next count bytes written to the port (fewer when they do not come
    // within sandbox::kReadyLimit), then whatever else is there already.
    std::string Received(size_t count);

private:
    UniqueFd master_;
};

}  // namespace biossim
