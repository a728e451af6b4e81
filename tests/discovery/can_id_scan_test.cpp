// The candidate-id scans: scan_can_devices (CAN 2.0, through the host's CAN
// callbacks or the ZQWL adapter) and the CAN FD scan on a context.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "discovery/can_id_scan.h"
#include "link/device_context.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using namespace std::chrono_literals;
using sim::CanSim;
using torva::testing_support::LogCapture;

namespace {

// The identifier of a SkuType parameter read of `slave`.
uint32_t param_read_id(uint8_t slave) { return static_cast<uint32_t>(slave) << 7 | 10 << 3 | 6; }

// Lists the ids in the order they were sent, so comparing against a vector checks order, count and
// repeats together. A request to slave 1 shows as 1<<7 | 10<<3 | 6 = 214, one to slave 2 as 342.
std::vector<uint32_t> ids_sent(const CanSim &bus) {
    std::vector<uint32_t> ids;
    for (const auto &r : bus.requests())
        ids.push_back(r.can_id);
    return ids;
}

// Matches a whole line at exactly this level; a substring, or the same text at another level,
// doesn't count.
bool has_line(const LogCapture &log, log::Level level, const std::string &text) {
    auto lines = log.at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Hands on a CAN 2.0 bus behind the host's CAN callbacks.
class CanScan : public ::testing::Test {
  protected:
    CanScan() {
        bus.set_receive_timeout(5ms); // a silent hand costs little
        bus.install_host_callbacks();
    }
    void hands(std::initializer_list<uint8_t> slaves) {
        for (uint8_t s : slaves)
            model.add_slave(s, HARDWARE_TYPE_VORN2_BASIC);
    }

    // Declaration order matters: bus keeps using model, so model has to be built before it and
    // destroyed after it.
    LogCapture log;
    sim::HandModel model;
    CanSim bus{model, CanSim::Personality::Can2};
};

} // namespace

TEST_F(CanScan, WithoutCandidatesIdsOneThenTwoAreProbed) {
    hands({2});
    EXPECT_EQ(scan_can_devices(nullptr, 0, 300), 2);
    // Id 1 has no hand here, so the second request shows that silence moves the scan on instead of
    // ending it.
    EXPECT_EQ(ids_sent(bus), (std::vector<uint32_t>{param_read_id(1), param_read_id(2)}));
    const uint8_t some = 7;
    // Without this the two requests of the first scan would still be in the list compared below.
    bus.clear_requests();
    EXPECT_EQ(scan_can_devices(&some, 0, 300), 2); // a length of 0 also means the defaults
    EXPECT_EQ(ids_sent(bus), (std::vector<uint32_t>{param_read_id(1), param_read_id(2)}));
    EXPECT_TRUE(has_line(log, log::Level::Info, "扫描 CAN 设备，候选 ID: [1, 2]"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "尝试设备 ID 1..."));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ 找到设备 ID 2, SkuType: [01]"));
}

TEST_F(CanScan, TheFirstCandidateThatAnswersEndsTheScanEvenWithATimeOutOfZero) {
    hands({1, 3});
    const uint8_t candidates[] = {3, 1};
    EXPECT_EQ(scan_can_devices(candidates, 2, 0), 3);
    // Hand 1 would answer too, but no request reaches it: list order decides, not the lowest id.
    EXPECT_EQ(ids_sent(bus), std::vector<uint32_t>{param_read_id(3)});
    EXPECT_TRUE(has_line(log, log::Level::Info, "扫描 CAN 设备，候选 ID: [3, 1]"));
}

TEST_F(CanScan, SilentCandidatesArePassedOverAndASilentIdListedTwiceIsProbedTwice) {
    hands({1});
    const uint8_t candidates[] = {4, 4, 1};
    EXPECT_EQ(scan_can_devices(candidates, 3, 300), 1);
    // Three candidates give exactly three requests, so duplicates are not merged and a silent id
    // gets no retry of its own.
    EXPECT_EQ(ids_sent(bus), (std::vector<uint32_t>{param_read_id(4), param_read_id(4), param_read_id(1)}));
    EXPECT_TRUE(has_line(log, log::Level::Debug,
                         "设备 ID 4 错误: get_can_params: no response data, can_id: 0, address: SkuType"));
}

TEST_F(CanScan, NoAnswerGivesZeroAndSaysSo) {
    hands({1});
    const uint8_t candidates[] = {5, 6};
    EXPECT_EQ(scan_can_devices(candidates, 2, 300), 0);
    EXPECT_EQ(bus.requests().size(), 2u);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "未找到任何 CAN 设备"));
}

TEST_F(CanScan, AnEmptyValueIsAnAnswerAndAnAnsweringIdZeroReadsAsNone) {
    hands({0, 1});
    // Hand 1 still replies, but with no value bytes, which has to stay distinct from the silence
    // of an absent hand.
    bus.set_param(1, 1, {});
    const uint8_t one = 1, zero = 0;
    EXPECT_EQ(scan_can_devices(&one, 1, 300), 1);
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ 找到设备 ID 1, SkuType: []"));
    // The return value alone can't tell a hand with id 0 from an empty bus; only the Info line
    // below shows that one was found.
    EXPECT_EQ(scan_can_devices(&zero, 1, 300), 0);
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ 找到设备 ID 0, SkuType: [01]"));
}

