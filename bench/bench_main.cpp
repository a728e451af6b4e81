/*
 * Runs the selected benchmarks, then prints ratios between their times and the notes they left.
 * The reporter collects times by benchmark name during the run, so the ratios can only be worked
 * out afterwards. Both lists are shared by the whole program.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "ratios.h"

namespace bench {
// Built on first call, so static objects in other files can add entries before main whatever the
// initialization order.
std::vector<Ratio> &ratios() {
    static std::vector<Ratio> r;
    return r;
}
std::vector<std::string> &notes() {
    static std::vector<std::string> n;
    return n;
}
} // namespace bench

namespace {

// Keeps the real time per iteration of every benchmark while reporting as usual.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto &r : bench::ratios()) {
        auto a = reporter.times.find(r.name), b = reporter.times.find(r.reference);
        // A benchmark that was filtered out or failed has no time, so its ratio is skipped.
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
        double ratio = a->second / b->second;
        std::printf("ratio %s / %s = %.2f", r.name.c_str(), r.reference.c_str(), ratio);
        // Times of 30 and 20 give 1.50, which meets a goal of 2.00.
        if (r.goal > 0) std::printf(" (goal under %.2f: %s)", r.goal, ratio <= r.goal ? "met" : "NOT met");
        std::printf("\n");
    }
    for (const auto &line : bench::notes()) std::printf("%s\n", line.c_str());
    benchmark::Shutdown();
    return 0;
}
