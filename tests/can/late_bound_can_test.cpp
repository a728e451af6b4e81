// CAN FD hands behind the host's CAN callbacks (and the maker's adapter)
// that answer in order, and the replies a late, lost or damaged one leaves:
// - the unit mode written to A (its echo late), then B, then A again, which
//   the hand refuses or never gets: the third write fails, the hand holds B;
// - one getter's reply damaged (another function, a byte count that does
//   not fit, no values, a bad CRC, another slave) or lost: the six reads
//   after it, answered in time, give their values, the first sent at most
//   twice, every other once;
// - one reply far past the bound, behind a host that keeps delivered frames
//   until they are read: at most one getter gives a wrong value, and the
//   getters after it give their own;
// - a host whose receive reports failure when nothing came: the ledger of
//   owed replies stays small, as behind a host that returns nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "can_ways.h"
#include "link/device_handler.h"
#include "link/log_capture.h"

namespace late_bound_can {

using namespace torva;
using namespace torva::can_ways;
using torva::testing_support::LogCapture;

// Blocks until every command queued on `h` before this call has run.
void settle(DeviceHandler *h) {
    with_device(h, 0, [](DeviceContext &) { return 0; });
}

constexpr uint8_t kBusy = 6;
constexpr uint8_t kMaster = 1;
constexpr uint16_t kMaxSpeedBase = 957; // + finger 1-6
constexpr uint16_t kUnitModeRegister = 937;

CanReplyKey fd_key(uint8_t slave) { return CanReplyKey::fd_pair(uint32_t{slave} << 16 | uint32_t{kMaster} << 8); }

// The n-th write (from 0) to `address` gets `fates[n]`, later ones `after`.
struct WriteScript {
    uint16_t address;
    std::vector<sim::Faults> fates;
    sim::Faults after;
    std::shared_ptr<size_t> seen = std::make_shared<size_t>(0);
    void operator()(const sim::LoggedRequest &r, sim::Faults &f) const {
        if ((r.function != 6 && r.function != 16) || r.address != address) return;
        const size_t n = (*seen)++;
        f = n < fates.size() ? fates[n] : after;
    }
};

enum class Third { Refused, Lost };

struct SameValueRow {
    Way way;
    Third third;
};

class SameValueAgain : public ::testing::TestWithParam<SameValueRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam().way, true, 0}};
};

// The unit mode (one register, function 6, its echo naming the value):
// Physical, echoed 2.5 receive times late (inside the bound); Normalized,
// echoed behind it; Physical again, refused or never received. The late
// echo of the first arrives while the third waits: it tells nothing of what
// the hand holds, since Normalized was written in between.
TEST_P(SameValueAgain, TheThirdWriteOfAAfterBFails) {
    const auto late = rig.receive_time() * 5 / 2;
    const sim::Faults third = GetParam().third == Third::Refused ? sim::Faults{.exception = kBusy}
                                                                 : sim::Faults{.silent = true};
    rig.answer(WriteScript{kUnitModeRegister, {sim::Faults{.delay = late}, sim::Faults{}}, third});
    LogCapture logs;
    for (uint8_t mode : {FINGER_UNIT_MODE_PHYSICAL, FINGER_UNIT_MODE_NORMALIZED, FINGER_UNIT_MODE_PHYSICAL}) {
        torva_set_finger_unit_mode(rig.h(), kHand, mode);
        settle(rig.h()); // each command runs (a newer one would supersede it in the queue)
    }
    EXPECT_EQ(rig.model().get(kHand, sim::Bank::Holding, kUnitModeRegister), 0) << "the hand holds Normalized";
    size_t failed = 0;
    for (const auto &line : logs.at(log::Level::Error))
        failed += line == "slave[3] write_single_register(address: 937, value: 1) failed";
    EXPECT_EQ(failed, 2u) << "the first and the third write of Physical failed";
}

INSTANTIATE_TEST_SUITE_P(HostCallbacks, SameValueAgain,
                         ::testing::Values(SameValueRow{Way::HostKeeps, Third::Refused},
                                           SameValueRow{Way::HostKeeps, Third::Lost},
                                           SameValueRow{Way::HostDrops, Third::Refused},
                                           SameValueRow{Way::HostDrops, Third::Lost}),
                         [](const auto &info) {
                             return row_name({info.param.way, true, 0}).substr(0, 15) +
                                    (info.param.third == Third::Refused ? "_ThirdRefused" : "_ThirdLost");
                         });

// ---- damaged replies ---------------------------------------------------------

enum class Damage { OtherFunction, ByteCountDoesNotFit, NoValues, BadCrc, OtherSlave, None };

const char *damage_name(Damage d) {
    static const char *const kNames[] = {"OtherFunction", "ByteCountDoesNotFit", "NoValues",
                                         "BadCrc",        "OtherSlave",          "None"};
    return kNames[static_cast<int>(d)];
}

sim::Faults damaged(Damage d) {
    switch (d) {
    case Damage::OtherFunction: return {.rewrite = [](std::vector<uint8_t> &b) { b[1] = 4; }};
    case Damage::ByteCountDoesNotFit: return {.rewrite = [](std::vector<uint8_t> &b) { b[2] = 4; }};
    case Damage::NoValues: return {.cut = 5}; // slave and function only
    case Damage::BadCrc: return {.bad_crc = true};
    case Damage::OtherSlave: return {.wrong_slave = true};
    case Damage::None: return {.silent = true};
    }
    return {};
}

struct DamageRow {
    Way way;
    Damage damage;
};

class DamagedReply : public ::testing::TestWithParam<DamageRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam().way, true, 0}};
};

