// The pair's configuration as a whole: the record, the reset, and batches of
// keys; after each of them no read returns a value from before.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/name_watcher.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang reports it only through
// __has_feature, which is tested in its own nested #if so that compilers without that macro still
// parse the block.
#define HA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HA_TEST_ASAN 1
#endif
#endif

namespace {

using namespace hafix;
using ::testing::IsEmpty;

#ifdef HA_TEST_ASAN
// A constexpr flag rather than the macro, so that a test can skip itself with an ordinary if at
// run time.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The process's data segment and private mappings, which its data limit
// counts.
rlim_t DataBytes()
{
    // The VmData line reads like "VmData:   2048 kB": stoul skips the blanks after the seven
    // characters of the key and stops at " kB", and the shift turns kibibytes into bytes (2048 <<
    // 10 = 2097152); with no such line the result is 0.
    const std::string status = sandbox::ReadFile("/proc/self/status");
    const size_t at = status.find("VmData:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) << 10;
}

bool Has(const std::string &text, const std::string &line)
{
    // A plain substring search; callers pass lines that end in "\n", so the value must end where
    // the line does.
    return text.find(line) != std::string::npos;
}

TEST(HAConfReadAll, EveryKeyIntoItsField)
{
    HAConfRecord record;
    // Every byte is 'Z' first, so a field that the read leaves untouched still shows as all 'Z'
    // below.
    memset(&record, 'Z', sizeof record);
    // A 70-character value checks that the read cuts it to the field, keeping 63 characters and a
    // terminator.
    sandbox::WriteFile(kLiveConf, sandbox::ReadFile(kLiveConf) + "ha_unique=" + std::string(70, 'u') + "\n");
    EXPECT_EQ(HAConfReadAll(&record), 0);
    EXPECT_STREQ(record.host0, "nodeA");
    EXPECT_STREQ(record.host1, "nodeB");
    EXPECT_STREQ(record.corosyncKey, "c0r0Key");
    EXPECT_STREQ(record.haSn, "1930PDN012345");
    EXPECT_STREQ(record.haIf[0], "eth0");
    EXPECT_STREQ(record.haIfEnabled[0], "true");
    EXPECT_STREQ(record.mac0[5], "00:11:32:aa:00:05");
    EXPECT_STREQ(record.mac1[5], "00:11:32:bb:00:05");
    EXPECT_STREQ(record.isHybrid, "false");
    EXPECT_EQ(std::string(record.haUnique), std::string(63, 'u')) << "cut to its width";
    // Missing keys leave their fields as they were.
    EXPECT_EQ(std::string(record.beginTime, sizeof record.beginTime), std::string(32, 'Z'));
    EXPECT_EQ(std::string(record.haIf[1], sizeof record.haIf[1]), std::string(16, 'Z'));
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, R"(\[HA-DEBUG\] ha/conf_batch\.cpp:\d+: There is no key:begin_time)"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: There is no key:ha_if1)"));
    EXPECT_FALSE(LoggedAt(LOG_ERR, R"(.*There is no key:host0)"));

    // With the file gone every key fails, and the call returns -1 as it does for a null record.
    unlink(kLiveConf);
    EXPECT_EQ(HAConfReadAll(&record), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to get key:mac1_11)"));
    EXPECT_EQ(HAConfReadAll(nullptr), -1);
}

TEST(HAConfWriteAll, RecordReadsBackAsWritten)
{
    HAConfRecord record{};
    ASSERT_EQ(HAConfReadAll(&record), 0);
    snprintf(record.host1, sizeof record.host1, "%s", "nodeZ");
    snprintf(record.haIf[11], sizeof record.haIf[11], "%s", "eth11");
    // Without a terminator the write still carries all 36 bytes of the field, while the read back
    // keeps 35 and a terminator.
    memset(record.haSn, 'S', sizeof record.haSn);  // filled to its end, no terminator
    // A comment and a key the record does not know must survive the whole rewrite.
    sandbox::WriteFile(kLiveConf, sandbox::ReadFile(kLiveConf) + "# kept\nforeign_key=\"kept\"\n");

    ASSERT_EQ(HAConfWriteAll(&record), 0);
    const std::string live = sandbox::ReadFile(kLiveConf);
    // begin_time and mac1_11, empty in the record, are written as empty quoted values rather than
    // left out.
    for (const char *line : {"host1=\"nodeZ\"\n", "ha_if11=\"eth11\"\n", "corosync_key=\"c0r0Key\"\n",
                             "begin_time=\"\"\n", "mac1_11=\"\"\n", "# kept\n", "foreign_key=\"kept\"\n"})
        EXPECT_TRUE(Has(live, line)) << line << "\n" << live;
    EXPECT_TRUE(Has(live, "ha_sn=\"" + std::string(36, 'S') + "\"\n")) << live;

    HAConfRecord again{};
    ASSERT_EQ(HAConfReadAll(&again), 0);
    EXPECT_STREQ(again.host1, "nodeZ");
    EXPECT_STREQ(again.haIf[11], "eth11");
    EXPECT_EQ(std::string(again.haSn), std::string(35, 'S'));
    EXPECT_STREQ(again.mac0[5], record.mac0[5]);
    EXPECT_EQ(HAConfWriteAll(nullptr), -1);
}

// Every whole rewrite of "ha.conf" takes the cache with it.
TEST(HAConfRewrite, NoReadReturnsAValueFromBefore)
{
    struct Case {
        const char *what;
        std::function<int()> rewrite;
        // The expected value is "" for both resets: the defaults hold an empty ha_sn, and a reset
        // without defaults empties every key.
        const char *serial;  // "ha_sn" read afterwards
    } cases[] = {
        {"record",
         [] {
             HAConfRecord record{};
             EXPECT_EQ(HAConfReadAll(&record), 0);
             snprintf(record.haSn, sizeof record.haSn, "%s", "FROM-RECORD");
             return HAConfWriteAll(&record);
         },
         "FROM-RECORD"},
        {"reset to the defaults",
         [] {
             sandbox::WriteFile(kDefaultsConf, "ha_sn=\"\"\nhost0=\"\"\n");
             return HAConfReset();
         },
         ""},
        {"reset without defaults", [] { return HAConfReset(); }, ""},
        {"batch",
         [] {
             SzHash *hash = TLIBCSzHashAlloc(1024);
             // The write runs only when the set succeeded, and the hash is freed in either case.
             int result = HAConfHashSet(&hash, HA_CONF_HA_SN, 0, "FROM-BATCH");
             if (result == 0)
                 result = HAConfHashWrite(hash);
             TLIBCSzHashFree(hash);
             return result;
         },
         "FROM-BATCH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same two keys, no defaults and no cache; the first Get must
        // rebuild the cache, so a rewrite that left it in place would show "OLD" afterwards.
        sandbox::WriteFile(kLiveConf, "host0=\"nodeA\"\nha_sn=\"OLD\"\n");
        unlink(kDefaultsConf);
        unlink(kCache);
        EXPECT_EQ(Get(HA_CONF_HA_SN), "OLD");
        ASSERT_TRUE(sandbox::Exists(kCache));
        EXPECT_EQ(c.rewrite(), 0);
        EXPECT_FALSE(sandbox::Exists(kCache));
        EXPECT_EQ(Get(HA_CONF_HA_SN), c.serial);
    }
}

TEST(HAConfReset, CopiesTheDefaultsOrEmptiesEveryKey)
{
    const std::string defaults = "# defaults\nhost0=\"\"\nlan_num=\"2\"\n";
    sandbox::WriteFile(kDefaultsConf, defaults);
    EXPECT_EQ(HAConfReset(), 0);
    EXPECT_EQ(sandbox::ReadFile(kLiveConf), defaults);

    unlink(kDefaultsConf);
    // Without defaults each key keeps its line with its value emptied and quoted, ha_if0=eth0
    // included, while the comment and the stray line stay as they are.
    sandbox::WriteFile(kLiveConf, "# comment\nhost0=\"nodeA\"\nha_if0=eth0\nstray line\n");
    EXPECT_EQ(HAConfReset(), 0);
    EXPECT_EQ(sandbox::ReadFile(kLiveConf), "# comment\nhost0=\"\"\nha_if0=\"\"\nstray line\n");
    // The cache is missing here, so its removal only warns and the reset still returns 0.
    EXPECT_TRUE(LoggedAt(LOG_WARNING, R"(\[HA-WARN\] ha/conf_batch\.cpp:\d+: Failed to remove /tmp/\.ha\.conf: No such file or directory)"))
        << sandbox::SyslogText();
}

TEST(HAConfReset, FailuresKeepTheCache)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *message;
    } cases[] = {
        {"defaults that cannot be copied",
         [] { std::filesystem::create_directories(kDefaultsConf); },
         R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to copy ha\.conf\.)"},
        {"no configuration", [] { unlink(kLiveConf); }, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to get pair\.)"},
        {"a configuration without keys", [] { sandbox::WriteFile(kLiveConf, "# nothing\n"); },
         R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to set keys to ha\.conf)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all, since the case before may have left a directory there.
        std::filesystem::remove_all(kDefaultsConf);
        // The cache is planted before each case; a failed reset must return -1 and leave it byte
        // for byte.
        sandbox::WriteFile(kCache, "ha_sn=\"CACHED\"\n");
        c.plant();
        EXPECT_EQ(HAConfReset(), -1);
        EXPECT_TRUE(LoggedAt(LOG_ERR, c.message)) << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile(kCache), "ha_sn=\"CACHED\"\n");
    }
}

