/*
 * Stands in for the SMART layer's drive command table (open, ioctl, close) while a Simulator
 * lives, and answers each ioctl from the Drive registered under the opened path. SimOpen counts
 * every call per path and hands out descriptors from 1000 upward. SimIoctl finds the drive, sends
 * HDIO_DRIVE_CMD, HDIO_GET_IDENTITY, SG_IO or SCSI_IOCTL_SEND_COMMAND to a handler that reads its
 * own argument layout, and then records a Request. The ATA-carrying handlers share AnswerAta. All
 * state lives in the one global State that the constructor creates and the destructor deletes, so
 * only one Simulator may exist at a time, and the Sim functions must only run while it does.
 */
#include "tests/drivesim/drive_sim.h"

#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace drivesim {

namespace {

// Size of every ATA block built or answered here. HDIO_GET_IDENTITY copies exactly this many
// bytes, and the checksum sits in its last byte.
constexpr int kBlock = 512;
// Simulated descriptors count up from here and are never reused, because nextFd only grows.
constexpr int kFirstFd = 1000;
// Written to sg_io_hdr status to report a failed command. Failures reach SG_IO callers this way,
// not through errno.
constexpr uint8_t kCheckCondition = 0x02;

// drives is keyed by path, open maps each live descriptor to its path, opens counts SimOpen calls
// per path (failed ones included), and requests keeps every recorded ioctl in order.
struct State {
    std::map<std::string, Drive> drives;
    std::map<int, std::string> open;
    std::map<std::string, int> opens;
    std::vector<Request> requests;
    int nextFd = kFirstFd;
};

// Non-null exactly while a Simulator exists. gSaved holds the table it replaced, which the
// destructor puts back.
State *gState = nullptr;
TOVADriveCommandOps gSaved;

// Sums the first 511 bytes mod 256 and stores the negation in the last byte, so the whole block
// sums to 0. Example: a first-511 sum of 0xB5 gives 0x4B, and 0xB5 + 0x4B = 0x100. The block must
// hold at least 512 bytes.
Bytes WithChecksum(Bytes block)
{
    uint8_t sum = 0;
    for (int i = 0; i < kBlock - 1; ++i)
        sum = static_cast<uint8_t>(sum + block[i]);
    block[kBlock - 1] = static_cast<uint8_t>(-sum);
    return block;
}

// Pads with spaces (or truncates) to length, then swaps each character pair so the first of the
// two lands in the odd byte, the high byte of a little-endian word. Example: "AB" at offset 20
// puts 'B' in byte 20 and 'A' in byte 21.
void PutAtaString(Bytes &block, size_t offset, const std::string &text, size_t length)
{
    std::string padded = text;
    padded.resize(length, ' ');
    for (size_t i = 0; i < length; i += 2) {
        block[offset + i] = static_cast<uint8_t>(padded[i + 1]);
        block[offset + i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

// What an ATA command gives: data in, or the power mode, or an error.
struct AtaAnswer {
    // errno to report when non-zero. data is what a data-in command transfers. count is the value
    // returned in the sector count register.
    int error = 0;
    std::optional<Bytes> data;
    std::optional<uint8_t> count;
};

// Packet drives are recognised by bit 7 of byte 1, which is bit 15 of word 0 in the identify block
// that IdentifyBlock sets. Commands 0xB0, 0xEC, 0xA1, 0xE5, 0xE0 and 0xE3 are answered. Any other
// command, and any 0xB0 feature not listed, gives EIO.
AtaAnswer AnswerAta(const Drive &drive, uint8_t command, uint8_t feature, uint8_t lbaLow)
{
    const bool packet = drive.identify.size() == kBlock && (drive.identify[1] & 0x80) != 0;
    switch (command) {
    case 0xB0:
        switch (feature) {
        // Feature 0xD8 succeeds with neither data nor count.
        case 0xD8: return {};
        // A drive whose values block is empty fails this with EIO, and the same holds for
        // thresholds below.
        case 0xD0: return {drive.values.empty() ? EIO : 0, drive.values, std::nullopt};
        case 0xD1: return {drive.thresholds.empty() ? EIO : 0, drive.thresholds, std::nullopt};
        // Every byte of the returned block is the lbaLow that was sent, so a test can see which
        // value reached the drive.
        case 0xD5: return {0, Bytes(kBlock, lbaLow), std::nullopt};
        default: return {EIO, std::nullopt, std::nullopt};
        }
    case 0xEC:
    case 0xA1:
        // 0xEC answers only non-packet drives and 0xA1 only packet ones. Example: asking 0xEC of a
        // drive built with packet=true gives EIO, and so does an empty identify.
        if (drive.identify.empty() || packet != (command == 0xA1))
            return {EIO, std::nullopt, std::nullopt};
        return {0, drive.identify, std::nullopt};
    // The power mode travels in the count, 0xFF unless the fixture sets another value.
    case 0xE5: return {0, std::nullopt, drive.powerMode};
    case 0xE0:
    case 0xE3: return {};
    default: return {EIO, std::nullopt, std::nullopt};
    }
}

// Copies what the drive gives into a data-in buffer of `size` bytes; the
// number of bytes copied.
size_t Deliver(const Drive &drive, const Bytes &data, void *buffer, size_t size)
{
    // Copies the smallest of the buffer size, the data size and transferLimit (when it is 0 or
    // more); buffer bytes past that are left alone. Example: a 512-byte block with transferLimit
    // 100 delivers 100 bytes.
    size_t length = std::min(size, data.size());
    if (drive.transferLimit >= 0)
        length = std::min(length, static_cast<size_t>(drive.transferLimit));
    memcpy(buffer, data.data(), length);
    return length;
}

// Follows the ioctl convention: errno carries the reason and the return value is -1.
int Fail(int error)
{
    errno = error;
    return -1;
}

// args holds command, lbaLow, feature and count in bytes 0 to 3, and data goes from byte 4. A null
// args is a probe answered only from probeErrno. Data is written only when args[3] is non-zero, so
// the buffer then needs 4 + 512 bytes. A returned count overwrites args[2].
int DriveCmd(Drive &drive, Request &r, uint8_t *args)
{
    if (args == nullptr)
        return drive.probeErrno != 0 ? Fail(drive.probeErrno) : 0;
    // The four register bytes are recorded before answering, so a failing command still shows what
    // was sent.
    r.command.assign(args, args + 4);
    AtaAnswer answer = AnswerAta(drive, args[0], args[2], args[1]);
    if (answer.error != 0)
        return Fail(answer.error);
    if (answer.data && args[3] != 0)
        Deliver(drive, *answer.data, args + 4, kBlock);
    if (answer.count)
        args[2] = *answer.count;
    return 0;
}

// The argument is 8 bytes followed by a 16-byte area, and all 24 bytes are recorded. Command,
// lbaLow, feature and count sit at area offsets 6 to 9. Returned data overwrites the area from
// offset 6, so the buffer needs 8 + 6 + 512 bytes.
int Marvell(Drive &drive, Request &r, uint8_t *block)
{
    if (block == nullptr)
        return drive.probeErrno != 0 ? Fail(drive.probeErrno) : 0;
    r.command.assign(block, block + 8 + 16);
    uint8_t *area = block + 8;
    AtaAnswer answer = AnswerAta(drive, area[6], area[8], area[7]);
    if (answer.error != 0)
        return Fail(answer.error);
    if (answer.data && area[9] != 0)
        Deliver(drive, *answer.data, area + 6, kBlock);
    if (answer.count)
        area[9] = *answer.count;
    return 0;
}

// For 0x12, bit 0 of cdb[1] asks for a page: page 0x80 gives serialPage and any other page gives
// nothing; without the bit it gives the inquiry data. For 0x4D, only page code 0x0D (the low six
// bits of cdb[2]) gives temperaturePage. An empty answer delivers nothing, so resid stays at the
// full length.
Bytes ScsiData(const Drive &drive, const uint8_t *cdb)
{
    switch (cdb[0]) {
    case 0x12:
        if ((cdb[1] & 1) != 0)
            return cdb[2] == 0x80 ? drive.serialPage : Bytes{};
        return drive.inquiry;
    case 0x4D: return (cdb[2] & 0x3F) == 0x0D ? drive.temperaturePage : Bytes{};
    default: return {};
    }
}

// Records the command block, direction, length and time-out before anything can fail. Every path
// returns 0, so failures show only in status and the sense data.
int SgIo(Drive &drive, Request &r, sg_io_hdr_t *io)
{
    r.command.assign(io->cmdp, io->cmdp + io->cmd_len);
    r.direction = io->dxfer_direction;
    r.length = io->dxfer_len;
    r.timeout = io->timeout;
    io->status = 0;
    io->sb_len_wr = 0;
    // resid starts at the full requested length and shrinks by what Deliver copies. Example: a
    // 512-byte read with transferLimit 200 leaves resid 312.
    io->resid = static_cast<int>(io->dxfer_len);
    // Configured sense data overrides every command: status is set, the sense data is cut to
    // mx_sb_len, and no data is sent.
    if (!drive.checkConditionSense.empty()) {
        io->status = kCheckCondition;
        io->sb_len_wr = static_cast<uint8_t>(std::min<size_t>(io->mx_sb_len, drive.checkConditionSense.size()));
        memcpy(io->sbp, drive.checkConditionSense.data(), io->sb_len_wr);
        return 0;
    }
    const uint8_t *cdb = io->cmdp;
    Bytes data;
    if (cdb[0] == 0x85) {
        // For the 0x85 command block, the command comes from cdb[14], the feature from cdb[4] and
        // lbaLow from cdb[8].
        AtaAnswer answer = AnswerAta(drive, cdb[14], cdb[4], cdb[8]);
        if (answer.error != 0) {
            // An ATA error becomes a check condition with no sense bytes written.
            io->status = kCheckCondition;
            return 0;
        }
        if (answer.data)
            data = *answer.data;
        // The registers come back in an ATA status return descriptor.
        if (answer.count && (cdb[2] & 0x20) != 0 && !drive.noSenseData && io->mx_sb_len >= 14) {
            // Descriptor-format sense: descriptor code 0x09 starts at byte 8, and the returned
            // count goes in byte 13, the descriptor's low count byte. Status stays 0.
            uint8_t sense[14] = {0x72, 0, 0, 0, 0, 0, 0, 14, 0x09, 0x0C, 0, 0, 0, *answer.count};
            memcpy(io->sbp, sense, sizeof sense);
            io->sb_len_wr = sizeof sense;
        }
    } else {
        data = ScsiData(drive, cdb);
    }
    // Only data-in transfers with a buffer receive data. Other directions keep resid at dxfer_len.
    if (io->dxfer_direction == SG_DXFER_FROM_DEV && io->dxferp != nullptr)
        io->resid -= static_cast<int>(Deliver(drive, data, io->dxferp, io->dxfer_len));
    return 0;
}

// The count goes up before the path is checked, so Opens also counts attempts that end in ENOENT.
// flags is ignored.
int SimOpen(const char *path, int flags)
{
    (void)flags;
    ++gState->opens[path];
    if (gState->drives.count(path) == 0)
        return Fail(ENOENT);
    int fd = gState->nextFd++;
    gState->open[fd] = path;
    return fd;
}

int SimIoctl(int fd, unsigned long request, void *arg)
{
    // An unknown descriptor fails with EBADF and is not recorded.
    auto open = gState->open.find(fd);
    if (open == gState->open.end())
        return Fail(EBADF);
    Drive &drive = gState->drives.at(open->second);
    Request r;
    r.path = open->second;
    r.request = request;
    r.euid = geteuid();
    int result;
    // A non-zero failCount fails the request before any handler runs. A positive count goes down
    // by one each time; a negative one never reaches 0, so every request fails. Example: failCount
    // 2 fails two ioctls, and the third is answered normally.
    if (drive.failCount != 0) {
        if (drive.failCount > 0)
            --drive.failCount;
        result = Fail(drive.failErrno);
        // Even a forced failure records the command bytes for SG_IO and HDIO_DRIVE_CMD, but the
        // SG_IO header fields are not touched.
        if (request == SG_IO) {
            auto *io = static_cast<sg_io_hdr_t *>(arg);
            r.command.assign(io->cmdp, io->cmdp + io->cmd_len);
        } else if (request == HDIO_DRIVE_CMD && arg != nullptr) {
            r.command.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + 4);
        }
    } else if (request == HDIO_DRIVE_CMD) {
        result = DriveCmd(drive, r, static_cast<uint8_t *>(arg));
    } else if (request == HDIO_GET_IDENTITY) {
        // Copies a fixed 512 bytes into arg and records no command bytes.
        result = drive.identify.empty() ? Fail(EIO) : (memcpy(arg, drive.identify.data(), kBlock), 0);
    } else if (request == SG_IO) {
        result = SgIo(drive, r, static_cast<sg_io_hdr_t *>(arg));
    } else if (request == SCSI_IOCTL_SEND_COMMAND) {
        result = Marvell(drive, r, static_cast<uint8_t *>(arg));
    } else {
        // Requests of an unknown kind fail with ENOTTY and are still recorded.
        result = Fail(ENOTTY);
    }
    // errno is kept across push_back so the caller sees the value Fail set, whatever recording
    // does to it.
    const int saved = errno;
    gState->requests.push_back(r);
    errno = saved;
    return result;
}

// Closing an unknown or already closed descriptor gives EBADF.
int SimClose(int fd)
{
    return gState->open.erase(fd) == 1 ? 0 : Fail(EBADF);
}

}  // namespace

// Byte 0 is set to 0x10. Up to 30 entries of 12 bytes start at byte 2, and further attributes are
// dropped. Each entry puts id at 0, current at 3 and 4, and up to six raw bytes from 5; a shorter
// raw leaves zeros. Example: the second attribute starts at byte 14.
Bytes SmartBlock(const std::vector<Attribute> &attributes)
{
    Bytes block(kBlock, 0);
    block[0] = 0x10;
    for (size_t i = 0; i < attributes.size() && i < 30; ++i) {
        uint8_t *entry = block.data() + 2 + i * 12;
        entry[0] = attributes[i].id;
        entry[3] = attributes[i].current;
        entry[4] = attributes[i].current;
        std::copy_n(attributes[i].raw.begin(), std::min<size_t>(6, attributes[i].raw.size()), entry + 5);
    }
    return WithChecksum(block);
}

// The serial fills bytes 20 to 39 and the firmware bytes 46 to 53. packet sets byte 1 to 0x85,
// whose bit 7 AnswerAta tests. Byte 510 is written before the checksum, because the checksum
// covers it.
Bytes IdentifyBlock(const std::string &serial, const std::string &firmware, bool packet)
{
    Bytes block(kBlock, 0);
    if (packet)
        block[1] = 0x85;
    PutAtaString(block, 20, serial, 20);
    PutAtaString(block, 46, firmware, 8);
    block[510] = 0xA5;
    return WithChecksum(block);
}

// The 36 bytes start as spaces. Byte 4 is 31, the count of bytes after byte 4. Up to four revision
// characters go at 32 to 35, and unused positions stay spaces.
Bytes InquiryData(const std::string &revision)
{
    Bytes data(36, ' ');
    data[0] = 0;
    data[4] = 31;
    for (size_t i = 0; i < 4 && i < revision.size(); ++i)
        data[32 + i] = static_cast<uint8_t>(revision[i]);
    return data;
}

// A four-byte header (page code 0x80 in byte 1, length in byte 3) followed by the text. The length
// byte keeps only the low 8 bits of the size.
Bytes SerialPage(const std::string &text)
{
    Bytes page(4 + text.size(), 0);
    page[1] = 0x80;
    page[3] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), page.begin() + 4);
    return page;
}

