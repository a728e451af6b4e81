// Three-axis force, array-pressure and pressure touch data: the C records
// from the simulated hand's registers (over Modbus RTU and CAN FD), the sleep
// switch, and the pressure read-outs that only the data collector hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "link/log_capture.h"
#include "sim/can_sim.h"
#include "sim/host_callbacks_sim.h"
#include "touch/array_pressure.h"
#include "touch/force3d.h"
#include "touch/pressure.h"
#include "touch/touch_records.h"
#include "touch_fixture.h"

using namespace touch_test;
using torva::testing_support::LogCapture;

namespace {

using ForceTouch = RtuHand;

// Returns n consecutive register values, so index k holds first + k: counting(100, 25) runs from
// 100 to 124. A value that lands in the wrong slot then shows which register it came from.
Regs counting(uint16_t first, size_t n) {
    Regs v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

} // namespace

// Sensor k is built from registers 7100 + 2k and 7101 + 2k: the first is split into its high and
// low byte, the second is kept as a whole 16-bit value.
TEST_F(ForceTouch, SummaryPointsComeFromRegisterPairs) {
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D);
    model.set(1, Bank::Input, 7100, {0x1234, 0x5678, 0x0102, 0x0304, 0xA0B0, 0xC0D0, 0xFFEE, 0xDDCC});
    CForce3dTouchSummary *s = torva_get_force3d_touch_summary(h, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sensors[0].first_high, 0x12);
    EXPECT_EQ(s->sensors[0].first_low, 0x34);
    EXPECT_EQ(s->sensors[0].second, 0x5678);
    // The split register lies high byte first, while the 16-bit member follows the host's byte
    // order: 0x5678 is stored as 78 56, so these bytes hold for a little-endian host.
    const uint8_t bytes[4] = {0x12, 0x34, 0x78, 0x56}; // as the host sees the record in memory
    EXPECT_EQ(std::memcmp(&s->sensors[0], bytes, 4), 0);
    EXPECT_EQ(s->sensors[2].first_high, 0xA0); // registers 7104 and 7105
    EXPECT_EQ(s->sensors[2].first_low, 0xB0);
    EXPECT_EQ(s->sensors[2].second, 0xC0D0);
    EXPECT_EQ(s->sensors[3].second, 0xDDCC);
    free_force3d_touch_summary(s);
    auto log = model.log().entries();
    // One read of eight registers has to serve all four sensors; a read per sensor would leave
    // four entries.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].address, 7100);
    EXPECT_EQ(log[0].count, 8);
}

// Any touch type passes the type check and is read like a three-axis force
// hand; others, a bad sensor index or a bad slave id give NULL without traffic.
TEST_F(ForceTouch, TypeAndIndexChecksComeBeforeAnyRead) {
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH);
    // 62 registers make 31 points of two. Point 30 takes indexes 60 and 61, registers 7360 and
    // 7361, which hold 61 and 62; 61 fits in the low byte.
    model.set(1, Bank::Input, 7300, counting(1, 62));
    CForce3dFingerArray *a = torva_get_force3d_finger_array(h, 1, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 31);
    EXPECT_EQ(a->points[30].first_low, 61);
    EXPECT_EQ(a->points[30].second, 62);
    free_force3d_finger_array(a);
    // The successful read above is in the log, so it is cleared here; the zero count at the end
    // then covers the refused calls alone.
    model.log().clear();
    EXPECT_EQ(torva_get_force3d_finger_array(h, 1, 4), nullptr);
    auto &ctx = h->box.shared->ctx;
    EXPECT_EQ(error_of(torva::get_force3d_finger_points(ctx, 1, 4)), "Force3D: invalid finger index 4");
    set_hw(h, 1, HARDWARE_TYPE_VORN2_BASIC);
    // Both the type and the index are wrong here, and the type error is the one reported, so the
    // type check must stay ahead of the index check.
    EXPECT_EQ(error_of(torva::get_force3d_finger_points(ctx, 1, 4)), "Operation requires Tactile sensor device");
    EXPECT_EQ(torva_get_force3d_touch_summary(h, 1), nullptr);
    EXPECT_EQ(torva_get_force3d_finger_array(h, 1, 0), nullptr);
    // 248 is one above the highest Modbus device address, 247.
    EXPECT_EQ(torva_get_force3d_touch_summary(h, 248), nullptr);
    EXPECT_EQ(torva_get_force3d_touch_summary(nullptr, 1), nullptr);
    EXPECT_EQ(torva_get_force3d_finger_array(nullptr, 1, 0), nullptr);
    EXPECT_EQ(model.log().size(), 0u);
    free_force3d_finger_array(nullptr);
    free_force3d_touch_summary(nullptr);
}

