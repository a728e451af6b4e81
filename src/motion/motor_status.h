// The motor status of one hand: position, speed, current and state code of
// each finger, read over the protobuf link, CAN 2.0 or the status input
// registers. Also used by the data collector, under the same device lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "link/device_context.h"

namespace torva::motion {

// Entry i of each list is the finger with FingerId i + 1. The register and
// CAN 2.0 paths give six entries per list; the protobuf link as many as the
// hand sent (and six zero states).
struct MotorStatus {
    std::vector<uint16_t> positions;
    std::vector<int16_t> speeds;
    std::vector<int16_t> currents;
    std::vector<uint8_t> states;
};

// State codes 0-3 pass; any other code becomes 255.
inline uint8_t motor_state_code(uint8_t raw) { return raw < 4 ? raw : 255; }

inline constexpr uint16_t kStatusRegister = 2000;
inline constexpr uint16_t kStatusRegisterCount = 24;

// Status values of the register path, multiplied by 10 (wrapping at 16 bits)
// for a hand of hardware type below 3 behind a Modbus RTU client or on a
// CAN 2.0 connection. Errors for a slave id of 248 or more.
Result<std::vector<uint16_t>> scale_status_values(std::span<const uint16_t> values, size_t count,
                                                  DeviceContext &ctx, uint8_t slave);
Result<std::vector<uint16_t>> scale_status_values_range(std::span<const uint16_t> values, size_t skip, size_t take,
                                                        DeviceContext &ctx, uint8_t slave);

// The four raw CAN 2.0 replies (positions, speeds, currents, states) as a status.
Result<MotorStatus> create_motor_status_from_can(std::span<const uint8_t> positions, std::span<const uint8_t> speeds,
                                                 std::span<const uint8_t> currents, std::span<const uint8_t> states);

Result<MotorStatus> get_motor_status(DeviceContext &ctx, uint8_t slave);

} // namespace torva::motion
