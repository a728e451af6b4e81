#include "link/modbus_rtu.h"

#include <array>
#include <cstring>

#include "core/crc.h"
#include "core/log.h"
#include "core/text.h"
#include "core/modbus_frame.h"

namespace torva {
namespace {

constexpr auto kQuietGap = std::chrono::milliseconds(100);
constexpr auto kMaxSettle = std::chrono::milliseconds(300);

bool crc_ok(const uint8_t *p, size_t n) {
    return crc16_modbus(p, n - 2) == static_cast<uint16_t>(p[n - 2] | p[n - 1] << 8);
}

} // namespace

std::string modbus_exception_name(uint8_t code) {
    static constexpr std::array<const char *, 12> names = {
        nullptr,          "IllegalFunction",  "IllegalDataAddress", "IllegalDataValue",
        "ServerDeviceFailure", "Acknowledge", "ServerDeviceBusy",   nullptr,
        "MemoryParityError", nullptr,         "GatewayPathUnavailable", "GatewayTargetDevice"};
    if (code < names.size() && names[code]) return names[code];
    return fmt::format("Custom({})", code);
}

std::string modbus_exception_description(uint8_t code) {
    static constexpr std::array<const char *, 12> texts = {
        nullptr, "Illegal function", "Illegal data address", "Illegal data value", "Server device failure",
        "Acknowledge", "Server device busy", nullptr, "Memory parity error", nullptr, "Gateway path unavailable",
        "Gateway target device failed to respond"};
    if (code < texts.size() && texts[code]) return texts[code];
    return "Custom";
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave)
    : port_(std::move(port)), slave_(slave) {}

Result<void> ModbusRtuClient::disconnect() {
    port_.reset();
    return {};
}

void ModbusRtuClient::settle_after_abandoned(const std::vector<uint8_t> &next) {
    if (abandoned_.empty()) return;
    const bool same_request = abandoned_ == next;
    abandoned_.clear();
    // A retry of the same request may take the late answer as its own: it
    // answers the same question.
    if (same_request) return;
    auto start = Clock::now();
    auto quiet_until = start + kQuietGap;
    uint8_t buf[256];
    while (Clock::now() < start + kMaxSettle) {
        auto got = port_->read_some(buf, std::min(quiet_until, start + kMaxSettle));
        if (!got) return;
        if (*got == 0) {
            if (Clock::now() >= quiet_until) return;
            continue;
        }
        quiet_until = Clock::now() + kQuietGap;
    }
}

RtuOutcome ModbusRtuClient::exchange(std::vector<uint8_t> frame, size_t read_count, Deadline deadline) {
    RtuOutcome out;
    if (!port_) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = "Transport(NotConnected)";
        return out;
    }
    settle_after_abandoned(frame);
    port_->discard_input();
    if (auto w = port_->write_all(frame, deadline); !w) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", w.error().message);
        return out;
    }
    const uint8_t slave = frame[0];
    const uint8_t fc = frame[1];
    std::vector<uint8_t> buf;
    buf.reserve(256);
    uint8_t chunk[512];
    for (;;) {
        // Parse what is there: skip bytes that cannot start our reply.
        while (buf.size() >= 2) {
            if (buf[0] != slave || (buf[1] != fc && buf[1] != (fc | 0x80))) {
                buf.erase(buf.begin());
                continue;
            }
            size_t need;
            if (buf[1] == (fc | 0x80)) {
                need = 5;
            } else if (fc == 3 || fc == 4) {
                if (buf.size() < 3) break;
                if (buf[2] != read_count * 2) {
                    buf.erase(buf.begin());
                    continue;
                }
                need = 5 + buf[2];
            } else {
                need = 8;
                if (buf.size() >= 6 && std::memcmp(&buf[2], &frame[2], 4) != 0) {
                    buf.erase(buf.begin());
                    continue;
                }
            }
            if (buf.size() < need) break;
            if (!crc_ok(buf.data(), need)) {
                out.kind = RtuOutcome::Kind::ClientError;
                out.error = fmt::format("Protocol(InvalidCrc {})", hex_byte_list(std::span(buf.data(), need)));
                return out;
            }
            if (buf[1] == (fc | 0x80)) {
                out.kind = RtuOutcome::Kind::Exception;
                out.exception = buf[2];
                return out;
            }
            if (fc == 3 || fc == 4)
                for (size_t i = 0; i < read_count; ++i)
                    out.registers.push_back(static_cast<uint16_t>(buf[3 + 2 * i] << 8 | buf[4 + 2 * i]));
            return out;
        }
        auto got = port_->read_some(chunk, deadline);
        if (!got) {
            out.kind = RtuOutcome::Kind::ClientError;
            out.error = fmt::format("Transport({})", got.error().message);
            return out;
        }
        if (*got == 0) {
            abandoned_ = std::move(frame);
            out.kind = RtuOutcome::Kind::Timeout;
            return out;
        }
        buf.insert(buf.end(), chunk, chunk + *got);
    }
}

namespace {
std::vector<uint8_t> encode_or_empty(const ModbusRequest &req, uint8_t slave) {
    auto f = encode_modbus_rtu_request(req, slave);
    return f ? std::move(*f) : std::vector<uint8_t>{};
}
RtuOutcome encode_failure() {
    RtuOutcome o;
    o.kind = RtuOutcome::Kind::ClientError;
    o.error = "Protocol(RequestTooLong)";
    return o;
}
} // namespace

RtuOutcome ModbusRtuClient::read_holding_registers(uint16_t address, uint16_t count, Deadline deadline) {
    return exchange(encode_or_empty({ModbusRequest::Kind::ReadHolding, address, count, {}}, slave_), count, deadline);
}

RtuOutcome ModbusRtuClient::read_input_registers(uint16_t address, uint16_t count, Deadline deadline) {
    return exchange(encode_or_empty({ModbusRequest::Kind::ReadInput, address, count, {}}, slave_), count, deadline);
}

RtuOutcome ModbusRtuClient::write_single_register(uint16_t address, uint16_t value, Deadline deadline) {
    return exchange(encode_or_empty({ModbusRequest::Kind::WriteSingle, address, 0, {value}}, slave_), 0, deadline);
}

RtuOutcome ModbusRtuClient::write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                                     Deadline deadline) {
    auto f = encode_or_empty(
        {ModbusRequest::Kind::WriteMultiple, address, 0, std::vector<uint16_t>(values.begin(), values.end())}, slave_);
    if (f.empty()) return encode_failure();
    return exchange(std::move(f), 0, deadline);
}

} // namespace torva
