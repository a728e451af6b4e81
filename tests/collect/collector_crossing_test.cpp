// A data collector freed, or stopped and waited for, from a host callback of
// a call on another handler of the same hand: the collector may be waiting
// for the very exchange that callback belongs to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "can/can_slots.h"
#include "collect_fixture.h"
#include "link/returns_in_time.h"
#include "sim/can_sim.h"

using namespace collect_test;
using torva::testing_support::eventually;
using torva::testing_support::returns_in_time;

namespace {

// One CAN 2.0 hand behind the host's callbacks, two handlers on it (A for the
// host's calls, B for a collector), and the collector reading motor status.
struct TwoHandlersOneHand {
    TwoHandlersOneHand() {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        for (uint8_t command : {5, 6, 7, 8}) // PositionRead .. StateRead
            can.set_command_reply(kSlave, command, {{0, 0, 1, 2, 3, 4, 5, 6}});
        can.install_host_callbacks();
        a = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 1, kSlave, HARDWARE_TYPE_VORN2_BASIC);
        b = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 1, kSlave, HARDWARE_TYPE_VORN2_BASIC);
        collector = data_collector_new_basic(b, motor, kSlave, 1000, 0);
    }
    ~TwoHandlersOneHand() {
        data_collector_free(collector);
        close_device_handler(a, PROTOCOL_TYPE_CAN);
        close_device_handler(b, PROTOCOL_TYPE_CAN);
        motor_buffer_free(motor);
    }
    TwoHandlersOneHand(const TwoHandlersOneHand &) = delete;
    TwoHandlersOneHand &operator=(const TwoHandlersOneHand &) = delete;

    torva::sim::HandModel model;
    torva::sim::CanSim can{model, torva::sim::CanSim::Personality::Can2};
    DeviceHandler *a = nullptr;
    DeviceHandler *b = nullptr;
    MotorBuffer *motor = motor_buffer_new(64);
    DataCollectorHandle *collector = nullptr;
};

// What the host thread's transmit callback calls once the collector waits
// for its exchange.
enum class Inner {
    Free,
    StopAndWait,
    StartBesideAWait, // another thread stops the collector and waits for it meanwhile
};

struct EndFromCallback {
    TwoHandlersOneHand *scene = nullptr;
    Inner inner = Inner::Free;
    std::atomic<std::thread::id> host{};
    std::atomic<bool> saw_collector_waiting{false};
    std::atomic<bool> saw_other_waiting{false};
    std::atomic<bool> returned{false};
    std::atomic<int> result{0}; // of the wait or the start
    std::atomic<int> other_wait_result{-2};
    std::thread other; // the other thread's stop and wait
};
EndFromCallback *g_end = nullptr;

int end_collector_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    if (std::this_thread::get_id() == g_end->host.load()) {
        g_end->host = std::thread::id{}; // once
        g_end->saw_collector_waiting = eventually(
            [&] { return torva::can_exchange_lock_waited_for(torva::CanReplyKey::identifier(can_id)); }, 10s);
        DataCollectorHandle *c = g_end->scene->collector;
        switch (g_end->inner) {
        case Inner::Free:
            data_collector_free(c);
            g_end->scene->collector = nullptr;
            break;
        case Inner::StopAndWait:
            data_collector_stop(c);
            g_end->result = data_collector_wait(c);
            break;
        case Inner::StartBesideAWait:
            g_end->other = std::thread([c] {
                data_collector_stop(c);
                g_end->other_wait_result = data_collector_wait(c);
            });
            // The other thread's wait holds the collector's slot while it waits.
            g_end->saw_other_waiting = eventually([c] { return c->slot->held(); }, 10s);
            g_end->result = data_collector_start(c);
            break;
        }
        g_end->returned = true;
    }
    return g_end->scene->can.transmit(slave, can_id, {data, len});
}

const char *inner_text(Inner inner) {
    switch (inner) {
    case Inner::Free: return "free";
    case Inner::StopAndWait: return "stop and wait";
    case Inner::StartBesideAWait: return "start beside another thread's wait";
    }
    return "";
}

} // namespace

// The collector on handler B waits for the exchange lock of the identifier
// that the host's read on handler A holds while its transmit callback frees
// the collector, stops it and waits for it, or starts it while another
// thread waits for it. The call gives up after a while with an Error line and
// returns (wait and start: -1); the read gets its value; the collector,
// stopped, ends on its own once the callback has returned, and a wait from a
// thread outside every callback joins it.
TEST(CollectorBesideAnotherHandlersExchange, CallsFromItsCallbackReturn) {
    for (Inner inner : {Inner::Free, Inner::StopAndWait, Inner::StartBesideAWait}) {
        SCOPED_TRACE(inner_text(inner));
        LogCapture log;
        auto scene = std::make_unique<TwoHandlersOneHand>();
        auto end = std::make_unique<EndFromCallback>();
        end->scene = scene.get();
        end->inner = inner;
        g_end = end.get();
        set_can_tx_callback(&end_collector_tx);
        ASSERT_EQ(data_collector_start(scene->collector), 0);
        ASSERT_TRUE(eventually([&] { return motor_buffer_len(scene->motor) > 0; }, kWait)) << "the collector reads nothing";
        CMotorStatusData *status = nullptr;
        const bool returned = returns_in_time([&, s = scene.get(), e = end.get()] {
            e->host = std::this_thread::get_id();
            status = torva_get_motor_status(s->a, kSlave);
            if (e->other.joinable()) e->other.join();
        });
        if (!returned) {
            (void)scene.release(); // still in use by the calls that hang
            (void)end.release();
            FAIL() << "the read, or the collector call in its callback, never returned";
        }
        EXPECT_TRUE(end->saw_collector_waiting) << "the collector did not wait for the read's exchange";
        EXPECT_TRUE(end->returned);
        EXPECT_NE(status, nullptr);
        free_motor_status_data(status);
        const auto errors = log.at(Level::Error);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        switch (inner) {
        case Inner::Free:
            EXPECT_TRUE(errors[0].starts_with("data_collector_free from inside a host callback gave up waiting"))
                << errors[0];
            break;
        case Inner::StopAndWait:
            EXPECT_TRUE(errors[0].starts_with("data_collector_wait from inside a host callback gave up")) << errors[0];
            EXPECT_EQ(end->result.load(), -1);
            EXPECT_EQ(data_collector_is_running(scene->collector), 0);
            EXPECT_EQ(data_collector_wait(scene->collector), 0); // a plain wait joins the thread
            break;
        case Inner::StartBesideAWait:
            EXPECT_TRUE(end->saw_other_waiting) << "the other thread's wait did not hold the collector";
            EXPECT_TRUE(errors[0].starts_with("data_collector_start from inside a host callback gave up"))
                << errors[0];
            EXPECT_EQ(end->result.load(), -1);
            EXPECT_EQ(end->other_wait_result.load(), 0);
            EXPECT_EQ(data_collector_is_running(scene->collector), 0);
            break;
        }
        // The collector's thread ends on its own, whichever way.
        EXPECT_TRUE(eventually([&] { return count_of(log.at(Level::Info), "Data collector thread exiting") == 1; },
                               kWait));
        set_can_tx_callback(nullptr);
    }
}