TEST_P(DamagedReply, TheReadsAfterItGoOutOnceAndGiveTheirValues) {
    for (uint16_t f = 1; f <= 6; ++f) rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + f, uint16_t(100 + f));
    auto first = std::make_shared<bool>(true);
    const Damage d = GetParam().damage;
    rig.answer([first, d](const sim::LoggedRequest &r, sim::Faults &f) {
        if (r.function == 3 && *first) {
            f = damaged(d);
            *first = false;
        }
    });
    EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, 1), 0) << "the damaged reply fails its getter";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        rig.bus().clear_requests();
        for (uint8_t f = 1; f <= 6; ++f) EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, f), 100 + f);
        std::vector<int> sent(7, 0);
        for (const auto &r : rig.bus().requests())
            if (r.data.size() >= 6 && r.data[1] == 3) ++sent.at((r.data[2] << 8 | r.data[3]) - kMaxSpeedBase);
        // The damaged reply settled what it answered: at most the first read
        // pays for it, once.
        EXPECT_LE(sent[1], round == 0 ? 2 : 1);
        for (int f = 2; f <= 6; ++f) EXPECT_EQ(sent[f], 1) << "finger " << f;
    }
}

std::vector<DamageRow> damage_rows() {
    std::vector<DamageRow> out;
    for (Way way : {Way::HostKeeps, Way::Usb})
        for (Damage d : {Damage::OtherFunction, Damage::ByteCountDoesNotFit, Damage::NoValues, Damage::BadCrc,
                         Damage::OtherSlave, Damage::None})
            out.push_back({way, d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, DamagedReply, ::testing::ValuesIn(damage_rows()), [](const auto &info) {
    const std::string way = row_name({info.param.way, true, 0});
    return way.substr(0, way.find('_')) + "_" + damage_name(info.param.damage);
});

// ---- one reply past the bound --------------------------------------------------

// Two hands on one bus, getters of both in turn, every reply 0-20 ms; one
// reply of the first hand comes 7.5 receive times late (the bound is 3).
TEST(PastTheBound, OneLateReplyCostsAtMostOneWrongValue) {
    WayRig rig{WayRow{Way::HostKeeps, true, 0}};
    ASSERT_TRUE(rig.ready());
    constexpr uint8_t kOther = kHand + 1;
    rig.model().add_slave(kOther, HARDWARE_TYPE_VORN2_TOUCH);
    const uint8_t hands[2] = {kHand, kOther};
    for (uint8_t s : hands)
        for (uint16_t f = 1; f <= 6; ++f)
            rig.model().set(s, sim::Bank::Holding, kMaxSpeedBase + f, uint16_t(s * 100 + f));
    auto rng = std::make_shared<std::mt19937>(7);
    auto mutex = std::make_shared<std::mutex>();
    auto count = std::make_shared<int>(0);
    const auto late = rig.receive_time() * 15 / 2;
    for (uint8_t s : hands)
        rig.model().set_fault_source(s, [=](const sim::LoggedRequest &) {
            std::lock_guard lock(*mutex);
            const bool the_late_one = s == kHand && ++*count == 20;
            return sim::Faults{.delay = the_late_one ? late : std::chrono::milliseconds((*rng)() % 21)};
        });

    const char *env = std::getenv("TORVA_PAST_BOUND_SECONDS");
    const auto length = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);
    const auto start = std::chrono::steady_clock::now();
    int wrong = 0, calls = 0, failed = 0, last_wrong = -1;
    for (int i = 0; std::chrono::steady_clock::now() - start < length; ++i) {
        const uint8_t s = hands[i % 2];
        const uint8_t f = static_cast<uint8_t>(1 + (i / 2) % 6);
        const uint16_t got = torva_get_finger_max_speed(rig.h(), s, f);
        ++calls;
        if (got == 0) ++failed;
        else if (got != s * 100 + f) {
            ++wrong;
            last_wrong = calls;
        }
    }
    EXPECT_LE(wrong, 1) << "in " << calls << " getters, the last wrong one at " << last_wrong;
    EXPECT_LT(failed, calls / 10) << "in " << calls << " getters";
}

// ---- a host whose receive fails when nothing came ------------------------------

// The host of the guide's example returns -1 when nothing came in time. Its
// failed receives end the records of owed replies as empty ones do.
TEST(HostReceiveFails, TheRecordsOfOwedRepliesEndAsBehindAnEmptyReceive) {
    WayRig rig{WayRow{Way::HostFailsEmpty, true, 0}};
    ASSERT_TRUE(rig.ready());
    for (uint16_t f = 1; f <= 6; ++f) rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + f, uint16_t(100 + f));
    // A silent hand: each getter fails with the host's failure.
    rig.answer([](const sim::LoggedRequest &, sim::Faults &f) { f.silent = true; });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, 1), 0);
    // Only the records still inside their late window (10 receive times after
    // each request: about as many requests) are kept, not the 20 made.
    EXPECT_LE(can_replies_owed(fd_key(kHand)), size_t{kCanLateHorizonReceives + 1})
        << "the records of the silent replies end";
    // Back in time: every getter once, each its value, and nothing left owed.
    rig.answer();
    EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, 2), 102); // may let a reply pass once
    rig.bus().clear_requests();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(torva_get_finger_max_speed(rig.h(), kHand, 1 + i % 6), 101 + i % 6);
    EXPECT_EQ(rig.bus().requests().size(), 200u);
    EXPECT_EQ(can_replies_owed(fd_key(kHand)), 0u);
}

} // namespace late_bound_can
