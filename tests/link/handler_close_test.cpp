// Closing a handler: every command queued before the close has run when it
// returns (the commands here are ones no newer one supersedes), on every transport and by every close function, and a close from
// inside one of the handler's own callbacks neither hangs nor drops them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/rtu_server.h"

using namespace torva;
using torva::testing_support::LogCapture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommands = 20;

// Command i of a series in which none takes another's place: each family
// (speeds, currents, PWM values, positions) for each finger once.
void queue_distinct(DeviceHandler *h, int i) {
    const FingerId finger = static_cast<FingerId>(1 + i % 6);
    const auto value = static_cast<int16_t>(10 * i);
    switch (i / 6 % 4) {
    case 0: torva_set_finger_speed(h, 1, finger, value); break;
    case 1: torva_set_finger_current(h, 1, finger, value); break;
    case 2: torva_set_finger_pwm(h, 1, finger, value); break;
    default: torva_set_finger_position(h, 1, finger, static_cast<uint16_t>(value)); break;
    }
}

DeviceHandler *open_rtu(const sim::RtuServer &line) { return modbus_open(line.path().c_str(), 460800); }
DeviceHandler *open_can2() { return init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN2_BASIC); }

} // namespace

TEST(HandlerClose, RunsEveryCommandQueuedBeforeIt) {
    struct Case {
        const char *name;
        bool rtu; // else CAN 2.0 behind the host callbacks
        std::function<void(DeviceHandler *)> close;
    };
    const Case cases[] = {
        {"modbus_close", true, [](DeviceHandler *h) { modbus_close(h); }},
        {"protobuf_close", true, [](DeviceHandler *h) { protobuf_close(h); }},
        {"close_device_handler Modbus", true, [](DeviceHandler *h) { close_device_handler(h, PROTOCOL_TYPE_MODBUS); }},
        {"close_device_handler Can", false, [](DeviceHandler *h) { close_device_handler(h, PROTOCOL_TYPE_CAN); }},
        {"close_device_handler CanFd", false, [](DeviceHandler *h) { close_device_handler(h, PROTOCOL_TYPE_CANFD); }},
        {"close_device_handler Auto", false, [](DeviceHandler *h) { close_device_handler(h, PROTOCOL_TYPE_AUTO); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::HandModel model;
        model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
        sim::RtuServer line(model);
        sim::CanSim can(model, sim::CanSim::Personality::Can2);
        can.install_host_callbacks();
        DeviceHandler *h = c.rtu ? open_rtu(line) : open_can2();
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < kCommands; ++i) queue_distinct(h, i);
        c.close(h);
        // Looked at once, right after the close: nothing may still be on its way.
        EXPECT_EQ(c.rtu ? model.log().size() : can.requests().size(), static_cast<size_t>(kCommands));
        if (c.rtu) {
            DeviceHandler *again = open_rtu(line); // the port is free at once
            EXPECT_NE(again, nullptr);
            modbus_close(again);
        }
    }
}

namespace {

std::atomic<DeviceHandler *> g_handler{nullptr};
std::atomic<int> g_calls{0};
std::atomic<bool> g_all_queued{false}; // the test is done with the handle: it may be closed
std::atomic<uint8_t> g_close_protocol{PROTOCOL_TYPE_CAN};

void await_all_queued() {
    while (!g_all_queued.load()) std::this_thread::yield();
}

int closing_tx(uint8_t, uint32_t, const uint8_t *, size_t) {
    if (g_calls.fetch_add(1) == 0) {
        await_all_queued();
        close_device_handler(g_handler.load(), g_close_protocol.load());
    }
    return 0;
}

int closing_write(uint8_t, uint16_t, const uint16_t *, uint16_t) {
    if (g_calls.fetch_add(1) == 0) {
        await_all_queued();
        modbus_close(g_handler.load());
    }
    return 0;
}

bool wait_calls(int n) {
    auto deadline = Clock::now() + 5s;
    while (g_calls.load() < n && Clock::now() < deadline) std::this_thread::yield();
    return g_calls.load() >= n;
}

} // namespace

// The close cannot wait for the command that called it: it returns at once,
// and the commands queued behind it still run, in order.
TEST(HandlerClose, FromInsideItsOwnCallbackNeitherHangsNorDropsCommands) {
    LogCapture log;
    for (uint8_t protocol : {PROTOCOL_TYPE_CAN, PROTOCOL_TYPE_AUTO}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        g_calls = 0;
        g_all_queued = false;
        g_close_protocol = protocol;
        set_can_tx_callback(&closing_tx);
        DeviceHandler *h = open_can2();
        ASSERT_NE(h, nullptr);
        g_handler = h;
        for (int i = 0; i < 3; ++i) queue_distinct(h, i);
        g_all_queued = true;
        EXPECT_TRUE(wait_calls(3));
        set_can_tx_callback(nullptr);
    }
    EXPECT_FALSE(log.at(log::Level::Warn).empty());
}

// A Modbus handler closed from its own write callback: the commands queued
// behind run, then the port is let go.
TEST(HandlerClose, FromInsideItsOwnCallbackStillReleasesThePortAfterTheQueue) {
    sim::HandModel model;
    model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
    sim::RtuServer line(model);
    g_calls = 0;
    g_all_queued = false;
    set_modbus_write_callback(&closing_write);
    DeviceHandler *h = open_rtu(line);
    ASSERT_NE(h, nullptr);
    g_handler = h;
    for (int i = 0; i < 3; ++i) set_led_enabled(h, 1, true);
    g_all_queued = true;
    EXPECT_TRUE(wait_calls(3));
    DeviceHandler *again = nullptr;
    for (auto deadline = Clock::now() + 5s; again == nullptr && Clock::now() < deadline;) {
        again = open_rtu(line);
        if (again == nullptr) std::this_thread::sleep_for(1ms); // polling interval
    }
    EXPECT_NE(again, nullptr);
    set_modbus_write_callback(nullptr);
    modbus_close(again);
}
