// The Modbus RTU request frame, shared by every carrier that builds one
// itself: the serial client, the host's raw-operation callback and Modbus
// requests in CAN FD frames.
#pragma once

#include <cstdint>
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

// The RTU frame of `req` for `slave`, CRC appended low byte first. A write of
// more than 127 values is refused: its byte count would not fit in one byte.
Result<std::vector<uint8_t>> encode_modbus_rtu_request(const ModbusRequest &req, uint8_t slave);

} // namespace torva
