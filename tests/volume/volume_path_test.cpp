// Volume paths: which are accepted, their numbers and kinds, and the roots
// they lie in.
#include <syslog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "volume/volume.h"

namespace {

// Each case gives a path, the value TOVAVolumePathParse must return, and, for accepted paths, the
// number and kind it fills in. Internal and X paths need only digits after their prefix, ending at
// the string or a slash, so "/volume3/" passes and "/volume1abc" does not. A missing number reads
// as 0 and one too large reads as INT_MAX. The USB and SATA kinds ignore what follows the number,
// so "/volumeUSB -7x" yields -7.
TEST(VolumePathParse, AcceptedAndRefusedPaths)
{
    struct Case {
        const char *path;
        int result;
        int number, type;
    } cases[] = {
        {"/volume1", 1, 1, VOLUME_PATH_INTERNAL},
        {"/volume12/share/x", 1, 12, VOLUME_PATH_INTERNAL},
        {"/volume3/", 1, 3, VOLUME_PATH_INTERNAL},
        {"/volume", 1, 0, VOLUME_PATH_INTERNAL},
        {"/volume/share", 1, 0, VOLUME_PATH_INTERNAL},
        {"/volume99999999999", 1, INT_MAX, VOLUME_PATH_INTERNAL},
        {"/volume1abc", 0, 0, 0},
        {"/volume1.snap_2", 0, 0, 0},
        {"/volume-1", 0, 0, 0},
        {"/volume 1", 0, 0, 0},
        {"/volumeX2", 1, 2, VOLUME_PATH_X},
        {"/volumeX2/data", 1, 2, VOLUME_PATH_X},
        {"/volumeX2b", 0, 0, 0},
        // Shares of removable disks take any leading number, or none.
        {"/volumeUSB3/usbshare1-2", 1, 3, VOLUME_PATH_USB},
        {"/volumeUSBfoo", 1, 0, VOLUME_PATH_USB},
        {"/volumeUSB -7x", 1, -7, VOLUME_PATH_USB},
        {"/volumeSATA2/satashare", 1, 2, VOLUME_PATH_SATA},
        {"/volumeSATA", 1, 0, VOLUME_PATH_SATA},
        {"/volumeGluster5/brick", 1, 5, VOLUME_PATH_GLUSTER},
        {"/vol", 0, 0, 0},
        {"/tmp/volume1", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Filled with -99 so that an accepted path whose number or kind is never written fails the
        // comparisons below.
        VOLUME_PATH_INFO info{-99, -99};
        // ASSERT rather than EXPECT: a wrong verdict ends the test, since the fields checked next
        // would mean nothing.
        ASSERT_EQ(TOVAVolumePathParse(c.path, &info), c.result);
        // Refused paths are checked by their return value only; what they leave in info is not
        // examined.
        if (c.result == 1) {
            EXPECT_EQ(info.number, c.number);
            EXPECT_EQ(info.type, c.type);
        }
    }
    // Refusals are logged at debug level with the source file and a line number, which \d+
    // matches; on failure the whole captured syslog is printed.
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, R"(volume/volume_path\.cpp:\d+ NOT supported volume path: /volume1abc)"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, R"(volume/volume_path\.cpp:\d+ NOT supported volume path: /tmp/volume1)"))
        << sandbox::SyslogText();

    // Only the return values and error codes are checked below, so its contents do not matter.
    VOLUME_PATH_INFO info;
    // A null path gives -1, distinct from the 0 of a refused path, and records a bad-parameter
    // error.
    EXPECT_EQ(TOVAVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // Marks the error record again, so the check after the second call cannot pass on the code the
    // first call left.
    MarkRecord();
    EXPECT_EQ(TOVAVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// VolumePathParseRoot returns 0 and the root directory, or -1 with an empty root and kind 0.
// Internal roots keep the volume number without leading zeros. Removable disks root at their
// usbshare or satashare directory, which must be present.
TEST(VolumePathParseRoot, RootsOfPaths)
{
    struct Case {
        std::string path;
        int result;
        const char *root;
        int type;
    } cases[] = {
        {"/volume1.snap_2/a", 0, "/volume1.snap_2", VOLUME_PATH_INTERNAL},
        {"/volume1", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volume1/share/x", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volume01/share", 0, "/volume1", VOLUME_PATH_INTERNAL},
        // What follows the number is not looked at.
        {"/volume1abc", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volume1.snapshot", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volumeGluster3/brick", 0, "/volumeGluster3", VOLUME_PATH_GLUSTER},
        {"/volumeX2/share", 0, "/volumeX2", VOLUME_PATH_X},
        {"/volumeUSB2/usbshare1-3/x", 0, "/volumeUSB2/usbshare1-3", VOLUME_PATH_USB},
        {"/volumeUSB2/usbshare1-3", 0, "/volumeUSB2/usbshare1-3", VOLUME_PATH_USB},
        {"/volumeUSB2/usbshareA/x", 0, "/volumeUSB2/usbshareA", VOLUME_PATH_USB},
        {"/volumeUSB2/usbshare1/x", 0, "/volumeUSB2/usbshare1", VOLUME_PATH_USB},
        {"/volumeUSB2/other/x", -1, "", 0},
        {"/volumeUSB2/", -1, "", 0},
        {"/volumeUSB2", -1, "", 0},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOLUME_PATH_SATA},
        {"/volumeSATA1/satashare2-1/x", 0, "/volumeSATA1/satashare2-1", VOLUME_PATH_SATA},
        {"/volumeSATA1/satashareB/x", -1, "", 0},
        {"/volumeSATA/satashare4-5/x", 0, "/volumeSATA/satashare4-5", VOLUME_PATH_SATA},
        {"/volumeSATA/satashareZ", 0, "/volumeSATA/satashare", VOLUME_PATH_SATA},
        {"/volumeSATA/other", -1, "", 0},
        {"/volume", -1, "", 0},
        {"/tmp/volume1", -1, "", 0},
        {"", -1, "", 0},
        // A share name is never cut into another one: the root fits its
        // 128 bytes whole, or the path is refused.
        {"/volumeUSB1/usbshare" + std::string(107, 'n') + "/x", 0, nullptr, VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare" + std::string(108, 'n') + "/x", -1, "", 0},
        {"/volumeUSB1/usbshare" + std::string(5000, 'n') + "/x", -1, "", 0},
    };
    for (const Case &c : cases) {
        // Cut to 60 bytes so the 5000-byte path does not flood the failure output.
        SCOPED_TRACE(c.path.substr(0, 60));
        VOLUME_ROOT_INFO info;
        // Filled with 'j' so that a failure which does not clear the root, or a root left
        // unterminated, shows up in the checks below.
        memset(&info, 'j', sizeof info);
        ASSERT_EQ(VolumePathParseRoot(c.path.c_str(), &info), c.result);
        // A null root stands for the path without its final "/x".
        const std::string root = c.root != nullptr ? c.root : c.path.substr(0, c.path.size() - 2);
        EXPECT_EQ(info.root, root);
        EXPECT_EQ(info.type, c.type);
    }

    VOLUME_ROOT_INFO info;
    EXPECT_EQ(VolumePathParseRoot(nullptr, &info), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(VolumePathParseRoot("/volume1", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
