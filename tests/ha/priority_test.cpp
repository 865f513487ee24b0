// The priority boost of the storage web services, and the functions it is
// made of, each run in a child so that the test's own priorities stay.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/sandbox/sandbox_test.h"

#ifndef HA_PRIORITY_PROBE
#error "the build gives the path of the probe"
#endif

namespace {

using namespace hafix;

// Passed as the "which" argument of ioprio_get and ioprio_set, where 1 selects a single process
// and the "who" of 0 that follows means the calling one.
constexpr int kWhoProcess = 1;
// The class sits above bit 13 and the level below it, so 0x4004 is 2 << 13 | 4, best-effort level
// 4, which the expectations print as 16388.
constexpr int kIoprioBestEffort4 = 0x4004;

// Gives the raw class-and-level word of the calling process, or -1 if the call fails.
int Ioprio()
{
    return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0));
}

// When the file has no line end, find returns npos and substr keeps the whole text.
std::string OomScore()
{
    std::string text = sandbox::ReadFile("/proc/self/oom_score_adj");
    return text.substr(0, text.find('\n'));
}

// What body answers, run in a child of this process.
std::string InChild(const std::function<std::string()> &body)
{
    // The child's only way back to the test is this pipe; its answer is returned as text.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "(no pipe)";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // Body runs only in the child, so any nice, I/O or OOM change it makes ends with that
        // process and the test's own stay.
        const std::string answer = body();
        const bool written = write(pipeFds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        // _exit skips the child's copy of the test framework's teardown; status 0 means the whole
        // answer went through the pipe.
        _exit(written ? 0 : 1);
    }
    // The parent closes its write end so that read returns 0 once the child exits; otherwise the
    // loop would wait forever.
    close(pipeFds[1]);
    std::string answer;
    char chunk[256];
    for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    // Any exit other than a clean 0, including a signal, yields "(child failed)", even if some
    // answer was read.
    return status == 0 ? answer : "(child failed)";
}

TEST(HASetPriority, IoPriorityAndOomAdjustment)
{
    struct Case {
        int ioprio;
        // INT_MIN leaves that OOM setting out, as the "neither written" case shows.
        int oomScoreAdj;
        // 0x6007 with oomAdj 8 gives oom_score_adj 470, that is 8 × 1000 / 17 with the fraction
        // dropped.
        int oomAdj;
        std::string after;  // "nice ioprio oom_score_adj error-record"
    } cases[] = {
        {0x0004, 500, INT_MIN, "7 16388 500 7700"},        // a level alone gets the best-effort class
        {0, 400, INT_MIN, "7 0 400 7700"},                  // the class that follows the nice value stays
        {8192, 300, INT_MIN, "7 8192 300 7700"},            // real time, level 0
        {0x6007, INT_MIN, 8, "7 24583 470 d00"},           // the old interface, in seventeenths
        {kIoprioBestEffort4, INT_MIN, INT_MIN, "7 16388 0 b00"},  // neither written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ioprio);
        EXPECT_EQ(InChild([&] {
                      MarkRecord();
                      HASetPriority(7, c.ioprio, c.oomScoreAdj, c.oomAdj);
                      char text[64];
                      // %x prints the error record in hex, so the expectations hold hex text.
                      snprintf(text, sizeof text, "%d %d %s %x", getpriority(PRIO_PROCESS, 0), Ioprio(),
                               OomScore().c_str(), static_cast<unsigned>(TLIBCErrGet()));
                      return std::string(text);
                  }),
                  c.after);
    }
}

TEST(HAGetPriority, ReadsOneOomValue)
{
    EXPECT_EQ(InChild([] {
                  setpriority(PRIO_PROCESS, 0, 3);
                  syscall(SYS_ioprio_set, kWhoProcess, 0, kIoprioBestEffort4);
                  FILE *oom = fopen("/proc/self/oom_score_adj", "w");
                  if (oom == nullptr || fputs("250", oom) < 0 || fclose(oom) != 0)
                      return std::string("(oom_score_adj not written)");
                  // oomAdj starts at 12345 and must come back unchanged: only oom_score_adj is
                  // read.
                  int nice = 0, ioprio = 0, oomScoreAdj = 0, oomAdj = 12345;
                  const int result = HAGetPriority(&nice, &ioprio, &oomScoreAdj, &oomAdj);
                  return std::to_string(result) + " " + std::to_string(nice) + " " + std::to_string(ioprio) + " " +
                         std::to_string(oomScoreAdj) + " " + std::to_string(oomAdj);
              }),
              "1 3 16388 250 12345");
    int value = 0;
    MarkRecord();
    // Run in the test process itself, since a refused call changes nothing; a null oomScoreAdj is
    // refused even with the other pointers set.
    EXPECT_EQ(HAGetPriority(&value, &value, nullptr, &value), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(HACheckIfChangePriority, OnlyTheStorageWebServicesWhileThePairRuns)
{
    sandbox::WriteFile(kRunning, "");
    // The running marker alone is not enough: the test binary's command line is not one the boost
    // serves.
    EXPECT_EQ(HACheckIfChangePriority(), 0) << "the test's own command line";
}

// The boost in a process of the storage web services: raised inside the
// operation, and what it changed put back on the way out.
TEST(HAPriorityBoost, PutsBackWhatItChanged)
{
    struct Case {
        const char *argv0;
        bool running;
        int ioprio;
        const char *scenario;
        const char *output;
    } cases[] = {
        {"tovascgi_TOVA.Storage.CGI.probe", true, 0, "guard", "inside=-15,8192 after=5,0,300\n"},
        {"tovascgi_TOVA.Core.Storage.probe", true, kIoprioBestEffort4, "guard", "inside=-15,8192 after=5,16388,300\n"},
        {"tovascgi_TOVA.Storage.CG", true, 0, "guard", "inside=5,0 after=5,0,600\n"},
        {"tovascgi_TOVA.Storage.CGI.probe", false, 0, "guard", "inside=5,0 after=5,0,600\n"},
        {"tovascgi_TOVA.Storage.CGI.probe", true, kIoprioBestEffort4, "sn", "inside=- after=5,16388,300\n"},
        {"tovascgi_TOVA.Storage.CGI.probe", true, 0, "sn-refused", "inside=- after=5,0,300\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.argv0) + " " + c.scenario + (c.running ? "" : " (pair off)"));
        // Both markers are removed first, so only the one this case chooses exists; a missing file
        // is not an error.
        unlink(kRunning);
        unlink(kNotRunning);
        sandbox::WriteFile(c.running ? kRunning : kNotRunning, "");
        const sandbox::RunResult run =
            sandbox::Run(HA_PRIORITY_PROBE, {c.argv0, std::to_string(c.ioprio), c.scenario});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.output);
    }
}

}  // namespace
