// A hand whose replies come several receive times late, four or three of
// them past the bound, then answers every request at once: behind host
// callbacks that keep what their bus delivered (a receive that returns 0
// when nothing came, or -1), the calls after it must not stay one request
// behind. Once 3 calls answered at once came after the last late reply,
// every call returns its own value; the host that drops its queue before
// each send is the control.
//
// Two programs: CAN FD finger getters on slave 126, and CAN 2.0 parameter
// reads of fingers 1-3, which share one identifier. Each is a table of how
// late the hand answers its first requests, the program's pauses before
// each getter, then a pause and a tail of getters the hand answers at once.
// The pauses put the late replies where a program meets them: a getter
// finds the reply of the one before it waiting, or it comes during its
// receive; one getter asks again, so the first five getters make six
// requests. Without the pauses every late getter simply fails and the tail
// reads what waits before its first request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "can_ways.h"

namespace past_bound_runs_end {

using namespace torva;
using namespace torva::can_ways;
using Clock = std::chrono::steady_clock;

// The host's receive time: every time in a program is a multiple of it.
constexpr auto kReceive = 50ms;

struct Program {
    const char *name;
    bool fd;
    uint8_t slave;
    // How late the hand answers its first requests, in receive times; every
    // later request it answers at once.
    std::vector<double> late;
    std::vector<uint8_t> first_fingers; // the getters while the hand is late
    std::vector<double> first_pauses;   // receive times before each of them, from the end of the one before
    size_t first_requests;              // the requests they make
    double pause;                       // receive times before the tail
    std::vector<uint8_t> tail_fingers;  // the getters answered at once, in turn
    int tail_calls;
};

// Speed limits over CAN FD; protected currents (parameters 16-18) over CAN 2.0.
constexpr uint16_t kMaxSpeedBase = 957;
uint16_t value_of(bool fd, uint8_t finger) { return static_cast<uint16_t>((fd ? 1260 : 310) + finger); }

// The second getter asks again. The fifth finds the fourth's reply waiting
// and holds for its own, which comes past the bound, during the pause.
const Program kFingerGetters{"CanFdFingerGetters", true, 126, {1.2, 5.9, 8.2, 5.2, 2.3, 8.0},
                             {1, 2, 3, 4, 5}, {0, 1, 3, 2.7, 4}, 6, 12, {1, 2, 3, 4}, 12};
// The second read asks again; the fifth read's own request, the sixth, is
// answered at once, just after the fourth read's reply, past its bound,
// comes during the fifth read's receive.
const Program kParameterReads{"Can2ParameterReads", false, 3, {2.8, 3.9, 7.0, 2.6, 4.7},
                              {1, 2, 3, 1, 2}, {0, 1.45, 5.0, 3.0, 1.2}, 6, 12, {1, 2}, 20};

// One hand behind the host's callbacks of `way`.
class Hand {
  public:
    Hand(const Program &p, Way way)
        : bus_(model_, p.fd ? sim::CanSim::Personality::CanFd : sim::CanSim::Personality::Can2), fd_(p.fd) {
        model_.add_slave(p.slave, HARDWARE_TYPE_VORN2_TOUCH);
        bus_.set_receive_timeout(kReceive);
        sim::HostFaults host;
        host.drop_before_send = way == Way::HostDrops;
        host.rx_nothing_fails = way == Way::HostFailsEmpty;
        bus_.set_host_faults(host);
        bus_.install_host_callbacks();
        for (uint8_t f = 1; f <= 6; ++f) {
            model_.set(p.slave, sim::Bank::Holding, kMaxSpeedBase + f, value_of(true, f));
            bus_.set_param(p.slave, static_cast<uint8_t>(15 + f), le16(value_of(false, f)));
        }
        h_ = init_device_handler_can_with_hw_type(fd_ ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN, 1, p.slave,
                                                  1'000'000, 5'000'000, HARDWARE_TYPE_VORN2_TOUCH);
    }
    ~Hand() {
        if (h_ != nullptr) close_device_handler(h_, fd_ ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);
    }
    DeviceHandler *h() const { return h_; }
    sim::HandModel &model() { return model_; }
    uint16_t get(uint8_t slave, uint8_t finger) const {
        const auto id = static_cast<::FingerId>(finger);
        return fd_ ? torva_get_finger_max_speed(h_, slave, id) : torva_get_finger_protected_current(h_, slave, id);
    }

  private:
    sim::HandModel model_;
    sim::CanSim bus_;
    bool fd_;
    DeviceHandler *h_ = nullptr;
};

struct Row {
    const Program *program;
    Way way;
    const char *host;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.program->name << "_" << r.host; }

class PastBoundRuns : public ::testing::TestWithParam<Row> {};

TEST_P(PastBoundRuns, EveryTailCallAfterTheThirdReturnsItsOwnValue) {
    const Program &p = *GetParam().program;
    Hand hand(p, GetParam().way);
    ASSERT_NE(hand.h(), nullptr);
    auto requests = std::make_shared<size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    const std::vector<double> late = p.late;
    hand.model().set_fault_source(p.slave, [=](const sim::LoggedRequest &) {
        std::lock_guard lock(*mutex);
        const size_t n = (*requests)++;
        const double times = n < late.size() ? late[n] : 0.0;
        return sim::Faults{.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kReceive * times)};
    });
    std::string trace;
    for (size_t i = 0; i < p.first_fingers.size(); ++i) {
        const uint8_t finger = p.first_fingers[i];
        std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(kReceive * p.first_pauses[i]));
        trace += "\n  late hand, finger " + std::to_string(finger) + ": " + std::to_string(hand.get(p.slave, finger));
    }
    // The program's own pace: the tail starts once the last late reply is due.
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(kReceive * p.pause));
    {
        std::lock_guard lock(*mutex);
        ASSERT_EQ(*requests, p.first_requests) << "the late getters made other requests than the program's" << trace;
    }
    std::string wrong;
    for (int k = 0; k < p.tail_calls; ++k) {
        const uint8_t finger = p.tail_fingers[static_cast<size_t>(k) % p.tail_fingers.size()];
        const uint16_t got = hand.get(p.slave, finger);
        trace += "\n  tail call " + std::to_string(k) + ", finger " + std::to_string(finger) + ": " +
                 std::to_string(got);
        if (k >= 3 && got != value_of(p.fd, finger)) wrong += " " + std::to_string(k);
    }
    EXPECT_EQ(wrong, "") << "tail calls after the third that did not return their own finger's value:" << trace;
}

INSTANTIATE_TEST_SUITE_P(
    HostCallbacks, PastBoundRuns,
    ::testing::Values(Row{&kFingerGetters, Way::HostKeeps, "ReceiveReturnsZero"},
                      Row{&kFingerGetters, Way::HostFailsEmpty, "ReceiveReturnsMinusOne"},
                      Row{&kFingerGetters, Way::HostDrops, "DropsBeforeSend"},
                      Row{&kParameterReads, Way::HostKeeps, "ReceiveReturnsZero"},
                      Row{&kParameterReads, Way::HostFailsEmpty, "ReceiveReturnsMinusOne"},
                      Row{&kParameterReads, Way::HostDrops, "DropsBeforeSend"}),
    [](const auto &info) { return std::string(info.param.program->name) + "_" + info.param.host; });

} // namespace past_bound_runs_end
