// The progress, message and log writers and the command helpers, called in
// process.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/lib/other_process_lock.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

// The offset field is the sample's offset plus the archive's size: past
// 1 GiB it can pass the largest 32-bit number, which a 32-bit long wraps.
TEST(ArchiveChecksumLine, CountsTheOffsetFieldWhole)
{
    // Each case gives the offset and size added into the fourth field, the sum printed as the last
    // field, and the whole expected line. The second case adds 0x40000000 twice to get 2147483648,
    // one past the largest signed 32-bit number. The third adds 0x7FFFFFFE and 0x7FFFFFFF to get
    // 4294967293, which a signed 32-bit sum would turn negative.
    const struct Case {
        int offset, size, sum;
        const char *line;
    } cases[] = {
        {5, 12, 300, "1234 12 TovaUpgrade.tar 17 300\n"},
        {0x40000000, 0x40000000, 0, "1234 12 TovaUpgrade.tar 2147483648 0\n"},
        {0x7FFFFFFE, 0x7FFFFFFF, 1020, "1234 12 TovaUpgrade.tar 4294967293 1020\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The prefix is copied as given, then the summed offset and the sum follow. In the first
        // case 5 plus 12 gives "17", then "300" and a newline.
        EXPECT_EQ(UPDTArchiveChecksumLine("1234 12 TovaUpgrade.tar", c.offset, c.size, c.sum), c.line);
    }
}

TEST(Progress, FormatsStageAndCappedValue)
{
    // Each case pairs a stage letter and a value with the exact file text: letter, colon, value,
    // colon and six spaces. A value above 100 is written as 100, so 150 gives "P:100:". Negative
    // values such as -26 pass through unchanged.
    struct Case {
        char stage;
        int value;
        const char *text;
    } cases[] = {
        {'A', 10, "A:10:      "},
        {'P', 100, "P:100:      "},
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
        {'A', -21, "A:-21:      "},
        {'R', 0, "R:0:      "},
    };
    for (const Case &c : cases) {
        // The file is removed before each write because a shorter text does not clear the end of a
        // longer one, as the next test shows.
        unlink(UPDT_PROGRESS_FILE);
        EXPECT_EQ(UPDTSetProgress(c.stage, c.value), 0);
        EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), c.text);
    }
}

TEST(Progress, ShorterTextLeavesTailOfLonger)
{
    ASSERT_EQ(UPDTSetProgress('P', 100), 0);
    ASSERT_EQ(UPDTSetProgress('C', 0), 0);
    // "P:100:      " is twelve characters and "C:0:      " only ten, so the last two characters of
    // the first text stay behind. Both are spaces, which leaves four characters and eight spaces.
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "C:0:        ");
}

TEST(WriteLockedFile, GivesUpWhileAnotherProcessHoldsTheLock)
{
    const char *path = "/tmp/locked";
    sandbox::WriteFile(path, "old text");
    {
        // The lock is held by a separate process, so this process's flock calls are refused as
        // long as the holder lives; the end of the inner block ends it.
        OtherProcessLock holder(path, LOCK_EX);
        ASSERT_TRUE(holder.holds());
        // Either value of the last argument gives -2 while the lock is held, and the file keeps
        // its text.
        EXPECT_EQ(UPDTWriteLockedFile(path, "new", 1), -2);
        EXPECT_EQ(UPDTWriteLockedFile(path, "new", 0), -2);
        EXPECT_EQ(sandbox::ReadFile(path), "old text");
    }
    // Once the holder is gone the write succeeds but does not truncate: "new" covers the first
    // three characters of "old text", giving "new text".
    EXPECT_EQ(UPDTWriteLockedFile(path, "new", 0), 0);
    EXPECT_EQ(sandbox::ReadFile(path), "new text");
}

TEST(WriteLockedFile, CreatesMissingFileAndReportsOpenFailure)
{
    // Results: 0 when the file is created, -1 when it cannot be opened, and -3 when the write
    // itself fails, which a write to /dev/full always does because no space is left.
    EXPECT_EQ(UPDTWriteLockedFile("/tmp/fresh", "abc", 1), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/fresh"), "abc");
    EXPECT_EQ(UPDTWriteLockedFile("/tmp/missing/dir/file", "abc", 1), -1);
    EXPECT_EQ(UPDTWriteLockedFile("/dev/full", "abc", 1), -3);
    // Never through a link.
    sandbox::WriteFile("/etc/victim", "precious\n");
    ASSERT_EQ(symlink("/etc/victim", "/tmp/link"), 0);
    // A symbolic link at the path is refused with -1, the same code as an open failure, and the
    // link's target keeps its text.
    EXPECT_EQ(UPDTWriteLockedFile("/tmp/link", "abc", 1), -1);
    EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "precious\n");
}

