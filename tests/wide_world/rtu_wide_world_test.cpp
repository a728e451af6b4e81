// The wide random check of the late-reply rule (sim/wide_world.h) on the
// Modbus RTU client, over the scripted line of sim/world_rtu_way.h: calls of
// one try, of two, and on two slaves of one line (one or two tries).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "link/modbus_rtu.h"
#include "sim/wide_world.h"
#include "sim/world_rtu_way.h"
#include "wide_world/open_worlds.h"

namespace rtu_wide_world {

using namespace torva;
using namespace torva::wide_world;

// The oracle's bound is the header's; the library's constants must agree
// with it, and with the try the worlds time their fates by.
static_assert(kLateReplyBound == kStatedRtuBound, "the header states a bound of 400 ms after the request");
static_assert(kRtuTryTimeout == milliseconds(100), "the worlds time the hand's fates by a try of 100 ms");

std::vector<Family> families() {
    // RtuUnaskedSlave: two slaves asked, and a third on the line that now and
    // then answers what nobody asked it, in time and late.
    return {rtu_family("RtuOneTry", 1, 1), rtu_family("RtuTwoTries", 2, 1), rtu_family("RtuTwoSlaves", 0, 2),
            rtu_family("RtuUnaskedSlave", 0, 2, 3)};
}

class RtuWideWorld : public ::testing::TestWithParam<Family> {};

TEST_P(RtuWideWorld, NoWrongResultInsideTheBoundAndEachCallCostsWhatTheHeaderStates) {
    const Family &f = GetParam();
    check_family(f, [&] { return std::make_unique<world::RtuWorldWay>(f.unasked); }, open_worlds());
}

INSTANTIATE_TEST_SUITE_P(Worlds, RtuWideWorld, ::testing::ValuesIn(families()),
                         [](const auto &info) { return info.param.name; });

// Worlds that fresh seeds found failing, each a fault since mended; they
// pass whole.
TEST(RtuWideWorldFound, RepliesInTheirBoundCostNoMoreThanTheHeaderStates) {
    struct Found {
        const char *family;
        uint64_t seed;
        const char *shown; // what it showed before
    };
    const Found found[] = {
        {"RtuOneTry", 4587363238055605632u,
         "a write's echo whole exactly at its bound counted late: the next write, answered at once, held 412 ms"},
        {"RtuOneTry", 18018907722329527716u,
         "after replies past the bound and many calls answered at once, the first write of another function "
         "held 410 ms"},
        {"RtuUnaskedSlave", 17343524591553644349u,
         "another slave's reply cut to 3 bytes: the read after it, answered at once, failed at its deadline"},
        {"RtuTwoSlaves", 9384369898996070936u,
         "another slave's reply cut short: a read answered at once failed, a later one held 420 ms"},
        {"RtuTwoSlaves", 3088552058671307143u,
         "after two echoes past their bound, a write answered at once and a read that found the line quiet, "
         "a read of the slave answered at once held 410 ms"},
        {"RtuOneTry", 2938007669852682781u,
         "after a damaged echo and a write of the very same bytes that waited to its bound, the second write "
         "after it, not the first, read on to the end of its try"},
        {"RtuOneTry", 6553827519076598756u,
         "after replies past the bound and 4 writes answered at once, the next read, answered at once, read on "
         "to the end of its try for a late reply the readings had left out"},
        {"RtuUnaskedSlave", 184061626256481463u,
         "a read's reply cut to 3 bytes and another slave's frame after it made, by chance, a reply of that read "
         "with a right CRC: the check judged its values, which any client takes, a wrong result"},
        {"RtuTwoSlaves", 2708750102712328857u,
         "a read's reply cut by its last byte, whose CRC the first byte of the write's echo after it made right: "
         "the read's reply was taken whole, the echo lost its first byte and the write, answered at once, failed"},
        {"RtuTwoSlaves", 18072864174214301634u,
         "the same, on other seeds: a write answered at once failed after a read's reply cut by its last byte"},
        {"RtuOneTry", 1152600290750445307u,
         "a read's reply with 4 bytes put in held, by chance, a whole frame of a slave nobody asked, with a right "
         "CRC, ending in the first byte of the next write's echo: the frame was passed over whole, the echo with "
         "it, and the write, answered at once, failed"},
    };
    const std::vector<Family> all = families();
    for (const Found &f : found) {
        const auto family = std::ranges::find_if(all, [&](const Family &x) { return x.name == f.family; });
        ASSERT_NE(family, all.end()) << f.family;
        world::RtuWorldWay way(family->unasked);
        const auto w = run_world(way, *family, f.seed);
        EXPECT_EQ(found_world_objections(*w), "") << f.family << "/" << f.seed << " (once: " << f.shown << ")\n" << world_text(*w);
    }
}

} // namespace rtu_wide_world
