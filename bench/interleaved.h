// Interleaved rounds: several candidates timed call by call in alternation
// (each round runs every candidate a few times, in a rotating order), so a
// drift of the machine during the run hits them all alike. Reports each
// candidate's median and 99th percentile and their ratios to a reference
// measured in the same rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ratios.h"

namespace bench {

// What a candidate should achieve against the reference of its rounds.
struct Goal {
    enum class Kind { None, Ratio, ExtraMicros, MedianMicros } kind = Kind::None;
    double value = 0; // median ratio at most / median µs more at most / median µs under
};
inline Goal ratio_at_most(double r) { return {Goal::Kind::Ratio, r}; }
inline Goal extra_at_most_us(double us) { return {Goal::Kind::ExtraMicros, us}; }
inline Goal median_under_us(double us) { return {Goal::Kind::MedianMicros, us}; }

class Interleaved {
  public:
    // `call` makes one call and says whether it worked; `batch` calls are
    // timed together and counted as one sample of their mean (for calls too
    // short to time alone).
    // `prepare`, when given, runs untimed before each of its samples.
    void add(std::string name, std::function<bool()> call, Goal goal = {}, int batch = 1,
             std::function<void()> prepare = {}) {
        candidates_.push_back({std::move(name), std::move(call), goal, batch, std::move(prepare), {}});
    }
    // Between two timed calls, untimed (e.g. to let a worker fall asleep).
    void between(std::function<void()> settle) { settle_ = std::move(settle); }

    // Runs `rounds` rounds of `calls` calls per candidate. False (with the
    // failing candidate's name in `failed`) when a call did not work.
    bool run(int rounds, int calls) {
        for (int r = 0; r < rounds; ++r)
            for (size_t k = 0; k < candidates_.size(); ++k) {
                auto &c = candidates_[(k + static_cast<size_t>(r)) % candidates_.size()];
                for (int i = 0; i < calls; ++i) {
                    if (settle_) settle_();
                    if (c.prepare) c.prepare();
                    auto start = std::chrono::steady_clock::now();
                    bool ok = true;
                    for (int b = 0; b < c.batch && ok; ++b) ok = c.call();
                    auto took = std::chrono::steady_clock::now() - start;
                    if (!ok) {
                        failed = c.name;
                        return false;
                    }
                    c.samples.push_back(std::chrono::duration<double, std::micro>(took).count() / c.batch);
                }
            }
        return true;
    }

    // Median and p99 of each candidate in µs, and their ratios to `reference`,
    // as counters of `state` and as lines printed after the run.
    void report(benchmark::State &state, const std::string &reference) {
        const Candidate *ref = find(reference);
        if (ref == nullptr) return;
        const double ref_median = quantile(ref->samples, 0.5), ref_p99 = quantile(ref->samples, 0.99);
        for (const auto &c : candidates_) {
            const double median = quantile(c.samples, 0.5), p99 = quantile(c.samples, 0.99);
            state.counters[c.name + "_median_us"] = median;
            state.counters[c.name + "_p99_us"] = p99;
            std::string line = fmt::format("{:<30} median {:9.3f} us  p99 {:9.3f} us", c.name, median, p99);
            if (&c == ref) {
                line += "  (reference)";
            } else {
                line += fmt::format("  / {}: median {:.3f}x, p99 {:.3f}x", reference, median / ref_median,
                                    p99 / ref_p99);
            }
            switch (c.goal.kind) {
            case Goal::Kind::None: break;
            case Goal::Kind::Ratio:
                line += verdict(fmt::format("median ratio at most {:.2f}", c.goal.value),
                                median / ref_median <= c.goal.value);
                break;
            case Goal::Kind::ExtraMicros:
                line += verdict(fmt::format("median at most {:.2f} us more", c.goal.value),
                                median - ref_median <= c.goal.value);
                break;
            case Goal::Kind::MedianMicros:
                line += verdict(fmt::format("median under {:.2f} us", c.goal.value), median < c.goal.value);
                break;
            }
            notes().push_back(line);
        }
    }

    static double quantile(std::vector<double> v, double q) {
        if (v.empty()) return 0;
        auto at = v.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), at, v.end());
        return *at;
    }

    std::string failed;

  private:
    static std::string verdict(const std::string &goal, bool met) {
        return fmt::format("  (goal: {}: {})", goal, met ? "met" : "NOT met");
    }

    struct Candidate {
        std::string name;
        std::function<bool()> call;
        Goal goal;
        int batch;
        std::function<void()> prepare;
        std::vector<double> samples;
    };
    const Candidate *find(const std::string &name) const {
        for (const auto &c : candidates_)
            if (c.name == name) return &c;
        return nullptr;
    }

    std::vector<Candidate> candidates_;
    std::function<void()> settle_;
};

} // namespace bench