// Once the new file is renamed into place the change is made, also when
// the directory's sync after the rename fails (EIO): the cache goes with
// the configuration, the line taken is handed back, and the failed sync is
// logged. Each call runs in a process of its own whose sync of that
// directory fails.
TEST(ReplacedFiles, ADirectorySyncThatFailsAfterTheRenameKeepsTheChange)
{
    const std::string confDir = std::filesystem::path(kLiveConf).parent_path();
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::string dir;
        std::vector<std::string> call;
        std::string out;
        std::function<void()> check;
    } cases[] = {
        {"reset to the defaults",
         [] {
             sandbox::WriteFile(kDefaultsConf, "host0=\"\"\nha_sn=\"\"\n");
             sandbox::WriteFile(kCache, "ha_sn=\"1930PDN012345\"\n");
         },
         confDir, {"conf-reset"}, "0\n",
         [] {
             EXPECT_EQ(sandbox::ReadFile(kLiveConf), "host0=\"\"\nha_sn=\"\"\n");
             EXPECT_FALSE(sandbox::Exists(kCache)) << "the cache still answers the pairing";
             EXPECT_EQ(Get(HA_CONF_HA_SN), "");
         }},
        {"one cached key",
         [] { sandbox::WriteFile(kCache, "ha_sn=\"1930PDN012345\"\n"); },
         confDir, {"conf-set", std::to_string(HA_CONF_HA_SN), "0", "NEWSERIAL"}, "0\n",
         [] {
             EXPECT_NE(sandbox::ReadFile(kLiveConf).find("ha_sn=\"NEWSERIAL\"\n"), std::string::npos);
             // A cached key is rewritten in the cache rather than dropped, so the cache and the
             // file agree.
             EXPECT_EQ(sandbox::ReadFile(kCache), "ha_sn=\"NEWSERIAL\"\n") << "file and cache apart";
         }},
        {"the first line taken",
         [] { sandbox::WriteFile("/srv/queue", "first\nsecond\n"); },
         "/srv", {"pop", "/srv/queue"}, "first\n0\n",
         [] { EXPECT_EQ(sandbox::ReadFile("/srv/queue"), "second\n"); }},
    };
    const std::string tool = std::filesystem::canonical(HA_FLOW_CALL).string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // The count taken before the run limits the search for the sync message to lines this run
        // logged.
        const size_t before = sandbox::Syslog().size();
        // Only the fsync of the case's directory, made by the canonical path of the tool, fails;
        // the setting is cleared again right after the one run.
        sandbox::KillCall failing{tool, "fsync", c.dir};
        failing.fail = true;
        sandbox::SetKillCall(failing);
        std::vector<std::string> argv = {"ha_flow_call"};
        argv.insert(argv.end(), c.call.begin(), c.call.end());
        const sandbox::RunResult run = sandbox::Run(HA_FLOW_CALL, argv, "", sandbox::KillCallEnvironment());
        sandbox::ClearKillCall();
        EXPECT_EQ(run.status, 0) << run.err;
        // "pop" prints the line it took and then the status.
        EXPECT_EQ(run.out, c.out);
        c.check();
        const std::vector<sandbox::SyslogLine> log = sandbox::Syslog();
        EXPECT_TRUE(std::any_of(log.begin() + static_cast<long>(before), log.end(),
                                [](const sandbox::SyslogLine &line) {
                                    // errno 5 is EIO.
                                    return line.message.find("but its directory was not synced (errno 5)") !=
                                           std::string::npos;
                                }))
            << sandbox::SyslogText();
    }
}

