// A CAN FD hand behind the host's callbacks, a host that keeps the frames
// nobody received. After a request whose reply never came, a speed limit read
// is answered just before its bound and a backlash read right behind it with
// a damaged byte count (one that fits no read asked); the read made next
// finds both waiting ahead of its own reply, which the hand sends at once.
// Both belong to requests that gave up: the read takes its own reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "can_ways.h"

namespace canfd_damaged_behind_late {

using namespace torva;
using namespace torva::can_ways;

constexpr uint16_t kMaxSpeedBase = 957; // + finger 1-6
constexpr uint16_t kBacklash = 980;     // six registers
constexpr auto kReceive = 100ms;        // the host's receive time

uint16_t speed_of(uint8_t finger) { return static_cast<uint16_t>(100 + finger); }

TEST(DamagedReplyBehindALateOne, TheNextReadTakesItsOwnReply) {
    WayRig rig{WayRow{Way::HostKeeps, true, 0, kReceive}};
    ASSERT_TRUE(rig.ready());
    for (uint8_t f = 1; f <= 6; ++f) rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + f, speed_of(f));
    const std::vector<uint16_t> backlash{11, 12, 13, 14, 15, 16};
    rig.model().set(kHand, sim::Bank::Holding, kBacklash, std::span<const uint16_t>(backlash));
    // The first request to each of these registers meets its fault; every
    // other request is answered at once (in order behind what is owed).
    auto seen = std::make_shared<std::map<uint16_t, int>>();
    auto mutex = std::make_shared<std::mutex>();
    rig.answer([seen, mutex](const sim::LoggedRequest &r, sim::Faults &f) {
        std::lock_guard lock(*mutex);
        if (r.function != 3 || (*seen)[r.address]++ != 0) return;
        switch (r.address) {
        case kMaxSpeedBase + 6: f.silent = true; break;              // never answered
        case kMaxSpeedBase + 2: f.delay = kReceive * 29 / 10; break; // just before the bound
        case kBacklash:                                              // two registers' byte count
            f.rewrite = [](std::vector<uint8_t> &body) {
                body.resize(3);
                body[2] = 4;
                for (uint8_t x : {0x81, 0x00, 0x81, 0x01}) body.push_back(x);
            };
            break;
        default: break;
        }
    });

    // The program's own pace: the lost reply's window ends before the
    // backlash read gives up, the late reply's bound after the last read
    // starts.
    const auto start = std::chrono::steady_clock::now();
    const uint16_t lost = torva_get_finger_max_speed(rig.h(), kHand, 6);
    EXPECT_TRUE(lost == 0 || lost == speed_of(6)) << lost;
    std::this_thread::sleep_until(start + kReceive);
    const uint16_t late = torva_get_finger_max_speed(rig.h(), kHand, 2);
    EXPECT_TRUE(late == 0 || late == speed_of(2)) << late;
    std::this_thread::sleep_until(start + kReceive * 5 / 2);
    uint16_t count = 0;
    if (uint16_t *got = torva_factory_get_backlash(rig.h(), kHand, &count)) {
        EXPECT_EQ(std::vector<uint16_t>(got, got + count), backlash);
        std::free(got);
    }
    std::this_thread::sleep_until(start + kReceive * 375 / 100);
    EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, 1), speed_of(1));
}

} // namespace canfd_damaged_behind_late
