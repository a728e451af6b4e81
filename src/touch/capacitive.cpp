/*
 * Reads capacitive touch registers or CAN data and decodes them into one item per finger, or into
 * lists of raw values. The reading functions first ask for the hardware type, because it decides
 * addresses, counts and layout. They then pass the values to the matching decoder, which touches
 * no device and checks the length itself. Only the status of all fingers can take the CAN route;
 * the single-finger and raw reads use registers. Reads and decoders share the tables below, so a
 * change to a layout has to reach both.
 */
#include "touch/capacitive.h"

#include <algorithm>
#include <bit>

#include "core/log.h"
#include "touch/can_touch.h"
#include "touch/touch_common.h"

namespace torva {
namespace {

constexpr auto T = kTouchTarget;

// First-generation map: one block per finger.
constexpr uint16_t kVorn1StatusBase = 4000;
// The sum of the block counts below: 9 + 16 + 16 + 16 + 11. The blocks follow each other without
// gaps, so one read covers all fingers.
constexpr uint16_t kVorn1StatusCount = 68;
// `start` is an absolute register address, not an offset into a reply.
struct FingerBlock {
    uint16_t start;
    uint16_t count;
};
constexpr std::array<FingerBlock, 5> kVorn1Blocks{{{4000, 9}, {4009, 16}, {4025, 16}, {4041, 16}, {4057, 11}}};

// Second-generation map: all fingers grouped by kind, or six registers per finger.
constexpr uint16_t kVorn2StatusBase = 4200;
// Five fingers with three force values (15), two proximity registers (10) and one status register
// (5).
constexpr uint16_t kVorn2StatusCount = 30;
constexpr uint16_t kVorn2SingleBase = 4250;
constexpr uint16_t kVorn2SingleCount = 6;

constexpr uint16_t kRawBase = 4300;
// Counted in values, not registers: each value takes two registers, so these 47 need 94 and the 30
// of the next table need 60.
constexpr std::array<size_t, 5> kVorn1RawLengths{7, 11, 11, 11, 7};
constexpr std::array<size_t, 5> kVorn2RawLengths{6, 6, 6, 6, 6};

uint32_t high_first(uint16_t high, uint16_t low) { return static_cast<uint32_t>(high) << 16 | low; }

// One first-generation block; the caller checked that `b` holds the block.
TouchFingerItem decode_vorn1_block(size_t finger, std::span<const uint16_t> b) {
    TouchFingerItem it;
    it.normal_force1 = b[0];
    it.tangential_force1 = b[1];
    it.tangential_direction1 = b[2];
    it.normal_force2 = b[3];
    it.tangential_force2 = b[4];
    it.tangential_direction2 = b[5];
    // Register pairs are looked up by absolute address, so the block's start is both added and
    // passed as the base; the two cancel out to a plain offset.
    const uint16_t base = kVorn1Blocks[finger].start;
    switch (finger) {
    case 0: // thumb
        it.self_proximity1 = read_register_u32(b, base + 6, base);
        it.status = b[8];
        break;
    case 4: // pinky: offsets 8 and 9 carry nothing
        it.self_proximity1 = read_register_u32(b, base + 6, base);
        it.status = b[10];
        break;
    default:
        // The three middle fingers fill all 16 registers: nine for force, six for three proximity
        // pairs, one for status.
        it.normal_force3 = b[6];
        it.tangential_force3 = b[7];
        it.tangential_direction3 = b[8];
        it.self_proximity1 = read_register_u32(b, base + 9, base);
        it.self_proximity2 = read_register_u32(b, base + 11, base);
        it.mutual_proximity = read_register_u32(b, base + 13, base);
        it.status = b[15];
        break;
    }
    return it;
}

// One finger of the second-generation all-fingers block (30 values checked).
TouchFingerItem decode_vorn2_finger(size_t i, std::span<const uint16_t> v) {
    TouchFingerItem it;
    // Finger 2 has its force at 6 to 8, its proximity at 19 and 20 and its status at 27. Here the
    // high word comes first, unlike in the first-generation blocks.
    it.normal_force1 = v[3 * i];
    it.tangential_force1 = v[3 * i + 1];
    it.tangential_direction1 = v[3 * i + 2];
    it.self_proximity1 = high_first(v[15 + 2 * i], v[16 + 2 * i]);
    it.status = v[25 + i];
    return it;
}

Result<std::vector<TouchFingerItem>> status_over_can(uint8_t slave) {
    std::vector<TouchFingerItem> items;
    // Three exchanges per finger, in table order. A failure in any of them ends the read and drops
    // the fingers already decoded, so a caller gets all items or an error.
    for (const auto &f : kTouchFingers) {
        auto force = receive_can_touch_data(slave, f.channel, kTouchForceData);
        if (!force) return std::unexpected(force.error());
        auto proximity = receive_can_touch_data(slave, f.channel, kTouchProximityData);
        if (!proximity) return std::unexpected(proximity.error());
        auto status = receive_can_touch_data(slave, f.channel, kTouchStatusData);
        if (!status) return std::unexpected(status.error());
        auto item = parse_touch_channel_data(f.channel, *force, *proximity, *status);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
    }
    return items;
}

} // namespace

// Reads a pair with the low word first: 0x5678 then 0x1234 gives 0x12345678. An address below the
// base, or a pair that does not fit, gives 0 instead of an error. With nine values from base 4000,
// address 4007 is the last that works; 4008 would need a tenth value. The test against the base
// comes first, so the subtraction can't go negative.
uint32_t read_register_u32(std::span<const uint16_t> values, uint16_t address, uint16_t base) {
    if (address < base || static_cast<size_t>(address - base) + 1 >= values.size()) return 0;
    const size_t at = address - base;
    return high_first(values[at + 1], values[at]);
}

Result<std::array<uint32_t, 11>> touch_raw_values_to_array(std::vector<uint32_t> values) {
    std::array<uint32_t, 11> out{};
    // Needs 11 values or more; those past the eleventh are dropped.
    if (values.size() < out.size()) return failf("expected at least {} values, got {}", out.size(), values.size());
    std::copy_n(values.begin(), out.size(), out.begin());
    return out;
}

Result<std::vector<TouchFingerItem>> decode_touch_status(HardwareType hw, std::span<const uint16_t> values) {
    // Hardware that is not first-generation is decoded with the second-generation layout. A longer
    // reply passes, and its tail is ignored.
    const size_t need = is_vorn1_touch(hw) ? kVorn1StatusCount : kVorn2StatusCount;
    if (values.size() < need) return fail("get_touch_sensor_status: invalid values length");
    std::vector<TouchFingerItem> items;
    for (size_t i = 0; i < kTouchFingers.size(); ++i) {
        if (is_vorn1_touch(hw)) {
            const auto b = kVorn1Blocks[i];
            // Turns the absolute start into an offset: finger 2 starts at 4025 - 4000 = 25 and
            // takes 16 values. The length check above keeps the last slice, 57 to 67, in range.
            items.push_back(decode_vorn1_block(i, values.subspan(b.start - kVorn1StatusBase, b.count)));
        } else {
            items.push_back(decode_vorn2_finger(i, values));
        }
    }
    return items;
}

Result<TouchFingerItem> decode_single_touch_status(HardwareType hw, uint8_t index, std::span<const uint16_t> values) {
    // Must come before the block table is indexed.
    if (index >= kTouchFingers.size()) return fail("get_single_touch_sensor_status: invalid index");
    const size_t need = is_vorn1_touch(hw) ? kVorn1Blocks[index].count : kVorn2SingleCount;
    if (values.size() < need) return failf("get_single_touch_sensor_status: invalid values length, {}", values.size());
    // `values` starts at the finger's own block here, so the decoder shared with the full read
    // needs no slicing.
    if (is_vorn1_touch(hw)) return decode_vorn1_block(index, values);
    // The proximity words 0x4433 and 0x2211 join to 0x44332211 and are stored as 0x11223344.
    TouchFingerItem it;
    it.normal_force1 = values[0];
    it.tangential_force1 = values[1];
    it.tangential_direction1 = values[2];
    // This read delivers the proximity value with its four bytes reversed.
    it.self_proximity1 = std::byteswap(high_first(values[3], values[4]));
    it.status = values[5];
    return it;
}

Result<TouchRawData> decode_touch_raw_data(HardwareType hw, std::span<const uint16_t> values) {
    const auto &lengths = is_vorn1_touch(hw) ? kVorn1RawLengths : kVorn2RawLengths;
    size_t need = 0;
    // Gives 94 registers for the first generation and 60 for the second, the counts that the raw
    // read requests.
    for (size_t n : lengths) need += 2 * n;
    if (values.size() < need) {
        TLOG_WARN(T, "torva_get_touch_sensor_raw_data: invalid values length, {}", values.size());
        return fail("invalid values length");
    }
    TouchRawData raw;
    // The order must match the length tables, which are indexed by the same finger number.
    std::vector<uint32_t> *lists[5] = {&raw.thumb, &raw.index, &raw.middle, &raw.ring, &raw.pinky};
    // Runs on across fingers: a first-generation thumb uses 0 to 13, so the index finger starts at
    // 14.
    size_t at = 0;
    for (size_t f = 0; f < lengths.size(); ++f) {
        // Values are 24 bits wide, low word first; the upper byte of the second register is masked
        // off. Registers 0x5678 and 0x1234 give 0x345678.
        for (size_t k = 0; k < lengths[f]; ++k, at += 2)
            lists[f]->push_back(values[at] | static_cast<uint32_t>(values[at + 1] & 0xFF) << 16);
    }
    return raw;
}

Result<std::vector<TouchFingerItem>> get_touch_sensor_status(DeviceContext &ctx, uint8_t slave) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    auto route = touch_route(ctx, TouchRequest::StatusRead, *hw);
    if (!route) return std::unexpected(route.error());
    // The CAN route returns finished items, so it skips the register read and its decoder.
    if (*route == Path::Can2) return status_over_can(slave);
    const bool v1 = is_vorn1_touch(*hw);
    auto values = ctx.read_input_registers(slave, v1 ? kVorn1StatusBase : kVorn2StatusBase,
                                           v1 ? kVorn1StatusCount : kVorn2StatusCount, false);
    if (!values) return std::unexpected(values.error());
    TLOG_DEBUG(T, "get_touch_sensor_status: values length: {}, values: {}", values->size(), value_list(*values));
    return decode_touch_status(*hw, *values);
}

