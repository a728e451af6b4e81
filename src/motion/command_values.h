// What every motion and motor-setting operation shares: the choice of the
// transport, the finger and slave checks, the value forms a command takes
// on its way to the hand (clamped, unit-scaled, percent, command bytes), and
// the protobuf exchange of the link's hands.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "device/paths.h"
#include "link/device_context.h"

namespace torva::motion {

inline constexpr std::string_view kMotorControlTarget = "qv_torva_sdk::torva::api::motor_control";
inline constexpr std::string_view kMotorStatusTarget = "qv_torva_sdk::torva::api::motor_status";
inline constexpr std::string_view kMotorConfigTarget = "qv_torva_sdk::torva::api::motor_config";
inline constexpr std::string_view kActionTarget = "qv_torva_sdk::torva::api::action";
inline constexpr std::string_view kMotorCapiTarget = "qv_torva_sdk::modbus::modbus_c::motor_v1v2";


// ---- transport ---------------------------------------------------------
// The transport of each request is picked by choose_path (device/paths.h).

// ---- arguments -----------------------------------------------------------

inline constexpr size_t kFingerCount = 6;

// A FingerId byte from 1 to 6, else an error.
Result<FingerId> check_finger(uint8_t finger);
// The finger index of command blocks and CAN channels (Thumb 0 ... Pinky 5).
inline uint8_t finger_index(FingerId f) { return static_cast<uint8_t>(f) - 1; }

// "{name} must contain exactly 6 values, got {len}".
Error six_values_error(std::string_view name, size_t len);

// ---- value forms ---------------------------------------------------------

// Limited to the command range: 0-1000, or -1000 to 1000 for signed values.
inline uint16_t clamp_command(uint16_t v) { return v > 1000 ? 1000 : v; }
inline int16_t clamp_command(int16_t v) { return v > 1000 ? 1000 : (v < -1000 ? -1000 : v); }
// Clamped and divided by 10 (rounding toward zero).
inline uint16_t percent(uint16_t v) { return clamp_command(v) / 10; }
inline int16_t percent(int16_t v) { return static_cast<int16_t>(clamp_command(v) / 10); }
// The low 8 bits, two's complement for a negative value.
inline uint8_t command_byte(int32_t v) { return static_cast<uint8_t>(v & 0xFF); }
// A signed value as its 16-bit register value.
inline uint16_t register_value(int16_t v) { return static_cast<uint16_t>(v); }

// Whether command values of `slave` are divided down to percent: the slave's
// stored unit mode is Normalized, and the connection is CAN 2.0 or a Modbus
// RTU client talking to a hand of hardware type below 3. Errors for a slave id
// of 248 or more.
Result<bool> percent_condition(DeviceContext &ctx, uint8_t slave);

// Unit-scaled forms: clamped, and divided by 10 under the percent condition.
Result<std::vector<uint16_t>> scale_unsigned_command_values(DeviceContext &ctx, uint8_t slave,
                                                            std::span<const uint16_t> values);
Result<std::vector<uint8_t>> scale_unsigned_command_bytes(DeviceContext &ctx, uint8_t slave,
                                                          std::span<const uint16_t> values);
Result<std::vector<int16_t>> scale_signed_command_values(DeviceContext &ctx, uint8_t slave,
                                                          std::span<const int16_t> values);
Result<std::vector<uint8_t>> scale_signed_command_bytes(DeviceContext &ctx, uint8_t slave,
                                                        std::span<const int16_t> values);
// Signed values as register values, unchanged.
std::vector<uint16_t> copy_i16_values(std::span<const int16_t> values);
// a0, b0, a1, b1, ... up to the shorter list.
std::vector<uint16_t> interleave_command_pairs(std::span<const uint16_t> a, std::span<const uint16_t> b);

// ---- CAN 2.0 -------------------------------------------------------------

// An 8-byte command frame [lead, 0, bytes...] (zero-filled) to `channel`.
Result<void> send_command_bytes(uint8_t slave, CanCommand command, uint8_t channel, std::span<const uint8_t> bytes,
                                uint8_t lead = 0);

// ---- protobuf link -------------------------------------------------------

// Writes a framed request on the connection's protobuf link; no reply.
Result<void> protobuf_send(DeviceContext &ctx, std::span<const uint8_t> frame);
// Writes a framed request and returns the reply payload.
Result<std::vector<uint8_t>> protobuf_request(DeviceContext &ctx, std::span<const uint8_t> frame,
                                              std::chrono::milliseconds timeout);

} // namespace torva::motion
