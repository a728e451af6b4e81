// What every touch operation shares: the touch fingers and their mask bits,
// the tactile hardware-type check, and the one place that decides which way
// a touch request travels.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "core/result.h"
#include "device/paths.h"
#include "link/device_context.h"

namespace torva {

inline constexpr std::string_view kTouchTarget = "qv_torva_sdk::torva::api::touch";

// Finger mask: bit 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky.
inline constexpr uint8_t kAllTouchFingers = 0x1F;

struct TouchFinger {
    uint8_t bit;          // bit in the finger mask
    TouchChannel channel; // channel field of a CAN 2.0 identifier
    std::string_view name;
};

// The five sensing fingers in list order (the thumb's auxiliary motor has no sensor).
inline constexpr std::array<TouchFinger, 5> kTouchFingers{{
    {0, TouchChannel::Thumb, "Thumb"},
    {1, TouchChannel::Index, "Index"},
    {2, TouchChannel::Middle, "Middle"},
    {3, TouchChannel::Ring, "Ring"},
    {4, TouchChannel::Pinky, "Pinky"},
}};

// The slave's hardware type when it carries touch sensors (2, 4, 11-14).
// Fails for a slave id of 248 or more and with "Operation requires Tactile
// sensor device" for any other type; nothing goes to the bus either way.
Result<HardwareType> touch_hardware_type(DeviceContext &ctx, uint8_t slave);

// Touch hardware of the first generation (types 2 and 4) has its own register map.
constexpr bool is_vorn1_touch(HardwareType t) {
    return t == HardwareType::Vorn1Touch || t == HardwareType::Vorn1AdvancedTouch;
}

// The kinds of touch request that differ in how they may travel. Every other
// touch read goes to whatever register transport the connection offers.
enum class TouchRequest : uint8_t {
    Command,       // switch and zero calibration: CAN 2.0 on a CAN connection, else any register transport
    Reset,         // CAN 2.0 on a CAN connection, else a Modbus RTU client or CAN FD only
    StatusRead,    // all fingers' status: CAN 2.0 for a type-4 hand on a CAN connection, else registers
    PressureRead,  // Modbus RTU client or CAN FD only
};

// Which way `request` for a hand of type `hw` goes on this connection (the
// CAN 2.0 protocol or the register path; touch has no protobuf path), or
// "Operation requires Modbus or CAN FD protocol" when it cannot go at all.
Result<Path> touch_route(const DeviceContext &ctx, TouchRequest request, HardwareType hw);

// "[1, 2, 3]": the list form of log lines.
std::string value_list(std::span<const uint16_t> values);

} // namespace torva
