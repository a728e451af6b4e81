// A register write over CAN FD that the hand refuses, leaves unanswered or
// answers with a damaged reply says so in the log, as one on a Modbus RTU
// line does: a Warn line for its one try and an Error line after it, both
// with the write's label. An accepted write logs neither. Most setters return
// nothing to the program, so these lines are all that tells a refused setting
// from one the hand took. The same behind the host's CAN callbacks (also one
// whose receive fails when nothing came, as the guide's does: its unanswered
// write's Warn line names that failure), the ZQWL adapter and the maker's USB
// adapter; and no write goes out twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can_ways.h"
#include "link/log_capture.h"

namespace canfd_write_log {

using namespace torva;
using namespace torva::can_ways;
using torva::testing_support::LogCapture;
using torva::testing_support::LogLine;

constexpr uint16_t kUnitModeRegister = 937;
constexpr uint8_t kAllFingers = 0x1F;
constexpr uint8_t kServerDeviceBusy = 6;

// What the hand does with every register write (reads it answers as usual).
enum class Reply : uint8_t { Accepted, Refused, Unanswered, Damaged };

struct Row {
    Way way;
    Reply reply;
};

std::string row_name(const Row &r) {
    static const char *const kReplies[] = {"Accepted", "Refused", "Unanswered", "Damaged"};
    return can_ways::row_name({r.way, true, 0}) + "_" + kReplies[static_cast<int>(r.reply)];
}

// The failed try's Warn line after the label: whole, or for a damaged reply
// the start of it (the line goes on with the two CRC values).
std::string warn_after_label(Reply r, Way way) {
    switch (r) {
    case Reply::Refused: return " failed with exception: ServerDeviceBusy";
    case Reply::Unanswered: return way == Way::HostFailsEmpty ? " failed: CAN FD read callback error" : " timeout";
    case Reply::Damaged: return " failed: crc check failed, expected: 0x";
    case Reply::Accepted: break;
    }
    return {};
}

std::string dump(const std::vector<LogLine> &lines) {
    std::string out;
    for (const auto &l : lines)
        out += "\n  [" + std::to_string(static_cast<int>(l.level)) + "] " + l.message;
    return out;
}

class CanFdWriteLog : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready());
        rig.answer([reply = GetParam().reply](const sim::LoggedRequest &r, sim::Faults &f) {
            if (r.function != 6 && r.function != 16) return;
            f.exception = reply == Reply::Refused ? kServerDeviceBusy : 0;
            f.silent = reply == Reply::Unanswered;
            f.bad_crc = reply == Reply::Damaged;
        });
    }

    // The Warn and Error lines that name the write `label`, in order: none
    // for an accepted write, else the Warn line of its try and the Error line.
    void expect_lines(const std::string &label) const {
        const auto all = log.lines();
        std::vector<LogLine> named;
        for (const auto &l : all)
            if ((l.level == log::Level::Warn || l.level == log::Level::Error) && l.message.starts_with(label))
                named.push_back(l);
        const Reply reply = GetParam().reply;
        if (reply == Reply::Accepted) {
            EXPECT_TRUE(named.empty()) << dump(named);
            return;
        }
        ASSERT_EQ(named.size(), 2u) << "all lines:" << dump(all);
        EXPECT_EQ(named[0].level, log::Level::Warn);
        const std::string warn = label + warn_after_label(reply, GetParam().way);
        if (reply == Reply::Damaged) {
            EXPECT_TRUE(named[0].message.starts_with(warn)) << named[0].message;
        } else {
            EXPECT_EQ(named[0].message, warn);
        }
        EXPECT_EQ(named[1].level, log::Level::Error);
        EXPECT_EQ(named[1].message, label + " failed");
    }

    size_t writes_to(uint16_t address) {
        size_t n = 0;
        for (const auto &e : rig.model().log().entries())
            n += (e.function == 6 || e.function == 16) && e.address == address;
        return n;
    }

    LogCapture log;
    WayRig rig{{GetParam().way, true, 0}};
};

TEST_P(CanFdWriteLog, AFailedSettingSaysSoAndAnAcceptedOneSaysNothing) {
    log.clear();
    torva_set_finger_unit_mode(rig.h(), kHand, FINGER_UNIT_MODE_PHYSICAL);
    (void)torva_get_protocol_type(rig.h()); // a blocking call waits for the queued setter
    expect_lines("slave[3] write_single_register(address: 937, value: 1)");
    EXPECT_EQ(writes_to(kUnitModeRegister), 1u); // one try: nothing is sent again
    if (GetParam().reply == Reply::Accepted) {
        EXPECT_EQ(rig.model().get(kHand, sim::Bank::Holding, kUnitModeRegister), 1);
    }
}

TEST_P(CanFdWriteLog, AFailedTouchCommandSaysSoBesideItsStatus) {
    const bool accepted = GetParam().reply == Reply::Accepted;
    log.clear();
    EXPECT_EQ(torva_enable_touch_sensor_with_status(rig.h(), kHand, kAllFingers), accepted ? 0 : -1);
    expect_lines("slave[3] write_multiple_registers(address: 4000, data: [1, 1, 1, 1, 1])");
    EXPECT_EQ(writes_to(4000), 1u);
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Way way : {Way::HostKeeps, Way::HostFailsEmpty, Way::Zqwl, Way::Usb})
        for (Reply reply : {Reply::Accepted, Reply::Refused, Reply::Unanswered, Reply::Damaged})
            out.push_back({way, reply});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, CanFdWriteLog, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace canfd_write_log