// Over CAN FD the 62 registers of a sensor arrive in chunks of 29, 29 and 4.
TEST(ForceTouchCanFd, SensorArrayReadInChunks) {
    torva::sim::HandModel model;
    // The slave id, 2, must be the same here, in the register setup, in the handler and in each
    // call.
    model.add_slave(2, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D);
    torva::sim::CanSim sim(model, torva::sim::CanSim::Personality::CanFd);
    sim.install_host_callbacks();
    Regs regs(62);
    for (size_t i = 0; i < 31; ++i) {
        // The high byte is i + 1 and the low byte i, so swapped bytes would show: i = 30 gives
        // 0x1F1E. The second register has its top bit set, which sets it apart from any first one.
        regs[2 * i] = static_cast<uint16_t>(0x0100 * (i + 1) + i);
        regs[2 * i + 1] = static_cast<uint16_t>(0x8000 + i);
    }
    model.set(2, Bank::Input, 7500, regs);
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, 2, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D);
    ASSERT_NE(h, nullptr);
    CForce3dFingerArray *a = torva_get_force3d_finger_array(h, 2, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 31);
    // Point 14 lies across the first two chunks, with its first register, 7528, ending one and its
    // second, 7529, opening the next. This loop therefore also checks that chunks are joined
    // before registers are paired.
    for (size_t i = 0; i < 31; ++i) {
        EXPECT_EQ(a->points[i].first_high, i + 1);
        EXPECT_EQ(a->points[i].first_low, i);
        EXPECT_EQ(a->points[i].second, 0x8000 + i);
    }
    free_force3d_finger_array(a);
    auto log = model.log().entries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, 7500);
    EXPECT_EQ(log[0].count, 29);
    // Each chunk starts where the last one ended: 7500 + 29 = 7529, 7529 + 29 = 7558, and the 4
    // left over end at 7561.
    EXPECT_EQ(log[1].address, 7529);
    EXPECT_EQ(log[2].address, 7558);
    EXPECT_EQ(log[2].count, 4);
    // A hand that stops answering: NULL, no partial record.
    torva::sim::Faults silent;
    silent.silent = true;
    model.set_faults(2, silent);
    EXPECT_EQ(torva_get_force3d_finger_array(h, 2, 3), nullptr);
    EXPECT_EQ(torva_get_force3d_touch_summary(h, 2), nullptr);
    // The handler is closed while the simulator and model still exist; both are destroyed at the
    // end of the test.
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

TEST(ForceTouchRecords, PointListsAreCheckedAndCut) {
    EXPECT_TRUE(torva::collect_force3d_values(Regs(7), 0, 4).size() == 3u); // an odd value is not a point
    // 80 registers give 40 points, and collecting keeps them all; the cut to 31 comes only in the
    // C record. Its last point, 30, ends with the value at index 61.
    auto points = torva::collect_force3d_values(counting(0, 80), 0, 40);
    ASSERT_EQ(points.size(), 40u);
    CForce3dFingerArray c = torva::to_c_force3d_array(points);
    EXPECT_EQ(c.count, 31);
    EXPECT_EQ(c.points[30].second, 61);
    // With fewer than 31 points, count gives the number filled in and the remaining slots are
    // zero.
    CForce3dFingerArray few = torva::to_c_force3d_array(std::vector<torva::Force3dPoint>(3, {1, 2, 3}));
    EXPECT_EQ(few.count, 3);
    EXPECT_EQ(few.points[2].second, 3);
    EXPECT_EQ(few.points[3].second, 0);
    EXPECT_EQ(few.points[30].first_high, 0);
}

