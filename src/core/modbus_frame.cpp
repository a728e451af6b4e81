#include "core/modbus_frame.h"

#include "core/crc.h"

namespace torva {

Result<std::vector<uint8_t>> encode_modbus_rtu_request(const ModbusRequest &req, uint8_t slave) {
    std::vector<uint8_t> f;
    auto put16 = [&](uint16_t v) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    };
    f.push_back(slave);
    f.push_back(static_cast<uint8_t>(req.kind));
    put16(req.address);
    switch (req.kind) {
    case ModbusRequest::Kind::ReadInput:
    case ModbusRequest::Kind::ReadHolding: put16(req.count); break;
    case ModbusRequest::Kind::WriteSingle:
        if (req.values.size() != 1) return fail("Unsupported Modbus Request type");
        put16(req.values[0]);
        break;
    case ModbusRequest::Kind::WriteMultiple:
        if (req.values.size() > 127)
            return failf("Modbus write of {} registers does not fit one request", req.values.size());
        put16(static_cast<uint16_t>(req.values.size()));
        f.push_back(static_cast<uint8_t>(req.values.size() * 2));
        for (uint16_t v : req.values) put16(v);
        break;
    default: return fail("Unsupported Modbus Request type");
    }
    uint16_t crc = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

} // namespace torva
