// The wide random check of the late-reply rule (sim/wide_world.h) on the CAN
// exchange, over each way of sim/world_can_way.h: behind the host's
// callbacks (a host that keeps delivered frames, one that drops them before
// each send, one whose receive fails when nothing came) and through the
// ZQWL adapter's and the maker's USB adapter's drivers over virtual
// transports, for CAN FD register access and CAN 2.0 parameters and
// commands.
#include <gtest/gtest.h>

#include <memory>

#include "can/can_slots.h"
#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "sim/can_sim.h"
#include "sim/hand_model.h"
#include "sim/usb_can_sim.h"
#include "sim/wide_world.h"
#include "sim/world_can_way.h"
#include "sim/zqwl_sim.h"
#include "wide_world/open_worlds.h"

namespace can_wide_world {

using namespace torva;
using namespace torva::wide_world;
using world::CanHost;
using world::CanWorldWay;

static_assert(kCanLateReplyBound == kStatedCanReceives, "the header states a bound of 3 receive times");

struct Row {
    Family family;
    CanHost host;
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (bool can2 : {false, true}) {
        const std::string bus = can2 ? "Can2" : "CanFd";
        out.push_back({can_family("HostKeepsFrames" + bus, can2, true, kStatedCanReceives * kHostReceive), CanHost::Keeps});
        out.push_back({can_family("HostDropsFrames" + bus, can2, true, kStatedCanReceives * kHostReceive), CanHost::Drops});
        out.push_back(
            {can_family("HostReceiveFails" + bus, can2, true, kStatedCanReceives * kHostReceive), CanHost::Fails});
        out.push_back({can_family("Zqwl" + bus, can2, false, can2 ? kStatedZqwlCan2Bound : kStatedZqwlFdBound),
                       CanHost::Zqwl});
        out.push_back({can_family("UsbAdapter" + bus, can2, false, can2 ? kStatedUsbCan2Bound : kStatedUsbFdBound),
                       CanHost::Usb});
    }
    return out;
}

void PrintTo(const Row &r, std::ostream *os) { *os << r.family.name; }

class CanWideWorld : public ::testing::TestWithParam<Row> {};

TEST_P(CanWideWorld, NoWrongResultInsideTheBoundAndEachCallCostsWhatTheHeaderStates) {
    const Row row = GetParam();
    // On an adapter the way checks, as it sets the driver up, that the
    // driver's receive takes the family's receive time (a third of the
    // header's bound).
    check_family(
        row.family, [&] { return std::make_unique<CanWorldWay>(row.host, row.family.receive); }, open_worlds());
}

INSTANTIATE_TEST_SUITE_P(Worlds, CanWideWorld, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return info.param.family.name; });

// The receive times the worlds take from the header are the adapters' own:
// a third of each bound, for a CAN FD reply, a CAN 2.0 reply, and a
// multi-frame reply.
TEST(CanWideWorldFigures, TheAdaptersReceiveTimesAreAThirdOfTheStatedBounds) {
    const uint32_t can2 = *can2_identifier(3, CanCommand::ParamRead, kCanChannelAll);
    const uint32_t multi = *can2_identifier(3, CanCommand::MultiRead, kCanChannelAll);
    const uint32_t fd = 3u << 16 | 1u << 8 | 8u;
    auto check = [&](const CanBackend &b, milliseconds bound, uint32_t id, uint8_t frames, const char *what) {
        EXPECT_EQ(kStatedCanReceives * b.receive_timeout(id, frames), bound) << what;
    };
    sim::HandModel model;
    model.add_slave(3, HARDWARE_TYPE_VORN2_TOUCH);
    {
        sim::ZqwlSim zqwl(model);
        auto fd_backend = zqwl_setup(zqwl.path(), 1'000'000, 5'000'000, true);
        ASSERT_TRUE(fd_backend.has_value());
        check(*fd_backend, kStatedZqwlFdBound, fd, 1, "ZQWL, CAN FD");
        auto can2_backend = zqwl_setup(zqwl.path(), 1'000'000, 1'000'000, false);
        ASSERT_TRUE(can2_backend.has_value());
        check(*can2_backend, kStatedZqwlCan2Bound, can2, 1, "ZQWL, CAN 2.0");
        check(*can2_backend, kStatedZqwlCan2MultiBound, multi, 0, "ZQWL, CAN 2.0 multi-frame");
        zqwl_close();
    }
    sim::CanSim bus(model, sim::CanSim::Personality::CanFd);
    sim::UsbCanSim usb;
    usb.set_devices({sim::SimUsbDevice{}});
    usb.connect(0, bus);
    auto fd_backend = quorvex_setup(0, true, 1'000'000, 5'000'000);
    ASSERT_TRUE(fd_backend.has_value());
    check(*fd_backend, kStatedUsbFdBound, fd, 1, "USB adapter, CAN FD");
    auto can2_backend = quorvex_setup(0, false, 1'000'000, 1'000'000);
    ASSERT_TRUE(can2_backend.has_value());
    check(*can2_backend, kStatedUsbCan2Bound, can2, 1, "USB adapter, CAN 2.0");
    check(*can2_backend, kStatedUsbCan2MultiBound, multi, 0, "USB adapter, CAN 2.0 multi-frame");
    quorvex_close();
}

} // namespace can_wide_world