// ---- array pressure ------------------------------------------------------------

using ArrayPressure = RtuHand;

TEST_F(ArrayPressure, StatusFlagAndValues) {
    model.set(1, Bank::Input, 8020, {0x0042, 1});
    model.set(1, Bank::Input, 8100, counting(100, 25));
    // The same registers are read for all three touch types, so this call does not insist on an
    // array-pressure hand.
    for (uint8_t hw : {HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE,
                       HARDWARE_TYPE_VORN2_TOUCH_FORCE3D}) {
        SCOPED_TRACE(int(hw));
        set_hw(h, 1, hw);
        CArrayPressureTouchData *d = torva_get_array_pressure_touch_data(h, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->status, 0x42);
        EXPECT_EQ(d->flag, 1);
        EXPECT_EQ(d->count, 25);
        EXPECT_EQ(d->values[0], 100);
        EXPECT_EQ(d->values[24], 124);
        free_array_pressure_touch_data(d);
    }
    // Only the flag register changes: 8020 keeps its status, and the hand still has the last type
    // set in the loop.
    model.set(1, Bank::Input, 8021, {2}); // only 1 sets the flag
    CArrayPressureTouchData *d = torva_get_array_pressure_touch_data(h, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flag, 0);
    free_array_pressure_touch_data(d);
    set_hw(h, 1, HARDWARE_TYPE_VORN2_BASIC);
    // The reads above were logged; without this the zero count below would fail.
    model.log().clear();
    EXPECT_EQ(torva_get_array_pressure_touch_data(h, 1), nullptr);
    EXPECT_EQ(torva_get_array_pressure_touch_data(h, 250), nullptr);
    EXPECT_EQ(torva_get_array_pressure_touch_data(nullptr, 1), nullptr);
    EXPECT_EQ(model.log().size(), 0u);
    free_array_pressure_touch_data(nullptr);
}

TEST_F(ArrayPressure, AFailedValuesReadDropsTheStatus) {
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE);
    // The exception sits inside the value block, 8100 to 8124, not at its start. The status read
    // at 8020 succeeds first, and the call still gives NULL instead of a record with a status and
    // no values.
    model.set_exception(1, 8110, 2);
    EXPECT_EQ(torva_get_array_pressure_touch_data(h, 1), nullptr);
    auto log = model.log().entries();
    ASSERT_EQ(log.size(), 2u); // one attempt each
    EXPECT_EQ(log[0].address, 8020);
    EXPECT_EQ(log[1].address, 8100);
}

TEST_F(ArrayPressure, SleepWritesRegister8016AndLogsIt) {
    LogCapture log;
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE);
    torva_set_array_pressure_sleep(h, 1, true);
    // The sleep call gives no result to check, so the test waits for its request to reach the
    // model before it looks at the register.
    ASSERT_TRUE(wait_requests(model, 1));
    EXPECT_EQ(model.get(1, Bank::Holding, 8016), 1);
    torva_set_array_pressure_sleep(h, 1, false);
    ASSERT_TRUE(wait_requests(model, 2));
    // This call returns a status, so it has to wait for its turn behind the two sleep commands. It
    // adds no third entry to the writes checked below.
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 247, 0), -1); // the queued commands have run
    auto w = writes(model);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].address, 8016);
    EXPECT_EQ(w[0].values, Regs{1});
    EXPECT_EQ(w[1].values, Regs{0});
    EXPECT_EQ(model.get(1, Bank::Holding, 8016), 0);
    auto info = log.at(torva::log::Level::Info);
    EXPECT_EQ(info, (std::vector<std::string>{"ArrayPressure sleep: on", "ArrayPressure sleep: off"}));
}

TEST(ArrayPressureRecords, ValuesAreCutToTwentyFiveOrPaddedWithZeros) {
    // The parentheses matter: Regs(10, 7) is ten values of 7, while braces would make a list of
    // the two values 10 and 7.
    torva::ArrayPressureStatus s{Regs(10, 7), 3, true};
    auto c = torva::to_c_array_pressure(s);
    EXPECT_EQ(c.count, 10);
    EXPECT_EQ(c.values[9], 7);
    EXPECT_EQ(c.values[10], 0);
    EXPECT_EQ(c.values[24], 0);
    // 30 values, 1 to 30: the first 25 are kept, so the last slot holds 25, and count reports what
    // was kept, not what came in.
    s.values = counting(1, 30);
    c = torva::to_c_array_pressure(s);
    EXPECT_EQ(c.count, 25);
    EXPECT_EQ(c.values[24], 25);
}

