/*
 * Builds a request frame byte by byte in a fixed array: slave, kind, address, a part that depends
 * on the kind, then the CRC. The vector form runs the same encoder and copies the result out, so
 * both give identical bytes. A refused request returns an error, never a partial frame.
 */
#include "core/modbus_frame.h"

#include "core/crc.h"

namespace torva {

Result<RequestFrame> encode_request_frame(ModbusRequest::Kind kind, uint8_t slave, uint16_t address, uint16_t count,
                                          std::span<const uint16_t> values) {
    RequestFrame f;
    auto put = [&](uint8_t b) { f.bytes[f.size++] = b; };
    auto put16 = [&](uint16_t v) {
        put(static_cast<uint8_t>(v >> 8));
        put(static_cast<uint8_t>(v & 0xFF));
    };
    put(slave);
    put(static_cast<uint8_t>(kind));
    put16(address);
    switch (kind) {
    case ModbusRequest::Kind::ReadInput:
    case ModbusRequest::Kind::ReadHolding: put16(count); break;
    case ModbusRequest::Kind::WriteSingle:
        if (values.size() != 1) return fail("Unsupported Modbus Request type");
        put16(values[0]);
        break;
    case ModbusRequest::Kind::WriteMultiple:
        // The limit also keeps `put`, which does not check bounds, inside the array: 127 values
        // take 7 + 254 + 2 = 263 bytes, exactly kMaxRequestFrame.
        if (values.size() > 127)
            return failf("Modbus write of {} registers does not fit one request", values.size());
        put16(static_cast<uint16_t>(values.size()));
        put(static_cast<uint8_t>(values.size() * 2));
        for (uint16_t v : values) put16(v);
        break;
    default: return fail("Unsupported Modbus Request type");
    }
    // Taken before its own two bytes are put, since view() covers everything written so far.
    uint16_t crc = crc16_modbus(f.view());
    put(static_cast<uint8_t>(crc & 0xFF));
    put(static_cast<uint8_t>(crc >> 8));
    return f;
}

Result<std::vector<uint8_t>> encode_modbus_rtu_request(const ModbusRequest &req, uint8_t slave) {
    auto f = encode_request_frame(req.kind, slave, req.address, req.count, req.values);
    if (!f) return std::unexpected(f.error());
    auto v = f->view();
    return std::vector<uint8_t>(v.begin(), v.end());
}

} // namespace torva