// Whatever another user put at the progress or message file's name first is
// replaced by root's own file; nothing is written through it or waited for.
TEST(FixedTmpNames, AreRootsOwnFilesBeforeTheyAreWritten)
{
    // Each planted case puts something other than root's regular file at the writer's path: a link
    // to an existing file, a link to a path that does not exist yet, a regular file owned by uid
    // and gid 65534, a FIFO, or a directory with a file inside.
    struct Planted {
        const char *name;
        std::function<void(const char *path)> plant;
    } cases[] = {
        {"link_to_a_file", [](const char *path) { ASSERT_EQ(symlink("/etc/victim", path), 0); }},
        {"dangling_link", [](const char *path) { ASSERT_EQ(symlink("/etc/created_through_link", path), 0); }},
        {"file_of_another_user",
         [](const char *path) {
             sandbox::WriteFile(path, "extramsg=\"someone else's\"\n");
             ASSERT_EQ(chown(path, 65534, 65534), 0);
         }},
        {"fifo", [](const char *path) { ASSERT_EQ(mkfifo(path, 0666), 0); }},
        {"directory", [](const char *path) { sandbox::WriteFile(std::string(path) + "/inside", "x"); }},
    };
    // Each writer names the file it writes, the call that writes it and the exact text expected
    // afterwards. UPDTSetMessage returns 1 and ends its pair with a newline; UPDTSetExtraMessage
    // writes the pair without one.
    struct Writer {
        const char *path;
        std::function<void()> write;
        std::string written;
    } writers[] = {
        {UPDT_PROGRESS_FILE, [] { EXPECT_EQ(UPDTSetProgress('P', 10), 0); }, "P:10:      "},
        {UPDT_MESSAGE_FILE, [] { EXPECT_EQ(UPDTSetMessage("Please reboot"), 1); }, "extramsg=\"Please reboot\"\n"},
        {UPDT_MESSAGE_FILE, [] { UPDTSetExtraMessage("extramsg", "Please reboot"); }, "extramsg=\"Please reboot\""},
    };
    sandbox::WriteFile("/etc/victim", "precious\n");
    for (const Writer &w : writers) {
        for (const Planted &c : cases) {
            SCOPED_TRACE(std::string(w.path) + " " + c.name);
            // remove_all clears what the previous case left, including a planted directory and its
            // contents, so each case starts from an empty name.
            std::filesystem::remove_all(w.path);
            c.plant(w.path);
            // An ordinary open of a FIFO for writing blocks until a reader appears, so this call
            // returning at all shows that nothing was waited for.
            w.write();
            struct stat st;
            // lstat, not stat, so that a link left at the name is examined itself rather than
            // followed to its target.
            ASSERT_EQ(lstat(w.path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The new file must belong to uid 0, not to the owner of the planted file.
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(sandbox::ReadFile(w.path), w.written);
            EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "precious\n");
            // Writing must not have gone through the dangling link and created its target.
            EXPECT_FALSE(sandbox::Exists("/etc/created_through_link"));
        }
    }
}

TEST(ExtraMessage, WritesQuotedPairOverStartOfFile)
{
    // The file is not truncated. The fourteen characters of extramsg="new" cover its start, and
    // the old text from its fifteenth character on stays.
    sandbox::WriteFile(UPDT_MESSAGE_FILE, "extramsg=\"a much longer old text\"\n");
    UPDTSetExtraMessage("extramsg", "new");
    EXPECT_EQ(sandbox::ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"new\"ch longer old text\"\n");
}

TEST(UpdateLog, AppendsStampedLines)
{
    UPDTLogUpdate("first");
    // A null message adds no line and does not stop later lines from being appended.
    UPDTLogUpdate(nullptr);
    UPDTLogUpdate("second");
    EXPECT_EQ(scenario::UpdateLogLines(), (std::vector<std::string>{"first", "second"}));
}

TEST(UpdateLog, UnwritableLogIsIgnored)
{
    // A directory at the log's path makes every open for appending fail; the call must return
    // quietly and leave the directory in place.
    ASSERT_EQ(mkdir(UPDT_UPDATE_LOG, 0755), 0);
    UPDTLogUpdate("lost");
    struct stat st;
    ASSERT_EQ(stat(UPDT_UPDATE_LOG, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Execute, ReportsEveryFailureOfTheCommand)
{
    // Each case gives the command, the expected result and the status expected at the end of the
    // failure line. A command that succeeds must log no failure line.
    struct Case {
        const char *command;
        int result;
        const char *logged;  // the status in the failure line, or nullptr
    } cases[] = {
        {"exit 0", 0, nullptr},
        {"true", 0, nullptr},
        {"exit 3", -1, "3"},
        {"/no/such/program", -1, "127"},
        // A command that a signal ends has not succeeded, though its wait
        // status shifted right reads 0.
        {"kill -9 $$", -1, "137"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // 127 is the shell's status for a command it cannot find; 137 is 128 plus signal 9, the
        // status for a process ended by SIGKILL.
        EXPECT_EQ(UPDTExecute(c.command), c.result);
        // For a success the tail ends at "ret = ", so it matches any failure line for that
        // command, and the count must then be 0.
        std::string tail = std::string("): failed to execute cmd=[") + c.command + "], ret = " +
                           (c.logged ? c.logged : "");
        int lines = 0;
        // A line counts only if it comes from UPDTExecute, names this command and, for a failure,
        // ends exactly with the expected status. A line ending in "ret = 30" would not count for
        // "3".
        for (const std::string &m : scenario::ToolMessages())
            lines += m.starts_with("UPDTExecute(") && m.find(tail) != std::string::npos &&
                     (c.logged == nullptr || m.ends_with(tail));
        EXPECT_EQ(lines, c.logged ? 1 : 0);
    }
    // A null command is refused with -1.
    EXPECT_EQ(UPDTExecute(nullptr), -1);
}

TEST(Umount, ForcesOnNetworkInstallAndRecursesOtherwise)
{
    // sandbox::InstallStandin puts a program at /bin/umount that records its arguments and ends
    // with status 4; UPDTUmount returns that status unchanged.
    sandbox::InstallStandin("/bin/umount", 4);
    // UPDTUmount reads the global gIsNetworkInstall: when it is set the unmount is forced with -f,
    // and when it is clear the unmount is recursive with -R.
    gIsNetworkInstall = 1;
    EXPECT_EQ(UPDTUmount("/tmp/bootmnt"), 4);
    gIsNetworkInstall = 0;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 4);
    // A mount point is one argument, whatever it holds.
    EXPECT_EQ(UPDTUmount("/volume1/a b;touch c"), 4);
    // The recorded argument vectors show each mount point arriving as a single argument, spaces
    // and semicolon included, so no shell split it.
    EXPECT_EQ(sandbox::StandinCalls(),
              (std::vector<std::vector<std::string>>{{"/bin/umount", "-f", "/tmp/bootmnt"},
                                                     {"/bin/umount", "-R", "/tmpRoot"},
                                                     {"/bin/umount", "-R", "/volume1/a b;touch c"}}));
    // A null mount point is refused with -1.
    EXPECT_EQ(UPDTUmount(nullptr), -1);
}

// A quoted text is one word of the shell, whatever it holds: the shell sees
// one argument, and it is the text itself.
TEST(ShellQuote, EveryTextComesBackFromTheShellAsOneWord)
{
    sandbox::WriteFile("/tmp/glob/a", "");
    sandbox::WriteFile("/tmp/glob/b", "");
    const std::string texts[] = {
        "plain/path_1.2@x", "", "a b", "\ttab", "it's", "''", "\"double\"", "$HOME", "${HOME}x", "$(echo no)",
        "`echo no`", "back\\slash\\", "two\nlines\n", "*", "/tmp/glob/*", "?", "[ab]", "~", "~root", "-rf",
        "--", "a;b&c|d", "<in >out", "#not a comment", "!x", "{a,b}", "na\xc3\xafve \xe2\x82\xac", "\xff\x01",
    };
    for (const std::string &text : texts) {
        // PrintToString escapes control and non-ASCII bytes so the trace stays readable.
        SCOPED_TRACE(::testing::PrintToString(text));
        // set -- replaces the positional parameters with the words of the quoted text, and printf
        // prints their count and the first one. "1|" followed by the text means exactly one word
        // equal to the input; this holds for the empty text too, and trailing newlines reach the
        // output directly.
        const std::string script = "set -- " + UPDTShellQuote(text.c_str()) + "; printf '%s|%s' \"$#\" \"$1\"";
        const sandbox::RunResult run = sandbox::Run("/bin/sh", {"sh", "-c", script});
        // A quoting error such as an unterminated quote makes sh exit nonzero and write to
        // standard error, which is shown on failure.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "1|" + text) << script;
    }
}

TEST(SyncRootFs, Succeeds)
{
    EXPECT_EQ(UPDTSyncRootFs(), 0);
}

}  // namespace