// A configuration of exactly `bytes` bytes whose pad holds `fill`.
std::string ConfOfSize(size_t bytes, char fill)
{
    const std::string head = "host0=\"nodeA\"\npad=\"";
    const std::string tail = "\"\n";
    // bytes must be at least 21, the head's 19 and the tail's 2, or the subtraction wraps; 1766
    // gives a pad of 1745 characters.
    return head + std::string(bytes - head.size() - tail.size(), fill) + tail;
}

// The defaults take the pairing's place only whole: with no room for them
// the pairing stays as it was, and a reader never meets the file missing,
// empty or cut short.
TEST(HAConfReset, ReplacesTheConfigurationOnlyWhole)
{
    const std::string paired = ConfOfSize(1766, 'p');
    {
        const std::string dir = std::filesystem::path(kLiveConf).parent_path();
        // The live file's directory becomes a 64 KiB volume, and the 200000-byte defaults, kept
        // outside it, cannot be copied in.
        const sandbox::TmpfsVolume full(dir, 64 * 1024);
        sandbox::WriteFile(kLiveConf, paired, 0600);
        sandbox::WriteFile(kDefaultsConf, ConfOfSize(200000, 'd'));
        sandbox::WriteFile(kCache, "ha_sn=\"CACHED\"\n");
        EXPECT_EQ(HAConfReset(), -1);
        EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to copy ha\.conf\.)"))
            << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile(kLiveConf), paired);
        // Only ha.conf remains, so the failed copy leaves no partial file beside it.
        EXPECT_EQ(DirEntries(dir), std::set<std::string>{"ha.conf"});
        EXPECT_EQ(sandbox::ReadFile(kCache), "ha_sn=\"CACHED\"\n");
    }

    const std::string defaults[] = {ConfOfSize(6922, 'd'), paired};
    sandbox::WriteFile(kLiveConf, paired, 0640);
    // Mode 0640 and an owner that is not the test's: the replacement must carry them over, as the
    // checks at the end show.
    ASSERT_EQ(chown(kLiveConf, kUser, kUser + 1), 0);
    // The watcher is given the only two sizes the file may be seen with, and its Stop is expected
    // to report nothing else.
    NameWatcher reader(kLiveConf, {static_cast<off_t>(defaults[0].size()), static_cast<off_t>(defaults[1].size())});
    for (int i = 0; i < 100; ++i) {
        // Even passes write the 6922-byte defaults and odd ones the paired file; the last pass,
        // 99, is odd, so the file ends as defaults[1].
        sandbox::WriteFile(kDefaultsConf, defaults[i % 2]);
        ASSERT_EQ(HAConfReset(), 0);
    }
    EXPECT_THAT(reader.Stop(), IsEmpty());
    EXPECT_EQ(sandbox::ReadFile(kLiveConf), defaults[1]);
    struct stat st {};
    ASSERT_EQ(lstat(kLiveConf, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUser + 1);
}

