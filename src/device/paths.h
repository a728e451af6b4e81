// How a device operation reaches the hand: the one place that picks the
// transport of a request, and the lookups that choose a register family.
#pragma once

#include <cstdint>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva {

enum class Path : uint8_t { Protobuf, Can2, Registers };

// The transports an operation knows besides the register path.
struct KnownPaths {
    bool protobuf = false;
    bool can2 = false;
};
inline constexpr KnownPaths kRegistersOnly{};
inline constexpr KnownPaths kCan2OrRegisters{.can2 = true};
inline constexpr KnownPaths kAnyPath{.protobuf = true, .can2 = true};

// The context holds a Modbus RTU client or carries registers in CAN FD frames.
bool register_path_open(const DeviceContext &ctx);

// The first transport in the fixed order protobuf link, CAN 2.0, registers
// that the operation knows and the connection offers; otherwise
// "Operation requires Modbus or CAN FD protocol".
Result<Path> choose_path(const DeviceContext &ctx, KnownPaths known);

// The slave's recorded HardwareType; fails for a slave id of 248 or more.
Result<HardwareType> recorded_hardware_type(DeviceContext &ctx, uint8_t slave);

// `first` for slaves recorded below hardware type 3, else `second`.
Result<uint16_t> family_register(DeviceContext &ctx, uint8_t slave, uint16_t first, uint16_t second);

// Fails with "Operation requires Vorn1 device" unless the slave is recorded
// below hardware type 3.
Result<void> require_vorn1(DeviceContext &ctx, uint8_t slave);

// The first value byte of a CAN 2.0 parameter; a reply without one fails.
Result<uint8_t> first_value_byte(const std::vector<uint8_t> &value, CanParam param);

} // namespace torva