// ---- pressure (the data collector's read-outs) ----------------------------------

using PressureTouch = RtuHand;

TEST_F(PressureTouch, SummaryAndDetailFromTheirRegisters) {
    LogCapture log;
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE);
    model.set(1, Bank::Input, 6001, {11, 12, 13, 14, 15, 16});
    // The detail block covers registers 6010 to 6100 with the values 500 to 590.
    model.set(1, Bank::Input, 6010, counting(500, 91));
    auto &ctx = h->box.shared->ctx;
    auto summary = torva::get_modulus_touch_summary(ctx, 1);
    ASSERT_TRUE(summary) << error_of(summary);
    EXPECT_EQ(*summary, (Regs{11, 12, 13, 14, 15, 16}));
    auto detail = torva::get_modulus_touch_data(ctx, 1);
    ASSERT_TRUE(detail) << error_of(detail);
    EXPECT_EQ(*detail, counting(500, 91));
    auto debug = log.at(torva::log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "get_modulus_touch_summary, values: [11, 12, 13, 14, 15, 16]"),
              debug.end());
    auto reads = model.log().entries();
    // One read for each call: 91 registers fit in a single Modbus read, which allows up to 125.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].address, 6010);
    EXPECT_EQ(reads[1].count, 91);
}

TEST_F(PressureTouch, OnlyPressureHandsOnAModbusOrCanFdConnection) {
    auto &ctx = h->box.shared->ctx;
    // These are touch hands too, but the pressure read-outs demand the pressure type itself,
    // unlike the array-pressure and force reads, which accept other touch types.
    for (uint8_t hw : {HARDWARE_TYPE_VORN2_TOUCH_FORCE3D, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE,
                       HARDWARE_TYPE_VORN2_TOUCH}) {
        set_hw(h, 1, hw);
        EXPECT_EQ(error_of(torva::get_modulus_touch_summary(ctx, 1)), "Operation requires Pressure Tactile sensor device");
        EXPECT_EQ(error_of(torva::get_modulus_touch_data(ctx, 1)), "Operation requires Pressure Tactile sensor device");
    }
    EXPECT_FALSE(torva::get_modulus_touch_data(ctx, 248));
    EXPECT_EQ(model.log().size(), 0u);
    // Host register callbacks could read the registers, but pressure needs Modbus RTU or CAN FD.
    torva::sim::HostCallbacks host(model);
    host.install_register_callbacks();
    auto cb = torva::DeviceContext::create(torva::ProtocolType::Auto, 0);
    ASSERT_TRUE(cb);
    // The type is set directly on the context so that the type check passes and the connection
    // check is what refuses the call.
    cb->slaves[1].hardware_type = torva::HardwareType::Vorn2TouchPressure;
    EXPECT_EQ(error_of(torva::get_modulus_touch_summary(*cb, 1)), "Operation requires Modbus or CAN FD protocol");
    EXPECT_EQ(model.log().size(), 0u);
}

TEST(PressureDetail, NinetyOneValuesExactly) {
    LogCapture log;
    // The values run from 0 to 91, so the one past the limit of 91 is the value 91, which the
    // debug line names as dropped.
    auto longer = torva::pressure_detail_from(counting(0, 92));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size(), 91u);
    auto debug = log.at(torva::log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "get_modulus_touch_data: truncating 92 -> 91, extra data: [91]"),
              debug.end());
    // One value short is an error, not padded with zeros as in the array-pressure record. The
    // counts appear only in the warning, not in the error text.
    EXPECT_EQ(error_of(torva::pressure_detail_from(counting(0, 90))), "insufficient values length");
    EXPECT_EQ(log.at(torva::log::Level::Warn),
              std::vector<std::string>{"get_modulus_touch_data: insufficient values, expected 91, got: 90"});
}