TEST(HAConfHashSet, BatchOfRealKeys)
{
    SzHash *hash = TLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    // host1 is a single key, so the index 3 is ignored, while ha_if takes 15 with no bound.
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_HOST1, 3, "nodeQ"), 0) << "a single key takes no index";
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_HA_IF, 15, "eth15"), 0) << "no upper bound on the index here";
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_COROSYNC_KEY, 0, "k3y"), 0);
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_HA_IP, -1, "1.2.3.4"), -1);
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_LOCAL_HOST, 0, "x"), -1) << "virtual types are not batched";
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_HOST0, 0, nullptr), -1);
    EXPECT_EQ(HAConfHashSet(nullptr, HA_CONF_HOST0, 0, "x"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Invalid index: -1)")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Invalid argument)"));

    // host0 is not in the batch, and the write keeps it from the existing file.
    EXPECT_EQ(HAConfHashWrite(hash), 0);
    TLIBCSzHashFree(hash);
    const std::string live = sandbox::ReadFile(kLiveConf);
    for (const char *line : {"host1=\"nodeQ\"\n", "ha_if15=\"eth15\"\n", "corosync_key=\"k3y\"\n", "host0=\"nodeA\"\n"})
        EXPECT_TRUE(Has(live, line)) << line;
    EXPECT_TRUE(LoggedAt(LOG_WARNING, R"(\[HA-WARN\] ha/conf_batch\.cpp:\d+: Failed to remove /tmp/\.ha\.conf: No such file or directory)"));
    EXPECT_EQ(HAConfHashWrite(nullptr), -1);
}

