// A console reporter that also remembers each benchmark's time per iteration
// and prints the ratio of two of them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// By default the processor time of the process (its system calls included),
// not the wall clock, which on a shared machine also counts the time others
// hold the processor. A benchmark that times its iterations itself (manual
// time) is taken at its own figure.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    explicit TimesReporter(bool manualTime = false) : manualTime_(manualTime) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = manualTime_ ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // ours and plain: benchmark names as the console shows them.
    void PrintRatio(const char *what, const std::string &ours, const std::string &plain) const
    {
        auto a = times_.find(ours);
        auto b = times_.find(plain);
        if (a == times_.end() || b == times_.end() || b->second <= 0)
            printf("ratio %s: not available (run both benchmarks)\n", what);
        else
            printf("ratio %s: %.2f\n", what, a->second / b->second);
    }

private:
    bool manualTime_;
    std::map<std::string, double> times_;
};
