// The command queue of a handler: a queued command that has not started is
// dropped when a newer queued command to the same slave writes everything it
// would write, unless a barrier (a command that acts or sets, or a blocking
// call) lies between them. What runs runs in the order given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;
using torva::testing_support::LogCapture;

namespace {

using Command = std::function<void(DeviceHandler *)>;

struct Step {
    std::string name;
    Command run;
};

Step positions(uint16_t v, uint8_t slave = kSlave) {
    return {"positions " + std::to_string(v) + " to " + std::to_string(slave), [=](DeviceHandler *h) {
                const uint16_t p[6] = {v, v, v, v, v, v};
                torva_set_finger_positions(h, slave, p, 6);
            }};
}
Step position(::FingerId finger, uint16_t v) {
    return {"position " + std::to_string(v) + " of finger " + std::to_string(finger),
            [=](DeviceHandler *h) { torva_set_finger_position(h, kSlave, finger, v); }};
}
Step speeds(int16_t v) {
    return {"speeds " + std::to_string(v), [=](DeviceHandler *h) {
                const int16_t s[6] = {v, v, v, v, v, v};
                torva_set_finger_speeds(h, kSlave, s, 6);
            }};
}
Step speed(::FingerId finger, int16_t v) {
    return {"speed " + std::to_string(v) + " of finger " + std::to_string(finger),
            [=](DeviceHandler *h) { torva_set_finger_speed(h, kSlave, finger, v); }};
}
Step currents(int16_t v) {
    return {"currents " + std::to_string(v), [=](DeviceHandler *h) {
                const int16_t c[6] = {v, v, v, v, v, v};
                torva_set_finger_currents(h, kSlave, c, 6);
            }};
}
Step current(::FingerId finger, int16_t v) {
    return {"current " + std::to_string(v) + " of finger " + std::to_string(finger),
            [=](DeviceHandler *h) { torva_set_finger_current(h, kSlave, finger, v); }};
}
Step pwms(int16_t v) {
    return {"pwms " + std::to_string(v), [=](DeviceHandler *h) {
                const int16_t c[6] = {v, v, v, v, v, v};
                torva_set_finger_pwms(h, kSlave, c, 6);
            }};
}
Step pwm(::FingerId finger, int16_t v) {
    return {"pwm " + std::to_string(v) + " of finger " + std::to_string(finger),
            [=](DeviceHandler *h) { torva_set_finger_pwm(h, kSlave, finger, v); }};
}
Step positions_and_speeds(uint16_t v) {
    return {"positions and speeds " + std::to_string(v), [=](DeviceHandler *h) {
                const uint16_t p[6] = {v, v, v, v, v, v}, s[6] = {7, 7, 7, 7, 7, 7};
                torva_set_finger_positions_and_speeds(h, kSlave, p, s, 6);
            }};
}
Step positions_and_durations(uint16_t v) {
    return {"positions and durations " + std::to_string(v), [=](DeviceHandler *h) {
                const uint16_t p[6] = {v, v, v, v, v, v}, d[6] = {300, 300, 300, 300, 300, 300};
                torva_set_finger_positions_and_durations(h, kSlave, p, d, 6);
            }};
}
Step run_sequence(::ActionSequenceId id) {
    return {"run sequence " + std::to_string(id),
            [=](DeviceHandler *h) { torva_run_action_sequence(h, kSlave, id); }};
}
Step timed_move(::FingerId finger, uint16_t v) {
    return {"timed move " + std::to_string(v),
            [=](DeviceHandler *h) { torva_set_finger_position_with_millis(h, kSlave, finger, v, 500); }};
}
Step led(bool on) {
    return {"led", [=](DeviceHandler *h) { set_led_enabled(h, kSlave, on); }};
}
Step protected_current(uint16_t v) {
    return {"protected current " + std::to_string(v),
            [=](DeviceHandler *h) { torva_set_finger_protected_current(h, kSlave, FINGER_ID_INDEX, v); }};
}

// Holds the handler's device lock from a thread of its own (as an operation in
// flight would), so that commands queue up behind it and none has started.
class Hold {
  public:
    explicit Hold(DeviceHandler *h)
        : thread_([this, h] {
              with_device(h, 0, [this](DeviceContext &) {
                  held_.count_down();
                  release_.wait();
                  return 0;
              });
          }) {
        held_.wait();
    }
    ~Hold() {
        release_.count_down();
        thread_.join();
    }