// Runs without the fixture because it needs the TX callback unset. The send error is handled per
// candidate, hence one Debug line for id 1 and another for id 2.
TEST(CanScanWithoutTransport, NothingToSendThroughGivesZero) {
    LogCapture log;
    EXPECT_EQ(scan_can_devices(nullptr, 0, 300), 0);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "设备 ID 1 错误: CAN TX callback not set"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "设备 ID 2 错误: CAN TX callback not set"));
}

TEST(CanScanThroughZqwl, FindsTheHandBehindTheAdapter) {
    LogCapture log;
    sim::HandModel model;
    model.add_slave(2, HARDWARE_TYPE_VORN2_BASIC);
    sim::ZqwlSim adapter(model);
    ASSERT_EQ(init_zqwl_can(adapter.path().c_str(), 1'000'000), 0);
    const uint8_t candidates[] = {3, 2, 1};
    EXPECT_EQ(scan_can_devices(candidates, 3, 150), 2);
    std::vector<uint32_t> sent;
    for (const auto &f : adapter.can_frames())
        sent.push_back(f.can_id);
    // Id 3 is silent and id 2 answers, so the last candidate, 1, never reaches the adapter.
    EXPECT_EQ(sent, (std::vector<uint32_t>{param_read_id(3), param_read_id(2)}));
    // The link was opened without a handle, so it outlives this scope unless closed here, while
    // the simulated adapter still exists.
    close_zqwl();
}

// ---- CAN FD: hand-type reads on a CAN FD context ----------------------------

class CanFdScan : public ::testing::Test {
  protected:
    CanFdScan() {
        bus.set_receive_timeout(5ms);
        bus.install_host_callbacks();
        auto c = DeviceContext::create(torva::ProtocolType::CanFd, 1);
        EXPECT_TRUE(c);
        ctx.emplace(std::move(*c));
    }

    // Taken from the model's own log, which also records requests to slaves that were never added,
    // such as 126 below.
    std::vector<uint8_t> slaves_asked() const {
        std::vector<uint8_t> out;
        for (const auto &e : model.log().entries())
            out.push_back(e.slave);
        return out;
    }

    LogCapture log;
    sim::HandModel model;
    CanSim bus{model, CanSim::Personality::CanFd};
    // Optional so that the context can be created in the constructor body, after the callbacks are
    // installed. Being last, it is also destroyed before the bus.
    std::optional<DeviceContext> ctx;
};

TEST_F(CanFdScan, WithoutCandidatesIds126Then127AreProbed) {
    model.add_slave(127, HARDWARE_TYPE_VORN2_BASIC);
    model.set(127, sim::Bank::Holding, 901, 3);
    // The result only says whether a hand answered; which one it was is checked through the log,
    // where 127 appears as 0x7F.
    EXPECT_TRUE(scan_canfd_device_ids(*ctx, std::nullopt, std::nullopt));
    EXPECT_EQ(bus.requests().size(), 2u);
    EXPECT_EQ(slaves_asked(), (std::vector<uint8_t>{126, 127}));
    EXPECT_TRUE(has_line(log, log::Level::Info, "扫描 CANFD 设备，候选 ID: [126, 127]"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "尝试设备 ID 0x7E..."));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallRight"));
}

TEST_F(CanFdScan, AnEmptyListProbesNothingAndNoAnswerIsFalse) {
    // Unlike a length of 0 in scan_can_devices, an empty list doesn't select the defaults; only
    // nullopt does.
    EXPECT_FALSE(scan_canfd_device_ids(*ctx, std::vector<uint8_t>{}, 150));
    EXPECT_TRUE(bus.requests().empty());
    EXPECT_TRUE(has_line(log, log::Level::Debug, "未找到任何 CANFD 设备"));
    EXPECT_FALSE(scan_canfd_device_ids(*ctx, std::vector<uint8_t>{5}, 150));
    EXPECT_EQ(bus.requests().size(), 1u);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "设备 ID 0x05 错误: Failed, No response from slave"));
}

// A host callback may end its thread (pthread_exit unwinds it): the library
// lets that unwinding through instead of swallowing it.
namespace {
// Needs no return statement, since pthread_exit never comes back to the caller.
int exit_thread_tx(uint8_t, uint32_t, const uint8_t *, size_t) { pthread_exit(nullptr); }
} // namespace

TEST(CanScanThreadExit, AHostCallbackThatEndsItsThreadEndsItCleanly) {
    set_can_tx_callback(&exit_thread_tx);
    bool returned = false;
    // The scan gets a thread of its own because the callback ends whichever thread sends. A
    // catch-all that swallowed the unwinding would either let the scan return or abort the
    // process.
    std::thread t([&] {
        (void)scan_can_devices(nullptr, 0, 300);
        returned = true;
    });
    t.join();
    // Reading the plain bool is free of a race because join has already completed.
    EXPECT_FALSE(returned);
    // The callback is shared by the whole process; left set, it would end the thread of any later
    // test that sends.
    set_can_tx_callback(nullptr);
}