Result<TouchFingerItem> get_single_touch_sensor_status(DeviceContext &ctx, uint8_t slave, uint8_t index) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    // Checked before the index picks a block or an address, so a bad index causes no register
    // read.
    if (index >= kTouchFingers.size()) return fail("get_single_touch_sensor_status: invalid index");
    // First-generation blocks differ in length, so address and count come from the table; the
    // second generation uses a fixed step.
    if (is_vorn1_touch(*hw)) {
        const auto b = kVorn1Blocks[index];
        auto values = ctx.read_input_registers(slave, b.start, b.count, false);
        if (!values) return std::unexpected(values.error());
        return decode_single_touch_status(*hw, index, *values);
    }
    // Six registers per finger: index 2 reads from 4250 + 12 = 4262.
    auto values = ctx.read_input_registers(slave, static_cast<uint16_t>(kVorn2SingleBase + kVorn2SingleCount * index),
                                           kVorn2SingleCount, false);
    if (!values) return std::unexpected(values.error());
    TLOG_DEBUG(T, "get_single_touch_sensor_status: values: {}", value_list(*values));
    return decode_single_touch_status(*hw, index, *values);
}

Result<TouchRawData> get_touch_sensor_raw_data(DeviceContext &ctx, uint8_t slave) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    // Two registers for each value in the raw length tables; a change there must be repeated here,
    // or the decoder refuses the reply as too short.
    const uint16_t count = is_vorn1_touch(*hw) ? 94 : 60;
    auto values = ctx.read_input_registers(slave, kRawBase, count, false);
    if (!values) return std::unexpected(values.error());
    return decode_touch_raw_data(*hw, *values);
}

} // namespace torva