  private:
    std::latch held_{1}, release_{1};
    std::thread thread_;
};

// What reached a hand, one text per message, in arrival order.
using Received = std::vector<std::string>;

std::string text_of(const sim::LoggedRequest &r) {
    std::string s = std::to_string(r.slave) + "/" + std::to_string(r.function) + "@" + std::to_string(r.address) + ":";
    for (auto v : r.values) s += " " + std::to_string(v);
    return s;
}

// The RTU hand (slaves 1 and 2) and the protobuf hand, behind one face.
class QueueHand {
  public:
    virtual ~QueueHand() = default;
    virtual DeviceHandler *handle() = 0;
    virtual void forget() = 0;     // what was received so far
    virtual Received received() = 0;
};

class RtuQueueHand : public QueueHand {
  public:
    RtuQueueHand() : hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC) {
        hand.model.add_slave(2, HARDWARE_TYPE_VORN2_BASIC);
    }
    DeviceHandler *handle() override { return hand.h; }
    void forget() override { hand.model.log().clear(); }
    Received received() override {
        Received out;
        for (const auto &e : hand.model.log().entries()) out.push_back(text_of(e));
        return out;
    }
    RegisterHand hand;
};

// Frames written are not answered: a status read behind them, answered only
// once the hand has read everything before it, tells when all are in.
class ProtoQueueHand : public QueueHand {
  public:
    DeviceHandler *handle() override { return hand.h; }
    void forget() override { from_ = all_in().size(); }
    Received received() override {
        Received out;
        auto all = all_in();
        for (size_t i = from_; i < all.size(); ++i) {
            auto m = proto::decode_as<proto::pb::UMainToMtr>(all[i].payload);
            out.push_back(m ? m->ShortDebugString() : "undecodable");
        }
        return out;
    }
    ProtoHand hand;

  private:
    std::vector<sim::ProtoRequest> all_in() {
        std::unique_ptr<CMotorStatusData, void (*)(CMotorStatusData *)> status(torva_get_motor_status(hand.h, kSlave),
                                                                               free_motor_status_data);
        EXPECT_NE(status, nullptr);
        auto all = hand.server->requests();
        if (!all.empty()) all.pop_back(); // the status read itself
        return all;
    }
    size_t from_ = 0;
};

struct QueueCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<size_t> run; // indexes of the steps that reach the hand, in order
};

// Queues the steps behind an operation in flight and returns what reached
// the hand once all ran; then runs the steps that are to run one at a time
// (each alone in the queue, so none can be dropped) and returns that too.
std::pair<Received, Received> queued_and_expected(QueueHand &hand, const QueueCase &c) {
    DeviceHandler *h = hand.handle();
    settle(h);
    hand.forget();
    {
        Hold hold(h);
        for (const auto &s : c.steps) s.run(h);
    }
    settle(h);
    Received queued = hand.received();
    hand.forget();
    for (size_t i : c.run) {
        c.steps[i].run(h);
        settle(h);
    }
    return {queued, hand.received()};
}

TEST(CommandQueue, NewerCommandsOfTheSameFamilyDropTheOlderUnlessABarrierLiesBetween) {
    const QueueCase cases[] = {
        {"positions thrice", {positions(100), positions(200), positions(300)}, {2}},
        // A speed writes no positions: it is no barrier.
        {"position, speed, position", {positions(100), speeds(50), positions(200)}, {1, 2}},
        // Running a sequence acts: nothing before it is dropped for what follows.
        {"position, speed, run, position", {positions(100), speeds(50), run_sequence(3), positions(200)}, {0, 1, 2, 3}},
        {"a setting between", {positions(100), led(true), positions(200)}, {0, 1, 2}},
        {"a timed one-finger move between", {positions(100), timed_move(FINGER_ID_INDEX, 400), positions(200)},
         {0, 1, 2}},
        {"settings are never dropped", {protected_current(10), protected_current(20)}, {0, 1}},
        {"one finger by the same finger", {position(1, 100), position(2, 200), position(1, 300)}, {1, 2}},
        {"one finger by all six", {position(3, 100), positions(200)}, {1}},
        {"all six not by one finger", {positions(200), position(3, 100)}, {0, 1}},
        {"another slave's", {positions(100), positions(200, 2), positions(300)}, {1, 2}},
        {"speeds", {speed(2, 10), speeds(20), speed(2, 30), speed(3, 40), speeds(50)}, {4}},
        {"currents", {current(4, 10), currents(20), current(5, 30)}, {1, 2}},
        {"PWM values", {pwms(10), pwm(6, 20), pwms(30)}, {2}},
        {"positions with speeds", {positions_and_speeds(100), positions(300), positions_and_speeds(200)}, {1, 2}},
        {"positions with durations", {positions_and_durations(100), positions_and_durations(200)}, {1}},
    };
    RtuQueueHand hand;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [queued, expected] = queued_and_expected(hand, c);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(queued, expected);
    }
}

