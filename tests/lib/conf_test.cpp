// Configuration flags, their per-process caches and marker files, raw mode of
// a serial port, and the build banner.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/tlibc.h"
#include "lib/virtual_platform.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kDefaults = "/etc.defaults/tovainfo.conf";
constexpr const char *kSettings = "/etc/tovainfo.conf";
constexpr const char *kMarkers[] = {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.systemdr.running",
                                    "/tmp/.systemdr.not.running"};

// Every answer is cached for the process that asked, so each answer under a
// new configuration is asked in a new process: `body` runs in a child, whose
// exit status is what it returns.
int InChild(const std::function<int()> &body)
{
    // Returns 0 in the child and the child's pid in the parent, so only the parent reaches the
    // wait below.
    const pid_t pid = fork();
    // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent, so the
    // child neither runs test teardown nor prints the parent's pending output a second time.
    if (pid == 0)
        _exit(body());
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all give -1. No expected answer
    // (0, 1, 10 or 11) equals -1, so the check fails instead of passing by chance.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The question's int answer becomes the child's exit status. Only its low eight bits survive,
// which is enough for the 0 or 1 answers asked here.
int AskFresh(int (*question)())
{
    return InChild([question] { return question(); });
}

void RemoveMarkers()
{
    // unlink errors are ignored, because an absent marker is the usual case.
    for (const char *marker : kMarkers)
        unlink(marker);
}

// The configuration file holding `content` with "KEY" replaced by key; no
// file at all when content is empty.
void WriteConfig(const char *path, const std::optional<std::string> &content, const std::string &key)
{
    // The old file is removed first, so nullopt content leaves no file at all. The tests use that
    // for their "no file" and "unreadable" cases.
    unlink(path);
    // Every "KEY" is replaced. With key "portdock", "KEYS=yes\nmy_KEY=yes\n" becomes
    // "portdocks=yes\nmy_portdock=yes\n", so no line names the key exactly. Callers that spell the
    // key out themselves pass an empty key.
    if (content)
        sandbox::WriteFile(path, std::regex_replace(*content, std::regex("KEY"), key));
}

// Picks which expected column of YesValuesByRule applies, or sends the question to
// VirtualPlatformNames instead.
enum class Rule {
    YesAnyCase,  // "yes" without regard to case, at most four characters read
    ExactYes,    // exactly "yes"
    Platform,    // one of the virtual-machine editions' names
};

// One row per flag query. ask is the call under test, file and key say which configuration line
// should decide it, and cached says whether a second ask in the same process repeats the first
// answer.
struct Question {
    const char *name;
    int (*ask)();
    const char *file;
    const char *key;
    Rule rule;
    // False only for SystemdrRunning, whose markers are expected to decide on every ask.
    bool cached;
};

// Drives YesValuesByRule and FirstAnswerKeptForTheProcess. The file members hold the kDefaults and
// kSettings pointers themselves, so they can be compared by address.
const Question kQuestions[] = {
    {"VeskHlx", TLIBCConfIsVeskHlx, kDefaults, "vesk_hlx", Rule::ExactYes, true},
    {"Portdock", TLIBCConfIsPortdock, kDefaults, "portdock", Rule::YesAnyCase, true},
    {"SupportDualHead", TLIBCConfSupportDualHead, kDefaults, "support_dual_head", Rule::YesAnyCase, true},
    {"SupportRaid", TLIBCConfSupportRaid, kDefaults, "supportraid", Rule::YesAnyCase, true},
    {"SystemdrRunning", TLIBCConfSystemdrRunning, kSettings, "runsystemdr", Rule::YesAnyCase, false},
    {"BlockM2Sata", TLIBCConfIsBlockM2Sata, kDefaults, "blockm2sata", Rule::YesAnyCase, true},
    {"VirtualPlatform", TLIBCConfIsVirtualPlatform, kDefaults, "tovabios", Rule::Platform, true},
    {"RootOnIsolatedDisk", TLIBCConfIsRootOnIsolatedDisk, kDefaults, "root_on_isolated_disk", Rule::YesAnyCase,
     true},
    {"SupportDiskCompatibility", TLIBCConfSupportDiskCompatibility, kDefaults, "support_disk_compatibility",
     Rule::YesAnyCase, true},
    {"SupportDiskStatusDebug", TLIBCConfSupportDiskStatusDebug, kDefaults, "support_disk_status_debug",
     Rule::YesAnyCase, true},
    {"SupportMultipath", TLIBCConfSupportMultipath, kDefaults, "support_multipath", Rule::YesAnyCase, true},
    {"SupportSas", TLIBCConfSupportSas, kDefaults, "supportsas", Rule::YesAnyCase, true},
    {"SupportTovadriveAbility", TLIBCConfSupportTovadriveAbility, kDefaults, "support_tovadrive_ability",
     Rule::YesAnyCase, true},
    {"SupportUart2", TLIBCConfSupportUart2, kDefaults, "supportuart2", Rule::ExactYes, true},
};

TEST(ConfFlags, YesValuesByRule)
{
    // anyCase is the answer expected under Rule::YesAnyCase and exact the answer under
    // Rule::ExactYes. For "KEY=YES\n", portdock expects 1 and supportuart2 expects 0.
    struct Value {
        const char *name;
        std::optional<std::string> config;
        int anyCase;
        int exact;
    } values[] = {
        {"yes", "KEY=yes\n", 1, 1},
        {"upper case", "KEY=YES\n", 1, 0},
        {"mixed case", "KEY=yEs\n", 1, 0},
        {"quoted among blanks", "KEY = \"yes\" \n", 1, 1},
        {"longer word", "KEY=yesno\n", 0, 0},
        {"no", "KEY=no\n", 0, 0},
        {"no value", "KEY=\n", 0, 0},
        {"first line wins", "other=1\nKEY=no\nKEY=yes\n", 0, 0},
        {"another key", "KEYS=yes\nmy_KEY=yes\n", 0, 0},
        {"no file", std::nullopt, 0, 0},
    };
    for (const Question &q : kQuestions) {
        // Platform questions compare against names, not "yes", and VirtualPlatformNames covers
        // them.
        if (q.rule == Rule::Platform)
            continue;
        for (const Value &v : values) {
            SCOPED_TRACE(std::string(q.name) + ": " + v.name);
            // The dual-head and recovery-service answers come from markers when present, so
            // markers left by the previous value would decide this one.
            RemoveMarkers();
            WriteConfig(q.file, v.config, q.key);
            const int expected = q.rule == Rule::ExactYes ? v.exact : v.anyCase;
            EXPECT_EQ(AskFresh(q.ask), expected);
            // A pointer comparison, which holds because each table entry stores the kDefaults
            // constant itself. It limits the check to the keys of the defaults file.
            if (q.file == kDefaults) {
                // Not cached: asked again in this process under every value.
                EXPECT_EQ(TLIBCConfKeyIsYes(q.key), v.anyCase);
            }
        }
    }
    // A null key is expected to answer 0 rather than fail.
    EXPECT_EQ(TLIBCConfKeyIsYes(nullptr), 0);
}

TEST(ConfFlags, VirtualPlatformNames)
{
    std::vector<std::pair<std::string, int>> values;
    // Each name yields five values: itself (expected 1), then four near misses (expected 0): one
    // character short, one extra character, sixteen extra characters, and upper case.
    for (std::string_view name : kTovaVirtualPlatforms) {
        const std::string text(name);
        values.emplace_back(text, 1);
        values.emplace_back(text.substr(0, text.size() - 1), 0);
        values.emplace_back(text + "x", 0);
        // Still the name when read into 16 bytes would cut it there.
        values.emplace_back(text + std::string(16, 'x'), 0);
        // An upper-case copy expected to answer 0, so the name comparison must keep case.
        std::string upper = text;
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        values.emplace_back(upper, 0);
    }
    // An empty value must not match any name.
    values.emplace_back("", 0);
    for (const auto &[value, expected] : values) {
        SCOPED_TRACE("tovabios=" + value);
        // The key is written out here, so WriteConfig gets an empty key. Each iteration replaces
        // the whole file.
        WriteConfig(kDefaults, "tovabios=" + value + "\n", "");
        EXPECT_EQ(AskFresh(TLIBCConfIsVirtualPlatform), expected);
    }
    unlink(kDefaults);
    // With the defaults file gone, the answer is expected to be 0.
    EXPECT_EQ(AskFresh(TLIBCConfIsVirtualPlatform), 0);
}

TEST(ConfFlags, FirstAnswerKeptForTheProcess)
{
    for (const Question &q : kQuestions) {
        SCOPED_TRACE(q.name);
        // "KEY=yes\n" for every rule but Platform, which needs the first platform name, for
        // example "KEY=<name>\n".
        const std::string positive =
            std::string("KEY=") + (q.rule == Rule::Platform ? std::string(kTovaVirtualPlatforms[0]) : "yes") + "\n";
        // Asked once under each configuration in the same process, with the
        // markers gone in between: 1 for the first and 0 for the second,
        // unless the first answer is kept.
        auto askTwice = [&](const std::optional<std::string> &first, const std::optional<std::string> &second) {
            // The first configuration is written in the parent before the fork. The second is
            // written inside the child, after its first ask.
            RemoveMarkers();
            WriteConfig(q.file, first, q.key);
            return InChild([&] {
                const int before = q.ask();
                RemoveMarkers();
                WriteConfig(q.file, second, q.key);
                // Packs both answers into one exit status. A cached question keeps 1 and gives
                // 1*10+1=11. An uncached one rereads "no" and gives 1*10+0=10.
                return before * 10 + q.ask();
            });
        };
        EXPECT_EQ(askTwice(positive, "KEY=no\n"), q.cached ? 11 : 10);
        // An unreadable file gives 0, which is kept as well.
        EXPECT_EQ(askTwice(std::nullopt, positive), q.cached ? 0 : 1);
    }
}

// What stands at a marker's name, before the question and after it.
// Held: a directory with another file system mounted inside, which nothing
// can remove; it is observed as a Directory.
enum class Entry { None, RootFile, UserFile, Link, Directory, Held };

// Any non-zero uid works here, so that Observe reports the file as UserFile.
constexpr uid_t kSomeUser = 4100;
// Every planted link points here. Each case checks that the target is neither created nor
// overwritten.
constexpr const char *kLinkTarget = "/tmp/link-target";

// targetExists only matters for Entry::Link, where it decides whether the link dangles.
void Plant(const std::string &path, Entry entry, bool targetExists)
{
    switch (entry) {
    case Entry::None: break;
    // Written by the test process. The cases expect Observe to read it as RootFile, so it must end
    // up owned by uid 0.
    case Entry::RootFile: sandbox::WriteFile(path, ""); break;
    case Entry::UserFile:
        sandbox::WriteFile(path, "");
        // A failing ASSERT in this void helper returns only from Plant, not from the test, so the
        // question is still asked.
        ASSERT_EQ(chown(path.c_str(), kSomeUser, kSomeUser), 0);
        break;
    case Entry::Link:
        if (targetExists)
            sandbox::WriteFile(kLinkTarget, "target");
        ASSERT_EQ(symlink(kLinkTarget, path.c_str()), 0);
        break;
    case Entry::Directory: sandbox::WriteFile(path + "/inside", ""); break;
    case Entry::Held:
        std::filesystem::create_directories(path + "/mount");
        // The mount is never undone. A later remove_all of this path would fail on the busy mount
        // point and throw, which is why the case that plants it comes last in the table. The two
        // questions use different marker paths, so they do not collide.
        ASSERT_EQ(mount("tmpfs", (path + "/mount").c_str(), "tmpfs", 0, "size=64k"), 0);
        break;
    }
}

// lstat does not follow links, so a link is reported as a link whatever its target.
Entry Observe(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Entry::None;
    if (S_ISLNK(st.st_mode))
        return Entry::Link;
    if (S_ISDIR(st.st_mode))
        return Entry::Directory;
    // Anything that is not a root-owned regular file counts as UserFile. A regular file of uid
    // 4100 gives UserFile, and so would a root-owned FIFO.
    return S_ISREG(st.st_mode) && st.st_uid == 0 ? Entry::RootFile : Entry::UserFile;
}

// The paths of the markers whose creation was logged as failed, in order.
std::vector<std::string> TouchFailures()
{
    // regex_match needs the whole message to fit, and group 1 captures the quoted path.
    const std::regex failed(R"(lib/conf\.cpp:\d+ Failed to touch '(.*)')");
    std::vector<std::string> paths;
    // The whole syslog is read each time, and callers compare counts to isolate new lines.
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        std::smatch m;
        if (line.priority == LOG_ERR && std::regex_match(line.message, m, failed))
            paths.push_back(m[1]);
    }
    return paths;
}

