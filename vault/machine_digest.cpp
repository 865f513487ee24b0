// Digests of the machine's identity: its serial number, the MAC addresses of
// its internal interfaces and its processor.
#include <sys/auxv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/tlibc.h"
#include "lib/unique.h"
#include "vault/vault.h"
#include "vault/vault_secret.h"
#include "volume/volume.h"

// The fields a processor of the machines reports about itself, the same on
// every core and on every boot.
const char *const kTovaCpuIdFields[TOVA_CPU_ID_FIELD_COUNT] = {
    "CPU implementer", "CPU architecture", "CPU variant", "CPU part", "CPU revision",
};

namespace {

constexpr const char *kMachineDefaults = "/etc.defaults/tovainfo.conf";
constexpr const char *kNetifCount = "/proc/sys/kernel/tova_internal_netif_num";
constexpr const char *kMacAddresses = "/proc/sys/kernel/tova_mac_addresses";
constexpr const char *kCpuInfo = "/proc/cpuinfo";
constexpr unsigned kMaxNetifs = 65535;
constexpr size_t kMacBytes = 6;
// Twelve hexadecimal digits and the line end.
constexpr size_t kMacLineLength = 13;

bool DigestLengthValid(size_t length)
{
    return length >= TOVA_MACHINE_DIGEST_MIN && length <= TOVA_MACHINE_DIGEST_MAX;
}

struct LineFree {
    void operator()(char *line) const { free(line); }
};

// The lines of a file, each with its line end.
class Lines {
public:
    explicit Lines(FILE *file) : file_(file) {}
    // False at the end of the file or on a read error.
    bool Next()
    {
        char *line = line_.release();
        length_ = getline(&line, &capacity_, file_);
        line_.reset(line);
        return length_ >= 0;
    }
    const char *Text() const { return line_.get(); }
    size_t Length() const { return static_cast<size_t>(length_); }

private:
    FILE *file_;
    std::unique_ptr<char, LineFree> line_;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};

// The serial the machine's kind tells: its own way for machines that say
// "support_zq", the kernel's entry for the others.
int ReadSerial(char *serial, int size)
{
    char supportZq[255] = "";
    // An unread key stays "", which is not "yes".
    (void)TLIBCFileGetKeyValue(kMachineDefaults, "support_zq", supportZq, sizeof(supportZq), 0);
    if (strcmp(supportZq, "yes") == 0)
        return TOVANASInfoGetSerialNumber(serial, size);
    return NASInfoProcSerialNumberGet(serial, size);
}

// The count of internal interfaces, 0 when the entry tells none.
unsigned ReadNetifCount()
{
    UniqueFile file(fopen(kNetifCount, "re"));
    if (!file)
        return 0;
    unsigned count = 0;
    if (fscanf(file.get(), "%u", &count) != 1)
        return 0;
    return count;
}

// One address line: twelve hexadecimal digits and the line end.
bool ParseMacLine(const char *line, size_t length, uint8_t *mac)
{
    if (length != kMacLineLength || line[kMacLineLength - 1] != '\n')
        return false;
    for (size_t i = 0; i + 1 < kMacLineLength; ++i) {
        if (!isxdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    unsigned bytes[kMacBytes];
    if (sscanf(line, "%02x%02x%02x%02x%02x%02x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5]) !=
        static_cast<int>(kMacBytes))
        return false;
    for (size_t i = 0; i < kMacBytes; ++i)
        mac[i] = static_cast<uint8_t>(bytes[i]);
    sodium_memzero(bytes, sizeof(bytes));
    return true;
}

// Hands each line of the processor's description, with its line end, to
// take; false when the file cannot be opened or read to its end, or when
// take refuses a line.
template <typename Take>
bool EachCpuInfoLine(Take take)
{
    UniqueFile file(fopen(kCpuInfo, "re"));
    if (!file)
        return false;
    Lines lines(file.get());
    while (lines.Next()) {
        if (!take(lines.Text(), lines.Length()))
            return false;
    }
    return ferror(file.get()) == 0;
}

}  // namespace

int MachineSerialDigest(uint8_t *out, size_t length)
{
    if (out == nullptr || !DigestLengthValid(length))
        return 0;
    WipedBytes<NAS_SERIAL_MAX_LENGTH + 1> serial;
    char *text = reinterpret_cast<char *>(serial.data());
    if (ReadSerial(text, static_cast<int>(serial.size())) == -1)
        return 0;
    return crypto_generichash(out, length, serial.data(), strlen(text), nullptr, 0) == 0 ? 1 : 0;
}

int MachineMacDigest(uint8_t *out, size_t length)
{
    if (out == nullptr || !DigestLengthValid(length))
        return 0;
    const unsigned count = ReadNetifCount();
    if (count < 1 || count > kMaxNetifs)
        return 0;
    GuardedBytes macs(count * kMacBytes);
    if (!macs)
        return 0;
    UniqueFile file(fopen(kMacAddresses, "re"));
    if (!file)
        return 0;
    Lines lines(file.get());
    for (unsigned read = 0; read < count; ++read) {
        if (!lines.Next() || !ParseMacLine(lines.Text(), lines.Length(), macs.data() + read * kMacBytes))
            return 0;
    }
    return crypto_generichash(out, length, macs.data(), count * kMacBytes, nullptr, 0) == 0 ? 1 : 0;
}

int MachineCpuDigest(uint8_t *out, size_t length)
{
    if (out == nullptr || !DigestLengthValid(length))
        return 0;
    WipedHash hash;
    if (!hash.Init(length))
        return 0;
    // A line naming several of the fields counts once for each.
    const bool read = EachCpuInfoLine([&hash](const char *text, size_t size) {
        for (const char *field : kTovaCpuIdFields) {
            if (strstr(text, field) != nullptr && !hash.Update(text, size))
                return false;
        }
        return true;
    });
    if (!read)
        return 0;
    errno = 0;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    if (hwcap != 0 || errno != ENOENT) {
        // The machines' word is 32 bits; a 64-bit host feeds the same four bytes.
        const uint32_t word = static_cast<uint32_t>(hwcap);
        if (!hash.Update(&word, sizeof(word)))
            return 0;
    }
    return hash.Final(out, length) ? 1 : 0;
}

int MachineCpuDigestLegacy(uint8_t *out, size_t length)
{
    if (out == nullptr || !DigestLengthValid(length))
        return 0;
    WipedHash hash;
    if (!hash.Init(length))
        return 0;
    if (!EachCpuInfoLine([&hash](const char *text, size_t size) { return hash.Update(text, size); }))
        return 0;
    return hash.Final(out, length) ? 1 : 0;
}
