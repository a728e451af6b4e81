/*
 * Turns caller values into the forms that hand commands need and carries the finished bytes over
 * CAN 2.0 or Protobuf. The four scale functions share one template, which asks percent_condition
 * once per list and then clamps, or clamps and divides, each value; the byte variants also cut the
 * results to 8 bits. The send functions check the frame length or the open link before using it.
 */
#include "motion/command_values.h"

#include <algorithm>
#include <array>

#include "can/can2_protocol.h"
#include "proto/serial_context.h"

namespace torva::motion {
namespace {
template <typename T> std::vector<uint8_t> command_bytes(const std::vector<T> &values) {
    std::vector<uint8_t> out;
    out.reserve(values.size());
    // A signed percent of -100 becomes 0x9C, its two's complement byte.
    for (T v : values) out.push_back(command_byte(v));
    return out;
}
} // namespace

Result<FingerId> check_finger(uint8_t finger) {
    if (finger < 1 || finger > kFingerCount) return failf("Invalid finger id: {}", finger);
    return static_cast<FingerId>(finger);
}

Error six_values_error(std::string_view name, size_t len) {
    return Error(fmt::format("{} must contain exactly 6 values, got {}", name, len));
}

Result<bool> percent_condition(DeviceContext &ctx, uint8_t slave) {
    auto info = ctx.slave_info(slave);
    if (!info) return std::unexpected(info.error());
    const SlaveInfo &s = **info;
    // Any other unit mode settles the answer before the connection type matters.
    if (s.unit_mode != FingerUnitMode::Normalized) return false;
    return ctx.protocol == ProtocolType::Can || (uses_first_register_family(s.hardware_type) && ctx.rtu.has_value());
}

namespace {

// Clamped, and divided by 10 under the slave's percent condition.
template <typename V> Result<std::vector<V>> unit_scaled(DeviceContext &ctx, uint8_t slave, std::span<const V> values) {
    // One lookup covers the whole list, so its values cannot end up in different units; a failed
    // lookup returns before anything is scaled.
    auto divide = percent_condition(ctx, slave);
    if (!divide) return std::unexpected(divide.error());
    std::vector<V> out;
    out.reserve(values.size());
    // Clamping comes before the division: 1234 gives 1000 and then 100 as percent, or 1000
    // otherwise; -57 as percent gives -5.
    for (V v : values) out.push_back(*divide ? percent(v) : clamp_command(v));
    return out;
}

template <typename V>
Result<std::vector<uint8_t>> unit_scaled_bytes(DeviceContext &ctx, uint8_t slave, std::span<const V> values) {
    auto scaled = unit_scaled(ctx, slave, values);
    if (!scaled) return std::unexpected(scaled.error());
    return command_bytes(*scaled);
}

} // namespace

Result<std::vector<uint16_t>> scale_unsigned_command_values(DeviceContext &ctx, uint8_t slave,
                                                            std::span<const uint16_t> values) {
    return unit_scaled(ctx, slave, values);
}
Result<std::vector<uint8_t>> scale_unsigned_command_bytes(DeviceContext &ctx, uint8_t slave,
                                                          std::span<const uint16_t> values) {
    return unit_scaled_bytes(ctx, slave, values);
}
Result<std::vector<int16_t>> scale_signed_command_values(DeviceContext &ctx, uint8_t slave,
                                                          std::span<const int16_t> values) {
    return unit_scaled(ctx, slave, values);
}
Result<std::vector<uint8_t>> scale_signed_command_bytes(DeviceContext &ctx, uint8_t slave,
                                                        std::span<const int16_t> values) {
    return unit_scaled_bytes(ctx, slave, values);
}

std::vector<uint16_t> copy_i16_values(std::span<const int16_t> values) {
    std::vector<uint16_t> out;
    out.reserve(values.size());
    // The bit pattern is kept, so -1 becomes 65535.
    for (int16_t v : values) out.push_back(register_value(v));
    return out;
}

std::vector<uint16_t> interleave_command_pairs(std::span<const uint16_t> a, std::span<const uint16_t> b) {
    // Taking the shorter length keeps both indexes in range.
    const size_t n = std::min(a.size(), b.size());
    std::vector<uint16_t> out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(a[i]);
        out.push_back(b[i]);
    }
    return out;
}

Result<void> send_command_bytes(uint8_t slave, CanCommand command, uint8_t channel, std::span<const uint8_t> bytes,
                                uint8_t lead) {
    // Setting the first byte zeroes the other seven, so byte 1 and the unused tail go out as 0.
    std::array<uint8_t, 8> data{lead};
    // Two of the eight bytes are taken, and a longer span would make the copy run past the array.
    if (bytes.size() > data.size() - 2) return fail("CAN command data longer than 6 bytes");
    std::copy(bytes.begin(), bytes.end(), data.begin() + 2);
    return send_can_data(slave, command, channel, data);
}

namespace {
// Dereferences the link unchecked, so callers must first make sure that ctx.protobuf and its port
// are set.
proto::ProtobufContext link_of(DeviceContext &ctx) { return proto::ProtobufContext(ctx.protobuf->port, ctx.protobuf->port_name); }
} // namespace

Result<void> protobuf_send(DeviceContext &ctx, std::span<const uint8_t> frame) {
    if (!ctx.protobuf || !ctx.protobuf->port) return fail("Protobuf link not open");
    return link_of(ctx).send(frame);
}

Result<std::vector<uint8_t>> protobuf_request(DeviceContext &ctx, std::span<const uint8_t> frame,
                                              std::chrono::milliseconds timeout) {
    if (!ctx.protobuf || !ctx.protobuf->port) return fail("Protobuf link not open");
    return link_of(ctx).request(frame, timeout);
}

} // namespace torva::motion
