/*
 * Checks the calls that switch a process to another user, chosen by name, passwd entry or an
 * executable's owner, either for good or effective only, and that reset from an effective switch.
 * Every call runs in a forked child through SwitchInChild, which compares the printed ids before
 * and after and reports whether the error record was touched, so the test process keeps root. The
 * Credentials fixture adds test users and installs owned copies of /bin/true and a link owned by
 * another user before each test. Failures are expected to return 0, leave ids unchanged and not
 * touch the record, and ExpectAuthError looks up their message in the sandbox syslog.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Ids as CurrentIds() prints them, behind the result of the call.
constexpr const char *kTesterForGood = "1 uid 4100/4100/4100 gid 4100/4100/4100 groups 4100,4200";
// An effective-only switch is expected to change only the middle id of each triple and keep 0 in
// the other two.
constexpr const char *kTesterEffective = "1 uid 0/4100/0 gid 0/4100/0 groups 4100,4200";
constexpr const char *kOtherForGood = "1 uid 4101/4101/4101 gid 4101/4101/4101 groups 4101";
constexpr const char *kOtherEffective = "1 uid 0/4101/0 gid 0/4101/0 groups 4101";

constexpr const char *kTesterFile = "/tmp/cred/tester";
constexpr const char *kTesterGroup1File = "/tmp/cred/tester-group1";
constexpr const char *kOtherFile = "/tmp/cred/other";
constexpr const char *kUnknownOwnerFile = "/tmp/cred/unknown-owner";
// SetUp makes this link owned by the other user. With true the tests expect the tester's ids, and
// with false the link's own owner.
constexpr const char *kLinkOwnedByOther = "/tmp/cred/link";  // to kTesterFile

// Only name, uid and gid are filled, and the rest stays zero. pw_name borrows the caller's
// literal, and const_cast only fits the char* member.
passwd Entry(const char *name, uid_t user, gid_t group)
{
    passwd entry{};
    entry.pw_name = const_cast<char *>(name);
    entry.pw_uid = user;
    entry.pw_gid = group;
    return entry;
}

using Call = std::function<int()>;

// Runs `before` and then `call` in a forked child, so that the test process
// keeps root: "<result> <ids afterwards>", or "<result> unchanged" when the
// call left the ids as they were; " record touched" when it stored a code.
std::string SwitchInChild(const Call &before, const Call &call)
{
    return procfix::InChild([&] {
        // A null Call is skipped. A before step must return 1, otherwise the text returned matches
        // no expected value.
        if (before && before() != 1)
            return std::string("the first switch failed");
        const std::string idsBefore = procfix::CurrentIds();
        // After this, any TLIBCErrGet value other than kUntouched means the call stored an error
        // code.
        MarkRecord();
        const int result = call();
        const std::string ids = procfix::CurrentIds();
        // For example "0 unchanged" for a refused call, or "1 uid 4100/4100/4100 ..." after a
        // switch for good.
        std::string text = std::to_string(result) + " " + (ids == idsBefore ? "unchanged" : ids);
        if (TLIBCErrGet() != kUntouched)
            text += " record touched";
        return text;
    });
}

constexpr int kAuthFacility = LOG_AUTH;

void ExpectAuthError(const std::string &message)
{
    // Only the first line with exactly this text is checked for facility and priority.
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.message == message) {
            EXPECT_EQ(line.facility, kAuthFacility) << message;
            EXPECT_EQ(line.priority, LOG_ERR) << message;
            return;
        }
    }
    // Dumps the whole log, to show what was logged instead.
    ADD_FAILURE() << "not logged: " << message << "\nlog:\n" << sandbox::SyslogText();
}

class Credentials : public testing::Test {
protected:
    void SetUp() override
    {
        procfix::AddTestUsers();
        procfix::InstallOwnedCopy("/bin/true", kTesterFile, procfix::kTester, procfix::kTester);
        // Owned by the tester user with group 1, so the file's group differs from the user's own.
        procfix::InstallOwnedCopy("/bin/true", kTesterGroup1File, procfix::kTester, 1);
        procfix::InstallOwnedCopy("/bin/true", kOtherFile, procfix::kOther, procfix::kOther);
        // The owner uid has no passwd entry, so looking it up by the file's owner fails.
        procfix::InstallOwnedCopy("/bin/true", kUnknownOwnerFile, procfix::kUnknownUser, procfix::kTester);
        ASSERT_EQ(symlink(kTesterFile, kLinkOwnedByOther), 0);
        // lchown changes the link itself, not kTesterFile.
        ASSERT_EQ(lchown(kLinkOwnedByOther, procfix::kOther, procfix::kOther), 0);
    }
};

TEST_F(Credentials, SwitchToTheUserAsked)
{
    struct Case {
        const char *name;
        Call call;
        const char *expected;
    } cases[] = {
        {"by name", [] { return SetCredentialsByName("tester", false); }, kTesterForGood},
        {"by name, effective only", [] { return SetCredentialsByName("tester", true); }, kTesterEffective},
        {"by name in a string", [] { return SetCredentialsByName(std::string("tester"), true); }, kTesterEffective},
        {"from an entry", [] { return SetCredentials(Entry("tester", 4100, 4100), false); }, kTesterForGood},
        {"from an entry, effective only", [] { return SetCredentials(Entry("other", 4101, 4101), true); },
         kOtherEffective},
        {"by executable", [] { return SetCredentialsByExecutable(kTesterFile, false); }, kTesterForGood},
        {"by executable of group 1", [] { return SetCredentialsByExecutable(kTesterGroup1File, true); },
         kTesterEffective},
        {"by executable in a string", [] { return SetCredentialsByExecutable(std::string(kOtherFile), true); },
         kOtherForGood},
        {"through a link", [] { return SetCredentialsByExecutable(kLinkOwnedByOther, true); }, kTesterForGood},
        {"the link's own owner", [] { return SetCredentialsByExecutable(kLinkOwnedByOther, false); }, kOtherForGood},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No setup step: each switch starts from root.
        EXPECT_EQ(SwitchInChild(nullptr, c.call), c.expected);
    }
}

TEST_F(Credentials, FailuresChangeNothingAndAreLogged)
{
    const Call effectiveTester = [] { return SetCredentialsByName("tester", true); };
    struct Case {
        const char *name;
        Call before;
        Call call;
        const char *message;
    } cases[] = {
        {"unknown name", nullptr, [] { return SetCredentialsByName("nosuchuser", false); },
         "ERROR: getpwnam(nosuchuser) [Name not found]"},
        {"no name", nullptr, [] { return SetCredentialsByName(static_cast<const char *>(nullptr), false); },
         "ERROR: getpwnam((null)) [Name not found]"},
        {"no path", nullptr, [] { return SetCredentialsByExecutable(static_cast<const char *>(nullptr), true); },
         "ERROR: path shall NOT be NULL"},
        {"missing file", nullptr, [] { return SetCredentialsByExecutable("/tmp/cred/missing", true); },
         "ERROR: stat(/tmp/cred/missing) [No such file or directory]"},
        {"owner unknown", nullptr, [] { return SetCredentialsByExecutable(kUnknownOwnerFile, true); },
         "ERROR: getpwuid(4242) [UID not found]"},
        {"groups while not root", effectiveTester, [] { return SetCredentialsByName("other", true); },
         "ERROR: initgroups(other, 4101) [Operation not permitted]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure must return 0, leave every id as it was and leave the error record
        // untouched.
        EXPECT_EQ(SwitchInChild(c.before, c.call), "0 unchanged");
        ExpectAuthError(c.message);
    }
}

// Reset is expected to work from root or after an effective-only switch. After a switch for good,
// it is expected to refuse, change nothing and log a message naming the call.
TEST_F(Credentials, ResetRegainsRootOnlyAfterAnEffectiveSwitch)
{
    const Call effectiveTester = [] { return SetCredentialsByName("tester", true); };
    const Call testerForGood = [] { return SetCredentialsByName("tester", false); };
    struct Case {
        const char *name;
        Call before;
        Call call;
        const char *expected;
        const char *message;  // nullptr: nothing logged
    } cases[] = {
        {"from root", nullptr, [] { return ResetCredentialsByName("tester", false); }, kTesterForGood, nullptr},
        {"by name", effectiveTester, [] { return ResetCredentialsByName("other", false); }, kOtherForGood, nullptr},
        {"by name in a string", effectiveTester, [] { return ResetCredentialsByName(std::string("other"), true); },
         kOtherEffective, nullptr},
        {"to an entry", effectiveTester, [] { return ResetCredentials(Entry("other", 4101, 4101), true); },
         kOtherEffective, nullptr},
        {"by executable", [] { return SetCredentialsByExecutable(kTesterGroup1File, true); },
         [] { return ResetCredentialsByExecutable(std::string(kOtherFile), true); }, kOtherForGood, nullptr},
        {"to an entry after a switch for good", testerForGood,
         [] { return ResetCredentials(Entry("other", 4101, 4101), true); }, "0 unchanged",
         "ERROR: You shall not pass by ResetCredentials!"},
        {"by name after a switch for good", testerForGood, [] { return ResetCredentialsByName("other", true); },
         "0 unchanged", "ERROR: You shall not pass by ResetCredentialsByName!"},
        {"by executable after a switch for good", testerForGood,
         [] { return ResetCredentialsByExecutable(kOtherFile, true); }, "0 unchanged",
         "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with a null message only check the ids. The refused ones also look up their log
        // line.
        EXPECT_EQ(SwitchInChild(c.before, c.call), c.expected);
        if (c.message != nullptr)
            ExpectAuthError(c.message);
    }
}

}  // namespace