TEST(ConfMarkers, MarkersAnswerAndAreMadeWithoutFollowingLinks)
{
    // The two questions whose answers can be decided by a yes marker or a no marker instead of the
    // configuration.
    struct Marked {
        const char *name;
        int (*ask)();
        std::string yesMarker;
        std::string noMarker;
        const char *file;
        const char *key;
    } questions[] = {
        {"second head", TLIBCConfSupportDualHead, "/tmp/.dualhead", "/tmp/.not.dualhead", kDefaults,
         "support_dual_head"},
        {"recovery service", TLIBCConfSystemdrRunning, "/tmp/.systemdr.running", "/tmp/.systemdr.not.running",
         kSettings, "runsystemdr"},
    };
    // Read a row as the state before, the configuration value, the expected answer, the state
    // after, and whether making the no marker fails. For example, "link as yes marker" has a link
    // with an existing target and value "no". It expects 0, a new root-owned no marker, and the
    // link left alone, so a link never counts as a yes marker.
    struct Case {
        const char *name;
        Entry yesBefore, noBefore;
        bool targetExists;  // of a planted link
        const char *value;
        int expected;
        Entry yesAfter, noAfter;
        bool touchFails;
    } cases[] = {
        {"configuration yes", Entry::None, Entry::None, false, "yes", 1, Entry::RootFile, Entry::None, false},
        {"configuration no", Entry::None, Entry::None, false, "no", 0, Entry::None, Entry::RootFile, false},
        {"yes marker", Entry::RootFile, Entry::None, false, "no", 1, Entry::RootFile, Entry::None, false},
        {"no marker", Entry::None, Entry::RootFile, false, "yes", 0, Entry::None, Entry::RootFile, false},
        {"both markers", Entry::RootFile, Entry::RootFile, false, "no", 1, Entry::RootFile, Entry::RootFile, false},
        {"link as yes marker", Entry::Link, Entry::None, true, "no", 0, Entry::Link, Entry::RootFile, false},
        {"link replaced by yes marker", Entry::Link, Entry::None, false, "yes", 1, Entry::RootFile, Entry::None,
         false},
        {"link replaced by no marker", Entry::None, Entry::Link, false, "no", 0, Entry::None, Entry::RootFile,
         false},
        {"link as no marker", Entry::None, Entry::Link, true, "yes", 1, Entry::RootFile, Entry::Link, false},
        {"user's yes marker", Entry::UserFile, Entry::None, false, "no", 0, Entry::UserFile, Entry::RootFile,
         false},
        {"user's file replaced", Entry::UserFile, Entry::None, false, "yes", 1, Entry::RootFile, Entry::None,
         false},
        {"user's directory replaced", Entry::None, Entry::Directory, false, "no", 0, Entry::None, Entry::RootFile,
         false},
        // Last: what is held there stays for good.
        {"marker cannot be made", Entry::None, Entry::Held, false, "no", 0, Entry::None, Entry::Directory, true},
    };
    for (const Marked &q : questions) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(q.name) + ": " + c.name);
            // Each case starts from no target and no markers. remove_all also clears a directory
            // planted by an earlier case.
            unlink(kLinkTarget);
            std::filesystem::remove_all(q.yesMarker);
            std::filesystem::remove_all(q.noMarker);
            Plant(q.yesMarker, c.yesBefore, c.targetExists);
            Plant(q.noMarker, c.noBefore, c.targetExists);
            WriteConfig(q.file, std::string("KEY=") + c.value + "\n", q.key);

            // The syslog keeps lines from earlier cases and questions, so only lines added after
            // this count are compared.
            const size_t loggedBefore = TouchFailures().size();
            EXPECT_EQ(AskFresh(q.ask), c.expected);
            EXPECT_EQ(Observe(q.yesMarker), c.yesAfter);
            EXPECT_EQ(Observe(q.noMarker), c.noAfter);
            const std::vector<std::string> logged = TouchFailures();
            // Only the "marker cannot be made" case expects one new failure, naming the no
            // marker's path. Every other case expects none.
            EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<long>(loggedBefore), logged.end()),
                      c.touchFails ? std::vector<std::string>{q.noMarker} : std::vector<std::string>{});
            // A planted link's target is neither made nor written.
            if (c.targetExists)
                EXPECT_EQ(sandbox::ReadFile(kLinkTarget), "target");
            else
                EXPECT_FALSE(sandbox::Exists(kLinkTarget));
        }
    }
}

