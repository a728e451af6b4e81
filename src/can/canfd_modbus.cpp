#include "can/canfd_modbus.h"

#include <algorithm>

#include "can/can_slots.h"
#include "can/canfd_dlc.h"
#include "core/crc.h"
#include "core/log.h"
#include "core/modbus_frame.h"

namespace torva {
namespace {

constexpr size_t kMaxFrame = 64;
constexpr size_t kWriteEcho = 6; // slave, function, address, value or count

uint16_t crc_at(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

Result<void> check_crc(std::span<const uint8_t> reply, size_t end) {
    const uint16_t received = crc_at(reply, end);
    const uint16_t computed = crc16_modbus(reply.first(end));
    if (received != computed)
        return failf("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received, computed);
    return {};
}

// A write reply repeats the request's first six bytes, then their CRC.
Result<std::vector<uint8_t>> check_write_echo(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
    if (reply.size() < kWriteEcho + 2)
        return failf("Invalid data length, expected at least {} bytes, got {}", kWriteEcho + 2, reply.size());
    if (!std::equal(reply.begin(), reply.begin() + kWriteEcho, request.begin()))
        return fail("Write response does not echo the request");
    if (auto crc = check_crc(reply, kWriteEcho); !crc) return std::unexpected(crc.error());
    return std::vector<uint8_t>{};
}

// slave, function, byte count, data, CRC; the device may pad after the CRC.
Result<std::vector<uint8_t>> check_read_reply(uint8_t function, std::span<const uint8_t> reply) {
    const size_t m = reply.size();
    const size_t b = reply[2];
    if (b % 2 != 0) return failf("Invalid byte count, expected even number, got {}", b);
    const size_t end = b + 3;
    if (m < end) return failf("Invalid response: byte_count={} requires {} bytes, but data.len={}", b, b + 5, m);
    if (m < end + 2) TLOG_DEBUG(kCanFdTarget, "CANFD padding: byte_count={}, data.len={}", b, m);
    if (function == 3 || function == 4) {
        if (m < end + 2)
            return failf("Invalid response: byte_count={} requires {} bytes, but data.len={}", b, b + 5, m);
        if (auto crc = check_crc(reply, end); !crc) return std::unexpected(crc.error());
    }
    TLOG_TRACE(kCanFdTarget, "Received values: {}, end: {}", hex_byte_list(reply), end);
    return std::vector<uint8_t>(reply.begin() + 3, reply.begin() + static_cast<std::ptrdiff_t>(end));
}

// ---- what a reply could answer ---------------------------------------------
//
// The shape of a reply of `pair` (slave << 8 | master): its function and byte
// count (a read) or echoed address and value (a write); an exception has the
// shape of any request of its function.

constexpr uint64_t kNoDetail = uint64_t{1} << 32;

ReplyShape fd_shape(uint32_t pair, uint8_t function, uint64_t detail) {
    const uint64_t group = uint64_t{1} << 24 | uint64_t{pair & 0xFFFF} << 8 | function;
    return {group, group << 33 | detail};
}

bool is_read(uint8_t function) { return function == 3 || function == 4; }
bool is_write(uint8_t function) { return function == 6 || function == 16; }

uint64_t be32(std::span<const uint8_t> d, size_t at) {
    return uint64_t{d[at]} << 24 | uint64_t{d[at + 1]} << 16 | uint64_t{d[at + 2]} << 8 | d[at + 3];
}

} // namespace

CanReplyRule canfd_reply_rule(uint32_t pair, std::span<const uint8_t> frame) {
    const uint8_t function = frame[1];
    uint64_t detail = kNoDetail;
    if (is_read(function) && frame.size() >= 6) detail = 2 * uint64_t(frame[4] << 8 | frame[5]);
    if (is_write(function) && frame.size() >= 6) detail = be32(frame, 2);
    CanReplyRule rule;
    rule.shape = fd_shape(pair, function, detail);
    rule.values = !is_write(function);
    // Function 6 writes one register, 16 a block of them (the count in bytes 4-5).
    if (is_write(function) && frame.size() >= 6)
        rule.writes = {uint64_t{1} << 32 | pair, uint32_t(frame[2] << 8 | frame[3]),
                       function == 6 ? 1u : uint32_t(frame[4] << 8 | frame[5])};
    // What a reply's bytes say, where its CRC holds and its length is one a
    // reply of its function has (the frame may be padded after the CRC);
    // any other frame of the pair is a damaged reply of any request it still
    // owes: the bus checks the identifier, not the bytes the hand put in it.
    rule.form = [pair](std::span<const uint8_t> d, bool) -> std::optional<ReplyForm> {
        if (d.empty()) return std::nullopt;
        const uint8_t function = d.size() >= 2 ? d[1] : 0;
        const auto damaged = ReplyForm::damaged_of(fd_shape(pair, function & 0x7F, 0).group);
        auto whole = [&](size_t end) { return d.size() >= end + 2 && crc_at(d, end) == crc16_modbus(d.first(end)); };
        if (function & 0x80) return whole(3) ? ReplyForm::group_of(fd_shape(pair, function & 0x7F, 0)) : damaged;
        if (is_read(function)) {
            if (d.size() < 3 || d[2] % 2 != 0 || !whole(3u + d[2])) return damaged;
            return ReplyForm::of(fd_shape(pair, function, d[2]));
        }
        if (is_write(function)) {
            if (!whole(kWriteEcho)) return damaged;
            return ReplyForm::of(fd_shape(pair, function, be32(d, 2)), true);
        }
        return damaged;
    };
    return rule;
}

size_t canfd_padded_length(size_t n) { return canfd_dlc_bytes(canfd_dlc(n)); }

Result<std::vector<uint8_t>> canfd_transaction(uint8_t master_id, CanFdMode mode, uint8_t slave,
                                               std::span<const uint8_t> frame, const CanEarlierReply &earlier,
                                               CanFdFailure *failure) {
    if (failure != nullptr) *failure = {};
    const size_t n = frame.size();
    if (n > kMaxFrame) return fail("Data length exceeds 64 bytes");
    if (n == 0) return failf("Invalid can_dlc length, expected 0~64 bytes, got {}", n);
    if (mode == CanFdMode::Modbus && n < 2) return failf("Modbus request of {} byte has no function code", n);
    const uint32_t id = static_cast<uint32_t>(slave) << 16 | static_cast<uint32_t>(master_id) << 8 |
                        static_cast<uint32_t>(n);
    const size_t padded_len = canfd_padded_length(n);
    TLOG_DEBUG(kCanFdTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", id, hex_byte_list(frame), n,
               padded_len);
    std::vector<uint8_t> padded(frame.begin(), frame.end());
    padded.resize(padded_len, 0);

    // No other exchange that waits for this slave and master runs until the
    // reply is in, and a reply that came after its request gave up must not
    // answer this one: a firmware update's raw frames name their own
    // earlier replies, and a Modbus reply is judged by its shape.
    const auto key = CanReplyKey::fd_pair(id);
    auto reply = mode == CanFdMode::Raw
                     ? can_request(key, slave, id, padded, id, 1, std::chrono::milliseconds(0), earlier)
                     : can_request(key, slave, id, padded, id, 1, std::chrono::milliseconds(0),
                                   canfd_reply_rule(key.value, frame));
    if (!reply) return std::unexpected(reply.error());
    if (reply->can_id == 0 || reply->data.empty()) {
        if (failure != nullptr) failure->kind = CanFdFailure::Kind::NoReply;
        return fail("No response from slave");
    }
    TLOG_DEBUG(kCanFdTarget, "slave_id: 0x{:X}, resp_can_id: 0x{:X}, master_id: {}, device_id: {}", slave,
               reply->can_id, reply->can_id >> 8 & 0xFF, reply->can_id >> 16 & 0xFF);
    if (mode == CanFdMode::Raw) return std::move(reply->data);

    std::span<const uint8_t> data = reply->data;
    if (data.size() < 5) return failf("Invalid data length, expected at least 5 bytes, got {}", data.size());
    const uint8_t function = frame[1];
    if (data[1] != function) {
        if (failure != nullptr && data[1] == (function | 0x80) && check_crc(data, 3))
            *failure = {CanFdFailure::Kind::Exception, data[2]};
        return fail("Invalid function code");
    }
    if (function == 6 || function == 16) return check_write_echo(frame, data);
    return check_read_reply(function, data);
}

std::vector<uint16_t> canfd_registers_from_bytes(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> regs;
    regs.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) regs.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    return regs;
}

Result<std::vector<uint16_t>> canfd_read_registers(uint8_t master_id, uint8_t slave, uint8_t function,
                                                   uint16_t address, uint16_t count) {
    if (function != 3 && function != 4) return failf("CAN FD read needs function code 3 or 4, got {}", function);
    const auto kind = static_cast<ModbusRequest::Kind>(function);
    std::vector<uint16_t> out;
    out.reserve(count);
    size_t offset = 0;
    do {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(kCanFdMaxReadRegisters, count - offset));
        ModbusRequest req{kind, static_cast<uint16_t>(address + offset), chunk, {}};
        auto frame = encode_modbus_rtu_request(req, slave);
        if (!frame) return std::unexpected(frame.error());
        auto bytes = canfd_transaction(master_id, CanFdMode::Modbus, slave, *frame);
        if (!bytes) return std::unexpected(bytes.error());
        auto regs = canfd_registers_from_bytes(*bytes);
        // A short chunk would shift every later register to a wrong address.
        if (regs.size() != chunk) return failf("Invalid register count, expected {}, got {}", chunk, regs.size());
        out.insert(out.end(), regs.begin(), regs.end());
        offset += chunk;
    } while (offset < count);
    return out;
}

Result<void> canfd_write_registers(uint8_t master_id, uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                   bool single, CanFdFailure *failure) {
    if (failure != nullptr) *failure = {};
    if (single && values.size() != 1) return failf("CAN FD single write needs one value, got {}", values.size());
    const auto kind = single ? ModbusRequest::Kind::WriteSingle : ModbusRequest::Kind::WriteMultiple;
    size_t offset = 0;
    do {
        auto part = values.subspan(offset, std::min<size_t>(kCanFdMaxWriteRegisters, values.size() - offset));
        ModbusRequest req{kind, static_cast<uint16_t>(address + offset), 0, {part.begin(), part.end()}};
        auto frame = encode_modbus_rtu_request(req, slave);
        if (!frame) return std::unexpected(frame.error());
        if (auto r = canfd_transaction(master_id, CanFdMode::Modbus, slave, *frame, {}, failure); !r)
            return std::unexpected(r.error());
        offset += part.size();
    } while (offset < values.size());
    return {};
}

} // namespace torva
