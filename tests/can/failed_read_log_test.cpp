// A getter over CAN that gets no answer returns its failure value and says
// why at Debug level, behind the host's CAN callbacks: "... failed: No
// response from slave" when the receive got nothing, "... failed: CAN FD
// read callback error" when it returned -1 (as the guide's can_rx does when
// nothing came), over CAN FD (with the read's label) and CAN 2.0 (with the
// request's identifier). Nothing above Debug level: the failure value is
// the program's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can_ways.h"
#include "link/log_capture.h"

namespace failed_read_log {

using namespace torva;
using namespace torva::can_ways;
using torva::testing_support::LogCapture;

struct Row {
    Way way;
    bool fd;
};

class FailedCanRead : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready());
        rig.answer([](const sim::LoggedRequest &, sim::Faults &f) { f.silent = true; });
    }

    LogCapture log;
    WayRig rig{{GetParam().way, GetParam().fd, 0}};
};

TEST_P(FailedCanRead, ReturnsItsFailureValueAndSaysWhyAtDebugLevel) {
    const Row row = GetParam();
    log.clear();
    EXPECT_FALSE(get_led_enabled(rig.h(), kHand));
    const std::string why =
        row.way == Way::HostFailsEmpty ? "failed: CAN FD read callback error" : "failed: No response from slave";
    const std::string line = row.fd ? "slave[3] read_holding_registers(address: 904, count: 1) " + why
                                    : "CAN 2.0 request (slave_id: 3, can_id: 0x1D6) " + why;
    const auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
    for (auto level : {log::Level::Error, log::Level::Warn, log::Level::Info})
        EXPECT_TRUE(log.at(level).empty()) << ::testing::PrintToString(log.at(level));
}

INSTANTIATE_TEST_SUITE_P(Ways, FailedCanRead,
                         ::testing::Values(Row{Way::HostKeeps, true}, Row{Way::HostFailsEmpty, true},
                                           Row{Way::HostKeeps, false}, Row{Way::HostFailsEmpty, false}),
                         [](const auto &info) {
                             return can_ways::row_name({info.param.way, info.param.fd, 0});
                         });

} // namespace failed_read_log
