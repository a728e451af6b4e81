// Ratios between benchmarks of one run: a program registers the pairs it
// wants compared; the shared main prints "name / reference = ratio".
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Ratio {
    std::string name;      // benchmark measured
    std::string reference; // benchmark it is compared with
    double goal;           // the ratio it should stay under (0: none)
};

std::vector<Ratio> &ratios();

// Lines a program wants printed after the run (e.g. interleaved results).
std::vector<std::string> &notes();

struct RegisterRatio {
    RegisterRatio(std::string name, std::string reference, double goal = 0) {
        ratios().push_back({std::move(name), std::move(reference), goal});
    }
};

} // namespace bench
