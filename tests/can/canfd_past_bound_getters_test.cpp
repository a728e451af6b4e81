// A CAN FD hand (slave 126) that answers its speed limit reads in order: the
// first request 6.6 receive times late, the second never, the third 2.67
// and the fourth 7 receive times late, far past the bound of 3 for two of
// them, and every later request at once. The program reads the six
// fingers' limits in turn, with pauses of its own between the first five
// reads, then 30 back to back, then 10 more after a long pause. The late
// replies may give a few reads another finger's value, but once 3 reads the
// hand answered at once came after the last of them, every read gives its
// own finger's value: the 30 after the first 4 and all 10 after the pause.
// Behind the host's callbacks, whose receive returns 0 when nothing came,
// or -1.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "can_ways.h"

namespace canfd_past_bound_getters {

using namespace torva;
using namespace torva::can_ways;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kSlave126 = 126;
constexpr uint16_t kMaxSpeedBase = 957; // + finger 1-6
// The host's receive time: every time in the scenario is a multiple of it.
constexpr auto kReceive = 25ms;

uint16_t speed_of(uint8_t finger) { return static_cast<uint16_t>(1260 + finger); }
uint8_t finger_of_call(size_t call) { return static_cast<uint8_t>(1 + call % 6); }

// How late the hand answers its n-th request (from 0), in receive times;
// nullopt: never.
std::optional<double> lateness(size_t n) {
    static const std::optional<double> kFirst[] = {6.6, std::nullopt, 2.67, 7.0};
    return n < std::size(kFirst) ? kFirst[n] : 0.0;
}

// Slave 126 on a CAN FD bus behind the host's callbacks: a host that keeps
// what its bus delivered, whose receive returns 0 when nothing came, or
// reports failure (-1) then.
class Slave126 {
  public:
    explicit Slave126(Way way) : bus_(model_, CanSim::Personality::CanFd) {
        model_.add_slave(kSlave126, HARDWARE_TYPE_VORN2_TOUCH);
        bus_.set_receive_timeout(kReceive);
        sim::HostFaults host;
        host.rx_nothing_fails = way == Way::HostFailsEmpty;
        bus_.set_host_faults(host);
        bus_.install_host_callbacks();
        h_ = init_device_handler_can_with_hw_type(PROTOCOL_TYPE_CANFD, 1, kSlave126, 1'000'000, 5'000'000,
                                                  HARDWARE_TYPE_VORN2_TOUCH);
    }
    ~Slave126() {
        if (h_ != nullptr) close_device_handler(h_, PROTOCOL_TYPE_CANFD);
    }

    DeviceHandler *h() const { return h_; }
    sim::HandModel &model() { return model_; }

  private:
    sim::HandModel model_;
    CanSim bus_;
    DeviceHandler *h_ = nullptr;
};

struct HostRow {
    const char *name;
    Way way;
};
void PrintTo(const HostRow &r, std::ostream *os) { *os << r.name; }

class RepliesPastTheBound : public ::testing::TestWithParam<HostRow> {};

TEST_P(RepliesPastTheBound, OnceThreeReadsCameAfterTheLastLateReplyEveryReadIsRight) {
    Slave126 hand(GetParam().way);
    ASSERT_NE(hand.h(), nullptr);
    auto times = [](double n) { return std::chrono::duration_cast<Clock::duration>(kReceive * n); };
    for (uint8_t f = 1; f <= 6; ++f) hand.model().set(kSlave126, sim::Bank::Holding, kMaxSpeedBase + f, speed_of(f));
    // The hand's fates by request, and when the last reply past the bound
    // reaches the bus.
    auto mutex = std::make_shared<std::mutex>();
    auto requests = std::make_shared<size_t>(0);
    auto last_late = std::make_shared<Clock::time_point>();
    hand.model().set_fault_source(kSlave126, [=](const sim::LoggedRequest &) {
        std::lock_guard lock(*mutex);
        const auto late = lateness((*requests)++);
        if (!late) return sim::Faults{.silent = true};
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(times(*late));
        if (*late > 3) *last_late = std::max(*last_late, Clock::now() + delay);
        return sim::Faults{.delay = delay};
    });

    struct Read {
        Clock::time_point start;
        uint8_t finger;
        uint16_t got;
    };
    std::vector<Read> reads;
    auto read = [&] {
        const uint8_t finger = finger_of_call(reads.size());
        const auto start = Clock::now();
        reads.push_back({start, finger, torva_get_finger_max_speed(hand.h(), kSlave126, finger)});
    };
    // The first five reads at the program's pace.
    read();
    read();
    for (double pause : {1.74, 1.41, 3.13}) {
        std::this_thread::sleep_for(times(pause));
        read();
    }
    for (int i = 0; i < 30; ++i) read();
    std::this_thread::sleep_for(times(60));
    for (int i = 0; i < 10; ++i) read();

    std::string trace;
    for (size_t i = 0; i < reads.size(); ++i)
        trace += "\n  read " + std::to_string(i) + ": finger " + std::to_string(reads[i].finger) + " gave " +
                 std::to_string(reads[i].got);
    const Clock::time_point last_late_reply = [&] {
        std::lock_guard lock(*mutex);
        return *last_late;
    }();
    int wrong_after_late = 0;
    std::string not_right;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read &x = reads[i];
        const bool right = x.got == speed_of(x.finger);
        if (!right && x.got != 0 && x.start >= last_late_reply) ++wrong_after_late;
        // The 30 back to back after their first 4, and the 10 after the pause.
        if (!right && i >= 5 + 4) not_right += " " + std::to_string(i);
    }
    EXPECT_LE(wrong_after_late, 3) << "other fingers' values after the last reply past the bound:" << trace;
    EXPECT_EQ(not_right, "") << "reads that did not give their own finger's value:" << trace;
}

INSTANTIATE_TEST_SUITE_P(HostCallbacks, RepliesPastTheBound,
                         ::testing::Values(HostRow{"ReceiveReturnsZeroWhenNothingCame", Way::HostKeeps},
                                           HostRow{"ReceiveReturnsMinusOneWhenNothingCame", Way::HostFailsEmpty}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace canfd_past_bound_getters