TEST(ConfMarkers, RecoveryServiceMarkersDecideEveryTime)
{
    // Runs in the test process itself. This is safe for the later answers only because
    // SystemdrRunning is the one question with cached false.
    WriteConfig(kSettings, "runsystemdr=yes\n", "");
    EXPECT_EQ(TLIBCConfSystemdrRunning(), 1);
    // The first ask is expected to have created the running marker. Its removal, together with a
    // not-running marker, must turn the answer to 0 even though the configuration still says yes.
    ASSERT_EQ(unlink("/tmp/.systemdr.running"), 0);
    sandbox::WriteFile("/tmp/.systemdr.not.running", "");
    EXPECT_EQ(TLIBCConfSystemdrRunning(), 0);
}

// A pseudo-terminal of a devpts instance of the test's own.
class PseudoTerminal {
public:
    // Any failure leaves both descriptors at -1, which the test's ASSERT on terminal() catches.
    PseudoTerminal()
    {
        mkdir("/dev/pts", 0755);
        // newinstance gives the test pseudo-terminals of its own. ptmxmode=0666 makes that
        // instance's ptmx node openable.
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            return;
        // Opened through the new instance's ptmx, so the slave's name points into the same mount.
        master_ = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        // ptsname's result may be overwritten by a later call, so it is used right away.
        const char *name = ptsname(master_);
        if (name != nullptr)
            terminal_ = open(name, O_RDWR | O_NOCTTY);
    }
    // Both ends are closed, but the devpts mount is left in place.
    ~PseudoTerminal()
    {
        if (terminal_ >= 0)
            close(terminal_);
        if (master_ >= 0)
            close(master_);
    }
    int terminal() const { return terminal_; }

private:
    int master_ = -1;
    int terminal_ = -1;
};

