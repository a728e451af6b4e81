// What a handler was opened with, the hardware-type store and the silent raw
// register reads, for every kind of handler and for NULL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "device/hand_fixture.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::device_test;
using torva::testing_support::LogCapture;

namespace {

// Checks what a handler reports and stores, and how raw register reads behave, through the C
// interface. The first test gathers five getters' answers into one value with read_out and
// compares it whole for each way of opening. The second stores hardware types through the call,
// then looks straight into the handler's shared context. The third reads from simulated hands,
// whose request log shows what crossed the line while LogCapture shows what was logged.
struct Readout {
    uint32_t baudrate;
    std::optional<std::string> port_name;
    uint8_t protocol;
    uint32_t can_arb, can_data;
    bool operator==(const Readout &) const = default;
};

// The protocol is cast to int because a uint8_t streams as a character, which would garble a
// failure message.
void PrintTo(const Readout &r, std::ostream *os) {
    *os << r.baudrate << " " << r.port_name.value_or("NULL") << " " << int(r.protocol) << " " << r.can_arb << " "
        << r.can_data;
}

Readout read_out(DeviceHandler *h) {
    char *name = torva_get_port_name(h);
    // A NULL name becomes nullopt, so it cannot compare equal to an empty name. The text is copied
    // here, before the buffer is freed.
    Readout r{torva_get_baudrate(h), name ? std::optional<std::string>(name) : std::nullopt,
              torva_get_protocol_type(h), torva_get_can_arb_baudrate(h), torva_get_can_data_baudrate(h)};
    free(name); // the host releases the name with free()
    return r;
}

} // namespace

TEST(Readouts, EachKindOfHandlerReportsWhatItWasOpenedWith) {
    // NULL reports PROTOCOL_TYPE_MODBUS, just as an RTU handler does, so the protocol alone cannot
    // tell the two apart.
    EXPECT_EQ(read_out(nullptr), (Readout{0, std::nullopt, PROTOCOL_TYPE_MODBUS, 0, 0}));

    SimHand rtu(Link::Rtu, 1, HARDWARE_TYPE_VORN2_BASIC);
    EXPECT_EQ(read_out(rtu.h), (Readout{kRtuRate, rtu.rtu->path(), PROTOCOL_TYPE_MODBUS, 0, 0}));

    SimHand proto(Link::Protobuf, 1, HARDWARE_TYPE_VORN1_PROTOBUF);
    EXPECT_EQ(read_out(proto.h), (Readout{115200, proto.proto->path(), PROTOCOL_TYPE_PROTOBUF, 0, 0}));

    DeviceHandler *can = init_device_handler_can(PROTOCOL_TYPE_CAN, 0, 500000, 2000000);
    ASSERT_NE(can, nullptr);
    EXPECT_EQ(read_out(can), (Readout{0, std::nullopt, PROTOCOL_TYPE_CAN, 500000, 2000000}));
    close_device_handler(can, PROTOCOL_TYPE_CAN);

    DeviceHandler *canfd = init_device_handler_can(PROTOCOL_TYPE_CANFD, 1, 1000000, 5000000);
    ASSERT_NE(canfd, nullptr);
    EXPECT_EQ(read_out(canfd), (Readout{0, std::nullopt, PROTOCOL_TYPE_CANFD, 1000000, 5000000}));
    close_device_handler(canfd, PROTOCOL_TYPE_CANFD);

    DeviceHandler *no_rates = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    ASSERT_NE(no_rates, nullptr);
    EXPECT_EQ(read_out(no_rates), (Readout{0, std::nullopt, PROTOCOL_TYPE_CANFD, 0, 0}));
    close_device_handler(no_rates, PROTOCOL_TYPE_CANFD);
}

struct StoreCase {
    uint8_t code;
    torva::HardwareType stored;
    const char *line;
};

