// The Modbus RTU request frame, shared by every carrier that builds one
// itself: the serial client, the host's raw-operation callback and Modbus
// requests in CAN FD frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace torva {

// A Modbus RTU request of one of the four supported kinds.
struct ModbusRequest {
    enum class Kind : uint8_t { ReadInput = 4, ReadHolding = 3, WriteSingle = 6, WriteMultiple = 16 };
    Kind kind;
    uint16_t address;
    uint16_t count = 0;            // reads
    std::vector<uint16_t> values;  // writes (one value for WriteSingle)
};

// The largest request frame: a write of 127 values.
inline constexpr size_t kMaxRequestFrame = 9 + 2 * 127;

// An encoded request frame kept in place, without an allocation.
struct RequestFrame {
    std::array<uint8_t, kMaxRequestFrame> bytes{};
    size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// The RTU frame of a request for `slave`, CRC appended low byte first:
// `count` for reads, `values` for writes (exactly one for WriteSingle). A
// write of more than 127 values is refused: its byte count would not fit in
// one byte.
Result<RequestFrame> encode_request_frame(ModbusRequest::Kind kind, uint8_t slave, uint16_t address, uint16_t count,
                                          std::span<const uint16_t> values);

// The same, for a ModbusRequest, as a byte vector.
Result<std::vector<uint8_t>> encode_modbus_rtu_request(const ModbusRequest &req, uint8_t slave);

} // namespace torva
