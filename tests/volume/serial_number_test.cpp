// The machine's serial numbers from the kernel's entries, the chassis file
// and the containerised edition's file.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "volume/volume.h"

namespace {

constexpr const char *kSerialEntry = "/proc/sys/kernel/tova_serial";
constexpr const char *kCustomEntry = "/proc/sys/kernel/tova_custom_serial";
constexpr const char *kChassisFile = "/tmp/tova-chassis-serial-number";
// A 35-character serial, the longest the readers keep: only_35_bytes_read and first_35_bytes cut
// longer ones to it.
const std::string k35(35, '7');

// What a reader left: its answer, the buffer, and whether it stored the
// argument code.
struct Read {
    int answer;
    std::string text;
    // True when the reader set the library's error record to bad parameter.
    bool badParameter;
};

Read Call(int (*reader)(char *, int), int size)
{
    // The error record is cleared first, so badParameter reflects only this call.
    TLIBCErrSet(0, nullptr, 0);
    char buf[64];
    // Filled with 'u' and terminated at the end, so a reader that writes nothing still leaves
    // visible text.
    memset(buf, 'u', sizeof(buf));
    buf[sizeof(buf) - 1] = '\0';
    const int answer = reader(buf, size);
    // strnlen bounds the text to size bytes. For example, size 5 with an untouched buffer gives
    // "uuuuu".
    return {answer, std::string(buf, strnlen(buf, static_cast<size_t>(size))),
            TLIBCErrGet() == TLIBC_ERR_BAD_PARAMETER};
}

int Serial(char *buf, int size)
{
    // Reads the tova_serial entry. Other kind values, such as 2 and -1, are refused in
    // EachKindHasItsEntry.
    return NASInfoSerialNumberRead(buf, size, NAS_SERIAL_KERNEL);
}

TEST(SerialNumber, KernelEntryWithoutItsLineEnd)
{
    struct Case {
        const char *name;
        std::string entry;
        int size;
        Read read;
    } cases[] = {
        {"twelve_and_line_end", "1930PCN12345\n", 36, {0, "1930PCN12345", false}},
        {"only_one_line_end_goes", "1930PCN12345\n\n", 36, {0, "1930PCN12345\n", false}},
        {"no_line_end", "1930PCN12345", 36, {0, "1930PCN12345", false}},
        {"thirty_five", k35 + "\n", 36, {0, k35, false}},
        {"only_35_bytes_read", k35 + "99\n", 40, {0, k35, false}},
        {"empty", "", 36, {0, "", false}},
        // A buffer that cannot hold the serial gets none, and the answer
        // still says 0: the caller sees an empty serial.
        {"buffer_of_twelve", "1930PCN12345\n", 12, {0, "", true}},
        {"buffer_of_thirteen", "1930PCN12345\n", 13, {0, "1930PCN12345", false}},
    };
    // Only one trailing line end is removed, and at most 35 bytes are kept. Size 12 cannot hold
    // twelve characters plus a NUL, so the reader records bad parameter, leaves the string empty
    // and still answers 0, while size 13 fits.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteProcKernel("tova_serial", c.entry);
        // The same case is then read through the two getters that wrap this reader, and both must
        // give the same text.
        const Read r = Call(Serial, c.size);
        EXPECT_EQ(r.answer, c.read.answer);
        EXPECT_EQ(r.text, c.read.text);
        EXPECT_EQ(r.badParameter, c.read.badParameter);
        EXPECT_EQ(Call(NASInfoProcSerialNumberGet, c.size).text, c.read.text);
        EXPECT_EQ(Call(TOVANASInfoGetSerialNumber, c.size).text, c.read.text);
    }
}