// Sixteen bytes: a header with page length 12, then two parameters. Parameter 0 carries celsius at
// byte 9, and parameter 1 carries 60 at byte 15. pageCode goes into byte 0 as given.
Bytes TemperaturePage(uint8_t celsius, uint8_t pageCode)
{
    return {pageCode, 0, 0, 12, 0, 0, 3, 2, 0, celsius, 0, 1, 3, 2, 0, 60};
}

// The table is saved before it is overwritten, so the destructor can restore it. A second live
// Simulator throws std::logic_error before anything changes.
Simulator::Simulator()
{
    if (gState != nullptr)
        throw std::logic_error("one drive simulator at a time");
    gState = new State;
    gSaved = gTOVADriveCommandOps;
    gTOVADriveCommandOps = {SimOpen, SimIoctl, SimClose};
}

Simulator::~Simulator()
{
    // The table is restored before the state is freed, so no simulated call runs on deleted state.
    gTOVADriveCommandOps = gSaved;
    delete gState;
    gState = nullptr;
}

// Replaces any drive already at path. The returned reference stays valid until the Simulator is
// destroyed, and changes through it affect later requests.
Drive &Simulator::Add(const std::string &path, const Drive &drive)
{
    return gState->drives[path] = drive;
}

Drive &Simulator::At(const std::string &path)
{
    // Throws std::out_of_range for a path never added.
    return gState->drives.at(path);
}

const std::vector<Request> &Simulator::Requests() const
{
    // A reference into the shared state, valid only while this Simulator lives.
    return gState->requests;
}

std::vector<Request> Simulator::RequestsTo(const std::string &path) const
{
    std::vector<Request> to;
    for (const Request &r : gState->requests) {
        if (r.path == path)
            to.push_back(r);
    }
    return to;
}

int Simulator::Opens(const std::string &path) const
{
    auto found = gState->opens.find(path);
    return found == gState->opens.end() ? 0 : found->second;
}

int Simulator::OpenCount() const
{
    return static_cast<int>(gState->open.size());
}

// piece holds two hex digits and the terminator. Example: {0xB0, 0x0D} gives "b0 0d", and an empty
// input gives "".
std::string Hex(const Bytes &bytes)
{
    std::string text;
    char piece[4];
    for (uint8_t byte : bytes) {
        snprintf(piece, sizeof piece, "%02x", byte);
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    return text;
}

}  // namespace drivesim