// A blocking call made between two commands sees the first: it is a barrier.
TEST(CommandQueue, ABlockingCallBetweenTwoCommandsKeepsBoth) {
    RtuQueueHand hand;
    DeviceHandler *h = hand.handle();
    settle(h);
    hand.forget();
    LockedContext &lc = *h->box.shared;
    std::thread reader;
    {
        Hold hold(h);
        positions(100).run(h);
        const uint64_t before = lc.lock.tickets_taken();
        reader = std::thread([h] {
            uint16_t v[6];
            EXPECT_EQ(torva_read_holding_registers(h, kSlave, 1010, 6, v), 0);
        });
        const auto deadline = Clock::now() + kWait;
        while (lc.lock.tickets_taken() == before && Clock::now() < deadline) std::this_thread::yield(); // polling
        ASSERT_GT(lc.lock.tickets_taken(), before); // the read waits for its turn behind the first command
        positions(200).run(h);
        positions(300).run(h);
    }
    reader.join();
    settle(h);
    // Six positions go out packed, two percent bytes a register: 100 as 10, 300 as 30.
    EXPECT_EQ(hand.received(), (Received{"1/16@1070: 2570 2570 2570", "1/3@1010:", "1/16@1070: 7710 7710 7710"}));
}

// The same rule on the protobuf link, where every command goes out as a frame
// of its own (an action sequence cannot run there: its command logs that).
TEST(CommandQueue, TheSameOnTheProtobufLink) {
    const QueueCase cases[] = {
        {"positions thrice", {positions(100), positions(200), positions(300)}, {2}},
        {"position, speed, position", {positions(100), speeds(50), positions(200)}, {1, 2}},
        {"position, speed, run, position", {positions(100), speeds(50), run_sequence(3), positions(200)}, {0, 1, 2, 3}},
        {"currents", {currents(10), currents(20)}, {1}},
    };
    ProtoQueueHand hand;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto [queued, expected] = queued_and_expected(hand, c);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(queued, expected);
        size_t runs = 0;
        for (const auto &line : log.at(log::Level::Info))
            runs += line == "run_action_sequence: Protobuf protocol does not support action sequences";
        size_t asked = 0;
        for (size_t i : c.run) asked += c.steps[i].name.starts_with("run");
        EXPECT_EQ(runs, 2 * asked); // once queued, once alone
    }
}

// ---- a hand that stops answering -------------------------------------------

using namespace std::chrono_literals;

// A control loop at 100 Hz: step i at start + i * 10 ms.
template <typename Each> void at_100_hz(int steps, Each &&each) {
    const auto start = Clock::now();
    for (int i = 0; i < steps; ++i) {
        each(i);
        std::this_thread::sleep_until(start + (i + 1) * 10ms); // the loop's own pace
    }
}

// The values of the six-position writes to slave 1 that arrived at or after `since`.
std::vector<uint16_t> positions_written(const sim::HandModel &model, Clock::time_point since) {
    std::vector<uint16_t> out;
    for (const auto &e : model.log().entries())
        if (e.slave == kSlave && e.function == 16 && e.address == 1010 && e.time >= since) out.push_back(e.values[0]);
    return out;
}