TEST(SerialNumber, EachKindHasItsEntry)
{
    sandbox::WriteProcKernel("tova_serial", "SERIAL0001\n");
    sandbox::WriteProcKernel("tova_custom_serial", "CUSTOM0001\n");
    EXPECT_EQ(Call(NASInfoProcSerialNumberGet, 36).text, "SERIAL0001");
    EXPECT_EQ(Call(NASInfoProcCustomSerialNumberGet, 36).text, "CUSTOM0001");
    EXPECT_EQ(Call(TOVANASInfoGetSerialNumber, 36).text, "SERIAL0001");
    EXPECT_EQ(Call(TOVANASInfoGetCustomSerialNumber, 36).text, "CUSTOM0001");

    char buf[36];
    // Unknown kinds, a null buffer and a zero size are each refused with -1.
    EXPECT_EQ(NASInfoSerialNumberRead(buf, sizeof(buf), 2), -1);
    EXPECT_EQ(NASInfoSerialNumberRead(buf, sizeof(buf), -1), -1);
    EXPECT_EQ(NASInfoSerialNumberRead(nullptr, 36, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(NASInfoSerialNumberRead(buf, 0, 0), -1);

    unlink(kSerialEntry);
    unlink(kCustomEntry);
    TLIBCErrSet(0, nullptr, 0);
    // With the entries gone, the getters answer -1 but record no error code.
    EXPECT_EQ(NASInfoProcSerialNumberGet(buf, sizeof(buf)), -1);
    EXPECT_EQ(TOVANASInfoGetCustomSerialNumber(buf, sizeof(buf)), -1);
    EXPECT_EQ(TLIBCErrGet(), 0) << "an unreadable entry stores no code";
}

TEST(SerialNumber, DualHeadMachineHasNoSerialOfItsOwn)
{
    sandbox::WriteProcKernel("tova_serial", "SERIAL0001\n");
    // The dual-head flag makes both NAS getters refuse, while the kernel reader is unaffected.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "support_dual_head=\"yes\"\n");
    char buf[36];
    EXPECT_EQ(TOVANASInfoGetSerialNumber(buf, sizeof(buf)), -1);
    EXPECT_EQ(TOVANASInfoGetCustomSerialNumber(buf, sizeof(buf)), -1);
    EXPECT_EQ(Call(NASInfoProcSerialNumberGet, 36).text, "SERIAL0001") << "the kernel's entry stays readable";
}

// A running pair answers with the serial it recorded, whatever the kernel
// and the kind of machine say.
TEST(SerialNumber, RunningPairTellsTheSerialItRecorded)
{
    sandbox::WriteProcKernel("tova_serial", "SERIAL0001\n");
    sandbox::WriteProcKernel("tova_custom_serial", "CUSTOM0001\n");
    // This setup gives recorded pair serials, the dual-head flag and the running marker all at
    // once.
    sandbox::WriteFile("/usr/tova/etc/packages/HighAvailability/ha.conf",
                       "ha_sn=\"PAIRSN0001\"\nha_sn_custom=\"PAIRCUSTOM\"\n");
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "support_dual_head=\"yes\"\n");
    sandbox::WriteFile("/tmp/.ha.running", "");
    EXPECT_EQ(Call(TOVANASInfoGetSerialNumber, 36).text, "PAIRSN0001");
    EXPECT_EQ(Call(TOVANASInfoGetCustomSerialNumber, 36).text, "PAIRCUSTOM");
    EXPECT_EQ(Call(NASInfoProcSerialNumberGet, 36).text, "SERIAL0001") << "the kernel's entry stays the kernel's";
    // A zero-size buffer is refused on the pair's path too.
    const Read tooSmall = Call(TOVANASInfoGetSerialNumber, 0);
    EXPECT_EQ(tooSmall.answer, -1);

    // Without a recorded serial the pair gives the kernel's, even on a dual-head machine.
    sandbox::WriteFile("/usr/tova/etc/packages/HighAvailability/ha.conf", "host0=\"nodeA\"\n");
    unlink("/tmp/.ha.conf");
    EXPECT_EQ(Call(TOVANASInfoGetSerialNumber, 36).text, "SERIAL0001");
}

TEST(SerialNumber, ContainerisedEditionIsNotThisSystem)
{
    // Without the edition's own setup the machine is not that edition, and the NAS getter ignores
    // the edition's serial file.
    EXPECT_EQ(IsDHLXSystem(), 0);
    sandbox::WriteFile("/usr/tova/etc/tovadhlx/serial", "DHLX000001\n");
    sandbox::WriteProcKernel("tova_serial", "SERIAL0001\n");
    EXPECT_EQ(Call(TOVANASInfoGetSerialNumber, 36).text, "SERIAL0001");

    EXPECT_EQ(Call(TOVADHLXGetSerialNumber, 36).text, "DHLX000001");
    // Size 5 cannot hold ten characters plus a NUL, so, like the kernel reader, it answers 0 with
    // an empty string and records bad parameter.
    const Read tooSmall = Call(TOVADHLXGetSerialNumber, 5);
    EXPECT_EQ(tooSmall.answer, 0);
    EXPECT_EQ(tooSmall.text, "");
    EXPECT_TRUE(tooSmall.badParameter);

    EXPECT_EQ(TOVADHLXGetSerialNumber(nullptr, 36), -1);
    // A null buffer and a zero size each log the failed argument check along with its expression.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/serial_number\.cpp:\d+ Invaild Argument \(\(\(void \*\)0\) != szSerial\)=\[0\]\n?)"))
        << sandbox::SyslogText();
    char buf[36];
    EXPECT_EQ(TOVADHLXGetSerialNumber(buf, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/serial_number\.cpp:\d+ Invaild Argument \(0 < cbSize\)=\[0\]\n?)"))
        << sandbox::SyslogText();

    unlink("/usr/tova/etc/tovadhlx/serial");
    // A missing edition file records an open failure.
    EXPECT_EQ(TOVADHLXGetSerialNumber(buf, sizeof(buf)), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
}

TEST(ChassisSerialNumber, FirstLineTrimmedFromRootsOwnFile)
{
    struct Case {
        const char *name;
        std::string file;
        int size;
        int answer;
        std::string text;
    } cases[] = {
        {"trimmed", "  \"CH0001\"\t\nsecond line\n", 36, 0, "CH0001"},
        {"cut_at_size", "CH0001234\n", 5, 0, "CH00"},
        {"first_35_bytes", k35 + "99\n", 40, 0, k35},
    };
    // Leading blanks, quotes and trailing whitespace are trimmed from the first line only. Size 5
    // keeps four characters plus a NUL, and at most 35 bytes are kept.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile(kChassisFile, c.file);
        const Read r = Call(NASInfoChassisSerialNumberGet, c.size);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.text, c.text);
    }

    char buf[36];
    sandbox::WriteFile(kChassisFile, "");
    // An empty file is a read failure, not an empty serial.
    EXPECT_EQ(NASInfoChassisSerialNumberGet(buf, sizeof(buf)), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_READ_FAILED);

    // Anyone may put a file or a link at a name in /tmp.
    sandbox::WriteFile("/etc/planted", "PLANTED\n");
    unlink(kChassisFile);
    // A symbolic link at the name is refused at open, even when it points to a root-owned file.
    ASSERT_EQ(symlink("/etc/planted", kChassisFile), 0);
    EXPECT_EQ(NASInfoChassisSerialNumberGet(buf, sizeof(buf)), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    unlink(kChassisFile);
    sandbox::WriteFile(kChassisFile, "PLANTED\n");
    // A regular file owned by uid 65534 is refused as well.
    ASSERT_EQ(chown(kChassisFile, 65534, 65534), 0);
    EXPECT_EQ(NASInfoChassisSerialNumberGet(buf, sizeof(buf)), -1);
    unlink(kChassisFile);
    // With no file at all, the failure is recorded as an open failure.
    EXPECT_EQ(NASInfoChassisSerialNumberGet(buf, sizeof(buf)), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
}

}  // namespace
