// The motor status of one hand: position, speed, current and state code of
// each finger, read over the protobuf link, CAN 2.0 or the status input
// registers. Also used by the data collector, under the same device lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "link/device_context.h"

namespace torva::motion {

inline constexpr size_t kStatusFingers = 6;

// Entry i of each field is the finger with FingerId i + 1. Six values per
// field, held in place: a status costs no allocation, in a getter's record as
// in a collector's buffer. The register and CAN 2.0 paths fill all six; the
// protobuf link sends a byte string per field, of which the first six bytes
// are kept (missing values are 0) and `received` counts every byte sent; its
// states are six zeros.
struct MotorStatus {
    std::array<uint16_t, kStatusFingers> positions{};
    std::array<int16_t, kStatusFingers> speeds{};
    std::array<int16_t, kStatusFingers> currents{};
    std::array<uint8_t, kStatusFingers> states{};
    // Values the hand sent for positions, speeds and currents.
    std::array<size_t, 3> received{kStatusFingers, kStatusFingers, kStatusFingers};

    // Whether every field got six values from the hand.
    bool complete() const {
        for (size_t n : received)
            if (n < kStatusFingers) return false;
        return true;
    }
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
