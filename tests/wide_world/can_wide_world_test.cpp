// The wide random check of the late-reply rule (sim/wide_world.h) on the CAN
// exchange, over each way of sim/world_can_way.h: behind the host's
// callbacks (a host that keeps delivered frames, one that drops them before
// each send, one whose receive fails when nothing came) and through the
// ZQWL adapter's and the maker's USB adapter's drivers over virtual
// transports, for CAN FD register access and CAN 2.0 parameters and
// commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

struct Found {
    const char *family;
    uint64_t seed;
    const char *shown; // what it showed before
};

// Runs each world found failing and expects it to pass whole; `spells`:
// found since worlds have late spells (earlier ones run as drawn then).
void expect_whole(std::span<const Found> found, bool spells = false) {
    const std::vector<Row> all = rows();
    for (const Found &f : found) {
        const auto row = std::ranges::find_if(all, [&](const Row &r) { return r.family.name == f.family; });
        ASSERT_NE(row, all.end()) << f.family;
        CanWorldWay way(row->host, row->family.receive);
        const auto w = run_world(way, row->family, f.seed, false, spells);
        EXPECT_EQ(found_world_objections(*w), "") << f.family << "/" << f.seed << " (once: " << f.shown << ")\n" << world_text(*w);
    }
}

// Worlds that fresh seeds found failing behind the host's callbacks, over
// CAN 2.0, each a fault since mended; they pass whole. In each, replies came
// past the bound (acknowledgements, or parameter reads of one shape) and the
// library took one of them for a later request's: each later call then
// took the reply of the one before, an acknowledgement or a read found
// waiting at once, through long pauses.
TEST(CanWideWorldFound, RepliesPastTheBoundNoLongerLeaveEachCallTheReplyOfTheOneBefore) {
    const Found found[] = {
        {"HostKeepsFramesCan2", 3412791578140285835u, "writes done with the one before's value, after a 5.7 s pause"},
        {"HostKeepsFramesCan2", 10181839445812128060u, "a write that held for an acknowledgement found waiting"},
        {"HostKeepsFramesCan2", 11950132994770608136u, "a run of wrong results"},
        {"HostKeepsFramesCan2", 12439711877071469611u, "reads found another parameter's reply waiting"},
        {"HostKeepsFramesCan2", 11340916199876516950u, "reads the hand answered at once failed"},
        {"HostKeepsFramesCan2", 1393660025488997433u, "a wrong result after a receive found the key quiet"},
        {"HostReceiveFailsCan2", 10430811544453120503u, "a run of wrong results"},
        {"HostReceiveFailsCan2", 15400728212514835659u, "reads the hand answered at once failed"},
        {"HostReceiveFailsCan2", 7830978151362009759u, "a wrong result after a receive found the key quiet"},
        {"HostReceiveFailsCan2", 11579363449691287599u,
         "settings done on the acknowledgement of the one before, found waiting, for more than 3 calls"},
    };
    expect_whole(found);
}

// Worlds that fresh seeds found failing on the maker's USB adapter over
// CAN 2.0: an acknowledgement came past the bound after its call had given
// up, while nobody read the adapter, and waited there through a pause of
// seconds. The next write took it for its own, and the writes after it each
// the acknowledgement of the one before, even after a receive found the
// identifier quiet. What waits in the adapter is now taken in before a
// request until it was once after such a call's late window.
TEST(CanWideWorldFound, AnAcknowledgementLeftInTheAdapterIsReadOutBeforeTheNextWrite) {
    const Found found[] = {
        {"UsbAdapterCan2", 12950392612353434217u, "a setting done on an earlier command's acknowledgement"},
        {"UsbAdapterCan2", 4800403483901656150u, "a setting done on the acknowledgement of the one before"},
    };
    expect_whole(found);
}

// Worlds that fresh seeds found failing over CAN FD: after a call paid for
// a lost or damaged reply, a reply came whose reading the library does not
// keep (it only watches for it), and the unanswered request showed only
// while the first call after, answered at once, ran. That call now checks;
// before, it returned and the call after it checked, one receive time more
// than the header grants it.
TEST(CanWideWorldFound, TheCallThatMayPayChecksNotTheOneAfterIt) {
    const Found found[] = {
        {"ZqwlCanFd", 10767743835154922769u, "the second write after the paying one checked: 250 ms"},
        {"HostKeepsFramesCanFd", 9656907512326177552u, "a call answered at once checked"},
        {"HostDropsFramesCanFd", 16779540370626461791u, "a call answered at once checked"},
        {"HostReceiveFailsCanFd", 7460803790729934548u, "a call answered at once checked: 105 ms"},
        {"UsbAdapterCanFd", 6165076835441134403u, "a call answered at once checked"},
    };
    expect_whole(found);
}

// A world that fresh seeds found failing through the ZQWL adapter over
// CAN 2.0: after writes whose calls got no acknowledgement (one of them sent
// twice), their acknowledgements came past the bound. A command then took
// the last of them for its own and returned before its own came, and every
// write and command of the 40 calls answered at once after it took the
// acknowledgement of the one before, for good. The call that sent twice and
// got nothing had counted as the one that paid for what went unanswered, so
// no later call might pay; a call that takes no reply now pays for nothing,
// and that command holds until its own acknowledgement could no longer come
// in time, sees one more than the requests owed and takes the last.
TEST(CanWideWorldFound, ACallThatGotNoReplyLeavesWhatWentUnansweredToBePaidFor) {
    const Found found[] = {
        {"ZqwlCan2", 15564479658662511309u, "40 writes and commands done on the acknowledgement of the one before"},
    };
    expect_whole(found, true);
}

// A world fresh seeds found failing behind host callbacks that keep frames
// once such a call left its payment unpaid: a read that paid, asked again
// and failed; the next read of the identifier read out what a reading that
// took a reply past its bound waited for (one receive time), then paid for
// the lost replies, sent twice and checked: 510 ms, one receive time more
// than a call that pays may take, in a world whose replies all came within
// the bound. After a call that gave its payment back, the next reads out
// only what the readings in time may have left waiting.
TEST(CanWideWorldFound, TheCallAfterOneThatGaveItsPaymentBackReadsOutNoMoreThanItPays) {
    const Found found[] = {
        {"HostKeepsFramesCan2", 1693083137120047797u, "a read paid 510 ms, 100 ms past the bound and a receive"},
    };
    expect_whole(found, true);
}

// A world fresh seeds found failing through the ZQWL adapter over CAN 2.0:
// two commands got no acknowledgement; both acknowledgements came past
// their bound while the next write ran, and it took the second for its own.
// Its own came past its bound during the write after it, which took it;
// that one's own came past its bound too, just after the first write of a
// tail of 40, which took it, and every write and command of the tail then
// took the acknowledgement of the one before, for good: none read on after
// its own. A call whose acknowledgements all came past their bound, no more
// of them than requests went unacknowledged, may have left its own to come:
// the write after the first one that takes an acknowledgement now checks,
// sees the acknowledgement it was owed after the one before's, and takes
// the last.
TEST(CanWideWorldFound, AWriteAfterAcknowledgementsPastTheBoundChecksForTheOneItMayOwe) {
    const Found found[] = {
        {"ZqwlCan2", 11398037718468828535u, "40 writes and commands done on the acknowledgement of the one before"},
    };
    expect_whole(found, true);
}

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
