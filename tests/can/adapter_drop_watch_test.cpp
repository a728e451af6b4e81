// The adapter drivers report every frame received from the bus that they
// drop before anyone read it (can/adapter_clock.h): the wide check takes
// those reports for replies the program never got, so a drop the drivers
// keep quiet about would pass there for a reply that came.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "can/adapter_clock.h"
#include "can/quorvex_adapter.h"
#include "can/zqwl_protocol.h"
#include "sim/usb_can_sim.h"
#include "sim/zqwl_sim.h"

namespace adapter_drop_watch {

using namespace torva;

// The watch lambda below captures nothing and reaches this list as a namespace variable. It holds
// one entry per reported drop, in the order of the reports, and the test empties it before each
// run.
std::vector<uint32_t> g_reported;
// Moves only when a driver sleeps through kInstant. It isn't set back between cases, so time never
// runs backwards from one to the next.
std::chrono::steady_clock::time_point g_now{};

// The drivers' pauses pass at once.
const AdapterClock kInstant{[] { return g_now; }, [](std::chrono::steady_clock::duration d) { g_now += d; }};

// The drivers and simulators are locals of `run`, so they are gone before the watch is taken off:
// a drop reported while they are destroyed counts too.
struct Case {
    std::string name;
    // Drives a driver; returns the identifiers of the frames it must report dropped, in order.
    std::function<std::vector<uint32_t>()> run;
};

// 3, 1 and 8 pack to 0x030108; the other pair gives 0x040108, so the two frames differ in the
// slave byte alone.
constexpr uint32_t kOwnPair = 3u << 16 | 1u << 8 | 8u; // slave 3, master 1
constexpr uint32_t kOtherPair = 4u << 16 | 1u << 8 | 8u;
// Both identifiers carry slave 3: 0x1B0 is 3 << 7 | 6 << 3 and 0x1C8 is 3 << 7 | 9 << 3, so only
// the middle bits tell them apart.
constexpr uint32_t kCan2Reply = 0x1B0;
constexpr uint32_t kCan2Other = 0x1C8;

// Bit 31 is set on the record only: 0x030108 is queued as 0x80030108, and the receive must give
// 0x030108 back.
sim::BulkRecord fd_record(uint32_t id) { return sim::BulkRecord::received(0, id | 0x80000000u, std::vector<uint8_t>(8, 1), 0x06); }
sim::BulkRecord can2_record(uint32_t id) { return sim::BulkRecord::received(0, id, {1, 2, 3}); }

// Joins the frames into one byte stream. Their identifiers count up from `first_id`, which lets a
// case name exactly the frames it expects to lose.
std::vector<uint8_t> zqwl_frames(uint32_t first_id, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> data{static_cast<uint8_t>(i)};
        auto f = sim::ZqwlSim::can_frame(first_id + static_cast<uint32_t>(i), data, false);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}

std::vector<Case> cases() {
    return {
        {"UsbCanFdReceiveDropsAnotherPairsFrame",
         [] {
             sim::UsbCanSim usb;
             usb.set_echo(false);
             auto backend = quorvex_setup(0, true, 1'000'000, 5'000'000);
             EXPECT_TRUE(backend.has_value());
             // The other pair's frame comes first, so the receive has to get past it to reach its
             // own.
             usb.queue_read({fd_record(kOtherPair), fd_record(kOwnPair)});
             auto got = backend->receive(3, kOwnPair, 1);
             EXPECT_TRUE(got && got->can_id == kOwnPair);
             return std::vector<uint32_t>{kOtherPair};
         }},
        {"UsbSetUpEmptiesTheChannelsBuffer",
         [] {
             sim::UsbCanSim usb;
             usb.set_echo(false);
             auto backend = quorvex_setup(0, false, 1'000'000, 1'000'000);
             EXPECT_TRUE(backend.has_value());
             // The receive takes its own frame and buffers the other one.
             usb.queue_read({can2_record(kCan2Other), can2_record(kCan2Reply)});
             auto got = backend->receive(3, kCan2Reply, 1);
             EXPECT_TRUE(got && got->can_id == kCan2Reply);
             // Proves that one unread frame is waiting; with an empty buffer the second set-up
             // would have nothing to drop.
             EXPECT_EQ(quorvex_frames_buffered(0, [](uint32_t) { return true; }), 1u);
             (void)quorvex_setup(0, false, 1'000'000, 1'000'000);
             return std::vector<uint32_t>{kCan2Other};
         }},
        {"UsbCloseEmptiesTheBuffer",
         [] {
             sim::UsbCanSim usb;
             usb.set_echo(false);
             auto backend = quorvex_setup(0, false, 1'000'000, 1'000'000);
             EXPECT_TRUE(backend.has_value());
             usb.queue_read({can2_record(kCan2Other), can2_record(kCan2Reply)});
             (void)backend->receive(3, kCan2Reply, 1);
             // The frame left over from the receive is still unread here, so the close has to
             // report it.
             quorvex_close();
             return std::vector<uint32_t>{kCan2Other};
         }},
        {"ZqwlFullQueuesDropTheOldest",
         [] {
             ZqwlRxState rx;
             // Two frames more than the queues hold: the first two, 0x100 and 0x101, have to make
             // room.
             rx.feed(zqwl_frames(0x100, ZqwlRxState::kMaxQueuedFrames + 2));
             EXPECT_EQ(rx.queued_frames(), ZqwlRxState::kMaxQueuedFrames);
             return std::vector<uint32_t>{0x100, 0x101};
         }},
        {"ZqwlClearingDropsWhatIsQueued",
         [] {
             ZqwlRxState rx;
             rx.feed(zqwl_frames(0x200, 3));
             (void)rx.pop_frame(0x201);
             // 0x201 was read from the middle, so it must be missing from the report while its
             // neighbours on both sides appear.
             rx.clear_bytes_and_frames();
             return std::vector<uint32_t>{0x200, 0x202};
         }},
    };
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class AdapterDropWatch : public ::testing::TestWithParam<Case> {};

TEST_P(AdapterDropWatch, EveryFrameDroppedUnreadIsReported) {
    g_reported.clear();
    set_adapter_clock(&kInstant);
    set_adapter_drop_watch([](uint32_t can_id, std::span<const uint8_t>) { g_reported.push_back(can_id); });
    // The watch and the clock must be in place before this call, since set-up already happens
    // inside it.
    const auto expected = GetParam().run();
    set_adapter_drop_watch(nullptr);
    set_adapter_clock(nullptr);
    // Compares whole lists: a missing, extra, repeated or misplaced report fails the case.
    EXPECT_EQ(g_reported, expected);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdapterDropWatch, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace adapter_drop_watch
