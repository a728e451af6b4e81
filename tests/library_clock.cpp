// Every test program lets the library's serial ports wait for the simulated
// hands on the library's clock (sim/pty_line.h): a simulator thread that a
// loaded machine runs late does not turn an answer in time into a time-out.
#include "sim/pty_line.h"

namespace {

[[maybe_unused]] const bool kInstalled = [] {
    torva::sim::install_library_clock();
    return true;
}();

} // namespace
