// Simulated drives for tests: takes the place of the drive-request table of
// the SMART layer for as long as it lives, answers each request from the
// fixture drive at the opened path, and records every request with its
// exact command bytes and the effective user it was sent as.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "smartctl/smartctl.h"

namespace drivesim {

using Bytes = std::vector<uint8_t>;

// One SMART attribute entry: id, current value and the six raw bytes.
struct Attribute {
    uint8_t id;
    uint8_t current;
    Bytes raw;
};

// A 512-byte SMART values or thresholds block with its checksum.
Bytes SmartBlock(const std::vector<Attribute> &attributes);
// A 512-byte identify block: serial (20 characters) and firmware (8), each
// word with its first character in the high byte, signature 0xA5 and the
// checksum; packet sets bit 15 of word 0.
Bytes IdentifyBlock(const std::string &serial, const std::string &firmware, bool packet = false);
// Standard inquiry data (36 bytes) with the product revision level.
Bytes InquiryData(const std::string &revision);
// The unit serial number page (0x80) holding text.
Bytes SerialPage(const std::string &text);
// The temperature log page (0x0D) with the current temperature.
Bytes TemperaturePage(uint8_t celsius, uint8_t pageCode = 0x0D);

struct Drive {
    Bytes identify;  // ATA drives; empty for SCSI ones
    Bytes values;
    Bytes thresholds;
    Bytes inquiry;
    Bytes serialPage;
    Bytes temperaturePage;
    uint8_t powerMode = 0xFF;
    // The answer to a request sent without argument.
    int probeErrno = 0;
    // The next failCount requests (-1: all) fail with failErrno.
    int failCount = 0;
    int failErrno = 5;  // EIO
    // At most this many bytes reach a data-in buffer (-1: all).
    int transferLimit = -1;
    // SG_IO answers CHECK CONDITION with this sense data when not empty.
    Bytes checkConditionSense;
    // A translation layer that returns no sense data for CHECK POWER MODE.
    bool noSenseData = false;
};

struct Request {
    std::string path;
    unsigned long request;  // SG_IO, HDIO_DRIVE_CMD, HDIO_GET_IDENTITY or SCSI_IOCTL_SEND_COMMAND
    Bytes command;          // registers, command block, or lengths and command area
    int direction = 0;      // SG_IO: the transfer's direction and length, and time-out
    unsigned length = 0;
    unsigned timeout = 0;
    uid_t euid = 0;
};

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The drive answers at its path (as opened: "/dev/sda").
    Drive &Add(const std::string &path, const Drive &drive);
    Drive &At(const std::string &path);
    // Every request so far, in order; the requests to one drive; its opens.
    const std::vector<Request> &Requests() const;
    std::vector<Request> RequestsTo(const std::string &path) const;
    int Opens(const std::string &path) const;
    // Descriptors opened and not yet closed.
    int OpenCount() const;
};

// "b0 00 d0 01": the bytes in lower-case hexadecimal, blank-separated.
std::string Hex(const Bytes &bytes);

}  // namespace drivesim
