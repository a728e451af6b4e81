// Slave ids above 247 are reserved on a Modbus bus: every export that names
// one gives its failure value and sends nothing, on the RTU line and in CAN
// FD frames alike.
#include <gtest/gtest.h>

#include <functional>

#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/rtu_server.h"

using namespace torva;

namespace {

// The lowest reserved id, so a limit that is off by one would let it through and show up as
// traffic.
constexpr uint8_t kReserved = 248;

// Each entry calls one export with slave 248 and says whether it gave the
// failure value (commands, which return nothing, say true).
const std::vector<std::pair<const char *, std::function<bool(DeviceHandler *)>>> &exports() {
    // Built on the first call and kept, so both tests walk the same entries in the same order.
    static const std::vector<std::pair<const char *, std::function<bool(DeviceHandler *)>>> table = {
        {"motor status", [](DeviceHandler *h) { return torva_get_motor_status(h, kReserved) == nullptr; }},
        {"limit getter", [](DeviceHandler *h) { return torva_get_finger_max_speed(h, kReserved, 1) == 0; }},
        {"unit mode getter", [](DeviceHandler *h) { return torva_get_finger_unit_mode(h, kReserved) == 0; }},
        {"one-finger command",
         [](DeviceHandler *h) {
             // A command has no result to check, so a refusal here shows only in the traffic count
             // taken after the whole table has run.
             torva_set_finger_position(h, kReserved, 1, 500);
             return true;
         }},
        {"six-finger command",
         [](DeviceHandler *h) {
             // Six values with a matching count, which leaves the slave id as the reason to
             // refuse.
             const int16_t pwms[6] = {1, 2, 3, 4, 5, 6};
             torva_set_finger_pwms(h, kReserved, pwms, 6);
             return true;
         }},
        {"limit setter",
         [](DeviceHandler *h) {
             torva_set_finger_max_speed(h, kReserved, 1, 100);
             return true;
         }},
        {"action sequence",
         [](DeviceHandler *h) {
             torva_run_action_sequence(h, kReserved, 2);
             return true;
         }},
        {"device information", [](DeviceHandler *h) { return torva_get_device_info(h, kReserved) == nullptr; }},
        {"switch getter", [](DeviceHandler *h) { return !get_led_enabled(h, kReserved); }},
        {"switch setter",
         [](DeviceHandler *h) {
             set_led_enabled(h, kReserved, true);
             return true;
         }},
        {"slave id setter",
         [](DeviceHandler *h) {
             // The last argument is an ordinary id; what must be refused is the slave being
             // addressed.
             torva_set_slave_id(h, kReserved, 3);
             return true;
         }},
        {"touch status", [](DeviceHandler *h) { return torva_get_touch_status(h, kReserved) == nullptr; }},
        {"touch command with status",
         [](DeviceHandler *h) { return torva_enable_touch_sensor_with_status(h, kReserved, 0x1F) == -1; }},
        {"touch command",
         [](DeviceHandler *h) {
             torva_calibrate_touch_sensor(h, kReserved, 0x1F);
             return true;
         }},
        {"raw register read",
         [](DeviceHandler *h) {
             // Left unset because the call is expected to fail, and nothing reads it afterwards.
             uint16_t v[2];
             return torva_read_holding_registers(h, kReserved, 0, 2, v) == -1;
         }},
    };
    return table;
}

// Runs the whole table and then looks at the traffic once. The count covers the time since the
// line or bus was set up, so opening the handler must not send anything either. Traffic is passed
// as a function so that it is read after the calls, not when the arguments are evaluated.
void expect_refused_without_traffic(DeviceHandler *h, const std::function<size_t()> &traffic) {
    for (const auto &[name, call] : exports()) EXPECT_TRUE(call(h)) << name;
    (void)torva_get_protocol_type(h); // served after every command queued above
    // One request from any entry fails this, but it does not say which entry sent it; the names
    // above are printed only for wrong return values.
    EXPECT_EQ(traffic(), 0u);
}

} // namespace

TEST(SlaveIds, AboveTheModbusRangeSendNothingOnTheRtuLine) {
    sim::HandModel model;
    // The line is built on the model, so the model is declared first and destroyed last.
    sim::RtuServer line(model);
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    // Counts bytes rather than decoded requests, so a partial frame would count too.
    expect_refused_without_traffic(h, [&] { return line.received_bytes(); });
    modbus_close(h);
}

TEST(SlaveIds, AboveTheModbusRangeSendNothingInCanFdFrames) {
    sim::HandModel model;
    sim::CanSim can(model, sim::CanSim::Personality::CanFd);
    // Comes before the handler is opened, so that anything it sends, even while opening, reaches
    // the simulated bus and is counted.
    can.install_host_callbacks();
    DeviceHandler *h = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    ASSERT_NE(h, nullptr);
    expect_refused_without_traffic(h, [&] { return can.requests().size(); });
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}