TEST(HardwareTypeStore, MapsTheCodeLogsTheNameAndKeepsTheRest) {
    LogCapture log;
    DeviceHandler *h = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    ASSERT_NE(h, nullptr);
    // Code 15 follows a Vorn1Advanced row, so its fallback to Vorn2Basic must change the entry.
    // Code 200 finds Vorn2Basic already there, and its log line is what shows that the call stored
    // anything.
    const StoreCase cases[] = {
        {7, torva::HardwareType::Vorn2Basic, "Set hardware type for slave 1: Vorn2Basic"},
        {12, torva::HardwareType::Vorn2TouchPressure, "Set hardware type for slave 1: Vorn2TouchPressure"},
        {3, torva::HardwareType::Vorn1Advanced, "Set hardware type for slave 1: Vorn1Advanced"},
        {15, torva::HardwareType::Vorn2Basic, "Set hardware type for slave 1: Vorn2Basic"},
        {200, torva::HardwareType::Vorn2Basic, "Set hardware type for slave 1: Vorn2Basic"},
    };
    auto &entry = h->box.shared->ctx.slaves[1];
    // Set beforehand to show that storing a type leaves the entry's other fields alone.
    entry.touch_vendor = 3;
    entry.unit_mode = torva::FingerUnitMode::Physical;
    for (const auto &c : cases) {
        log.clear();
        torva_set_hardware_type(h, 1, c.code); // blocks until stored
        EXPECT_EQ(entry.hardware_type, c.stored) << int(c.code);
        auto lines = log.at(log::Level::Info);
        EXPECT_EQ(lines, std::vector<std::string>{c.line}) << int(c.code);
    }
    EXPECT_EQ(entry.touch_vendor, 3);
    EXPECT_EQ(entry.unit_mode, torva::FingerUnitMode::Physical);

    log.clear();
    torva_set_hardware_type(h, 248, 1);
    EXPECT_TRUE(log.lines().empty());
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

TEST(RawReads, SilentAndUnloggedOnTheRtuLineOnly) {
    LogCapture log;
    SimHand hand(Link::Rtu, 5, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.add_slave(6, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set(5, sim::Bank::Holding, 100, {1, 2});
    hand.model.set(6, sim::Bank::Input, 100, {3, 4});
    // Requests made while the hand was opened would otherwise count in the slave list below.
    hand.model.log().clear();
    uint16_t v[2] = {};
    // The same read twice must give two entries in the log, so an answer kept from the first
    // cannot serve the second.
    EXPECT_EQ(torva_read_holding_registers(hand.h, 5, 100, 2, v), 0);
    EXPECT_EQ(torva_read_holding_registers(hand.h, 5, 100, 2, v), 0);
    EXPECT_EQ(Regs(v, v + 2), (Regs{1, 2}));
    // The handler was opened for slave 5, but the id in the call decides which hand is asked.
    EXPECT_EQ(torva_read_input_registers(hand.h, 6, 100, 2, v), 0);
    EXPECT_EQ(Regs(v, v + 2), (Regs{3, 4}));
    EXPECT_EQ(torva_read_holding_registers(hand.h, 5, 100, 2, v), 0);
    std::vector<int> slaves;
    for (auto &e : hand.model.log().entries()) slaves.push_back(e.slave);
    EXPECT_EQ(slaves, (std::vector<int>{5, 5, 6, 5}));

    sim::Faults silent;
    silent.silent = true;
    hand.model.set_faults(5, silent);
    log.clear();
    // The marker values show that a failed read leaves the caller's buffer untouched.
    uint16_t kept[2] = {0xBEEF, 0xBEEF};
    EXPECT_EQ(torva_read_holding_registers(hand.h, 5, 100, 2, kept), -1);
    EXPECT_EQ(torva_read_input_registers(hand.h, 9, 100, 2, kept), -1); // no hand with that id
    EXPECT_EQ(Regs(kept, kept + 2), (Regs{0xBEEF, 0xBEEF}));
    EXPECT_TRUE(log.lines().empty());
    // These two come after the log check, so the test says nothing about lines they may write.
    EXPECT_EQ(torva_read_holding_registers(hand.h, 5, 100, 2, nullptr), -1);
    EXPECT_EQ(torva_read_input_registers(nullptr, 5, 100, 2, kept), -1);
}