TEST(HAConfSecret, NoLineOfTheLogCarriesIt)
{
    sandbox::WriteFile(kLiveConf, "host0=nodeA\ncorosync_key=\"c0r0Key\"\n");
    HAConfRecord record{};
    EXPECT_EQ(HAConfReadAll(&record), 0);
    EXPECT_EQ(HAConfWriteAll(&record), 0);
    EXPECT_EQ(Get(HA_CONF_COROSYNC_KEY), "c0r0Key");
    EXPECT_EQ(HAConfSet(HA_CONF_COROSYNC_KEY, 0, "n3wKey"), 0);
    // A value with a newline would split into a second line, so the set refuses it.
    EXPECT_EQ(HAConfSet(HA_CONF_COROSYNC_KEY, 0, "n3wKey\nsecond line"), -1);
    SzHash *hash = TLIBCSzHashAlloc(1024);
    EXPECT_EQ(HAConfHashSet(&hash, HA_CONF_COROSYNC_KEY, 0, "b4tchKey"), 0);
    EXPECT_EQ(HAConfHashWrite(hash), 0);
    TLIBCSzHashFree(hash);
    EXPECT_EQ(Get(HA_CONF_COROSYNC_KEY), "b4tchKey");
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    // More than 100 lines, from the record's missing keys, ensure the search below covers a busy
    // log and not an empty one.
    EXPECT_GT(lines.size(), 100u) << "the record's missing keys were logged";
    for (const sandbox::SyslogLine &line : lines) {
        for (const char *secret : {"c0r0Key", "n3wKey", "b4tchKey"})
            EXPECT_FALSE(Has(line.message, secret)) << line.message;
    }
}

// The pair's secret stays out of the log when a batch cannot take it.
TEST(HAConfHashSet, NeverLogsTheSecret)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator does not give up quietly under a memory limit";
    const std::string secret = "SECRET" + std::string(1 << 20, 's');
    const pid_t child = fork();
    if (child == 0) {
        // The hash is made before the limit, so only the set of the long value runs short of
        // memory.
        SzHash *hash = TLIBCSzHashAlloc(1024);
        // Room for the log line, but not for a hash that takes the value.
        rlimit limit{};
        getrlimit(RLIMIT_DATA, &limit);
        // The limit is the current data plus 256 KiB: with VmData at 2048 kB it is 2 MiB and 256
        // KiB, room for a log line but not for the value of over 1 MiB.
        limit.rlim_cur = DataBytes() + (256 << 10);
        if (setrlimit(RLIMIT_DATA, &limit) != 0)
            _exit(2);
        const int failed = HAConfHashSet(&hash, HA_CONF_COROSYNC_KEY, 0, secret.c_str());
        // _exit leaves the child without running the test framework's exit handling; status 0
        // means the set failed as expected.
        _exit(failed == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // The failure names the key but writes its value as "***".
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf_batch\.cpp:\d+: Failed to set hash, key: corosync_key, value: \*\*\*)"))
        << sandbox::SyslogText();
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        EXPECT_FALSE(Has(line.message, "SECRET")) << line.message.substr(0, 200);
}

}  // namespace