// 199 positions at 100 Hz to a hand that does not answer (each costs its
// 100 ms try), then the hand answers and the 200th is queued: it receives at
// most one older position before the last, and nothing older after it; meanwhile a getter for another
// slave on the same line waits for one pending position at most, not for the
// loop's backlog.
TEST(CommandQueue, ADeadHandGetsNoBacklogOfStalePositions) {
    sim::HandModel model;
    model.add_slave(kSlave, HARDWARE_TYPE_VORN1_BASIC); // positions go out as given in physical units
    model.add_slave(2, HARDWARE_TYPE_VORN2_BASIC);
    model.set(2, sim::Bank::Holding, 100, {41, 42, 43});
    sim::RtuServer line(model);
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    set_stored_hardware_type(h, kSlave, HARDWARE_TYPE_VORN1_BASIC);
    torva_set_finger_unit_mode(h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    ASSERT_EQ(torva_get_finger_unit_mode(h, kSlave), FINGER_UNIT_MODE_PHYSICAL);

    model.set_faults(kSlave, sim::Faults{.silent = true});
    constexpr int kSteps = 200;
    const auto value = [](int i) { return static_cast<uint16_t>(5 * i); };
    Clock::duration getter_took{};
    const auto send = [&](int i) {
        const uint16_t p[6] = {value(i), value(i), value(i), value(i), value(i), value(i)};
        torva_set_finger_positions(h, kSlave, p, 6);
    };
    // Every position but the last goes to the silent hand; the last is queued
    // once it answers again, so it is sent however late this thread wakes.
    at_100_hz(kSteps - 1, [&](int i) {
        send(i);
        if (i == kSteps / 2) {
            const auto start = Clock::now();
            uint16_t v[3] = {};
            EXPECT_EQ(torva_read_holding_registers(h, 2, 100, 3, v), 0);
            getter_took = Clock::now() - start;
            EXPECT_EQ(std::vector<uint16_t>(v, v + 3), (std::vector<uint16_t>{41, 42, 43}));
        }
    });
    const auto answers = Clock::now();
    model.clear_faults(kSlave);
    send(kSteps - 1);
    uint16_t v[1];
    EXPECT_EQ(torva_read_holding_registers(h, 2, 100, 1, v), 0); // behind every queued command
    modbus_close(h);

    // The running position and one pending, each a 100 ms try, then the read;
    // the loop's backlog would be about 90 positions, 9 s.
    EXPECT_LT(getter_took, 2s);
    const auto after = positions_written(model, answers);
    ASSERT_FALSE(after.empty());
    // A write whose echo comes while an unanswered try's echo could still
    // come late is made again, with the same values: each of the two
    // positions may reach the hand twice, and no older one ever does.
    std::vector<std::pair<uint16_t, int>> commands; // value, times written in a row
    for (uint16_t v : after) {
        if (commands.empty() || commands.back().first != v)
            commands.emplace_back(v, 1);
        else
            ++commands.back().second;
    }
    EXPECT_LE(commands.size(), 2u);
    for (const auto &[v, times] : commands) EXPECT_LE(times, 2) << "position " << v;
    EXPECT_EQ(after.back(), value(kSteps - 1));
    // Whatever ran, ran in the order given.
    const auto all = positions_written(model, {});
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_LT(all.size(), static_cast<size_t>(kSteps));
}

// The same on the protobuf link: a one-finger position there first reads
// where the other fingers are (a 350 ms wait on a silent hand, which then
// sends nothing).
TEST(CommandQueue, ADeadProtobufHandGetsNoBacklogOfStalePositions) {
    ProtoHand hand;
    hand.server->set_faults({.silent = true});
    constexpr int kSteps = 200;
    const auto value = [](int i) { return static_cast<uint16_t>(5 * i); };
    Clock::duration getter_took{};
    const auto send = [&](int i) { torva_set_finger_position(hand.h, kSlave, FINGER_ID_INDEX, value(i)); };
    // As above, the last position is queued once the hand answers again.
    at_100_hz(kSteps - 1, [&](int i) {
        send(i);
        if (i == kSteps / 2) {
            const auto start = Clock::now();
            EXPECT_EQ(torva_get_motor_status(hand.h, kSlave), nullptr); // silent: NULL, after its own wait
            getter_took = Clock::now() - start;
        }
    });
    const size_t before_answering = hand.server->requests().size();
    hand.server->set_faults({});
    send(kSteps - 1);
    std::unique_ptr<CMotorStatusData, void (*)(CMotorStatusData *)> status(torva_get_motor_status(hand.h, kSlave),
                                                                           free_motor_status_data);
    ASSERT_NE(status, nullptr); // behind every queued command
    // Three waits of 350 ms (the running position, one pending, the getter's
    // own); the loop's backlog would be about 95 positions, 33 s.
    EXPECT_LT(getter_took, 3s);
    std::vector<uint8_t> targets; // the index finger's targets sent after the hand answered, in percent
    auto requests = hand.server->requests();
    for (size_t i = before_answering; i < requests.size(); ++i) {
        auto m = proto::decode_as<proto::pb::UMainToMtr>(requests[i].payload);
        ASSERT_TRUE(m);
        if (m->has_mtr_cmd()) targets.push_back(static_cast<uint8_t>(m->mtr_cmd().expect_status().positions()[2]));
    }
    ASSERT_FALSE(targets.empty());
    EXPECT_LE(targets.size(), 2u);
    EXPECT_EQ(targets.back(), value(kSteps - 1) / 10);
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
}

} // namespace
