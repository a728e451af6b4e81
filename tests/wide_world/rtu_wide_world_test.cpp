// The wide random check of the late-reply rule (sim/wide_world.h) on the
// Modbus RTU client, over the scripted line of sim/world_rtu_way.h: calls of
// one try, of two, and on two slaves of one line (one or two tries).
#include <gtest/gtest.h>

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

} // namespace rtu_wide_world