TEST(UartSetRaw, RawEightBitsAt9600)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.terminal(), 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.terminal(), &cooked), 0);
    // Cooked settings are forced first, so each flag the raw call must clear or change is known to
    // have been set.
    cooked.c_lflag |= ECHO | ICANON | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    // Seven bits, parity, two stop bits, hardware flow control and 19200 baud, each of which the
    // raw mode is expected to undo.
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    cfsetispeed(&cooked, B19200);
    cfsetospeed(&cooked, B19200);
    ASSERT_EQ(tcsetattr(pty.terminal(), TCSANOW, &cooked), 0);
    // Read back, so the comparisons below use what the terminal actually kept, not what was
    // requested.
    ASSERT_EQ(tcgetattr(pty.terminal(), &cooked), 0);

    EXPECT_EQ(TLIBCUartSetRaw(pty.terminal()), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.terminal(), &raw), 0);
    EXPECT_EQ(cfgetispeed(&raw), B9600);
    EXPECT_EQ(cfgetospeed(&raw), B9600);
    // Every local mode is expected off, not only the three set above.
    EXPECT_EQ(raw.c_lflag, 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // The receiver enabled and modem control lines ignored are expected to be set.
    EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // Input and output modes stay as they were.
    EXPECT_EQ(raw.c_iflag, cooked.c_iflag);
    EXPECT_EQ(raw.c_oflag, cooked.c_oflag);
}

TEST(UartSetRaw, NotATerminalAndNegative)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A pipe end is not a terminal, yet the call is expected to report 0.
    EXPECT_EQ(TLIBCUartSetRaw(ends[0]), 0);
    close(ends[0]);
    close(ends[1]);
    // A negative descriptor is expected to give -1 and record TLIBC_ERR_BAD_PARAMETER.
    EXPECT_EQ(TLIBCUartSetRaw(-1), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(BannerPrint, OneLineWithTheBuildYear)
{
    testing::internal::CaptureStdout();
    TLIBCBannerPrint();
    // Flushed before capturing ends, so buffered output reaches the capture.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Any year from 2000 to 2099 is accepted as the end of the range. The whole output must be
    // this single line ending in a newline.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(Copyright \(c\) 2000-20[0-9]{2} HLX upgrade tool\. All rights reserved\.\n)")))
        << out;
}

}  // namespace
