// Modbus RTU requests carried in CAN FD frames.
//
// A request frame (slave, function, fields, CRC) travels as the data of one
// CAN FD frame on identifier slave << 16 | master_id << 8 | unpadded length,
// zero-padded to the next CAN FD data length; the reply is the data of one
// frame. Reads are checked as Modbus read replies, writes as write echoes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "can/can_slots.h"
#include "core/result.h"

namespace torva {

inline constexpr std::string_view kCanFdTarget = "qv_torva_sdk::modbus::canfd_ctx";

// Per request: a read reply of 29 registers (63 bytes) and a write request
// of 27 registers (9 + 2 x 27 = 63 bytes) are the largest that fit 64 bytes.
inline constexpr uint16_t kCanFdMaxReadRegisters = 29;
inline constexpr uint16_t kCanFdMaxWriteRegisters = 27;

// Raw: the reply is returned as received, padding included (firmware
// update). Modbus: the reply is checked against the request.
enum class CanFdMode : uint8_t { Modbus, Raw };

// Bytes on the bus for a frame of n bytes (1-64): n up to 8, else the next
// CAN FD data length (12, 16, 20, 24, 32, 48, 64).
size_t canfd_padded_length(size_t n);

// Why a request failed, beside its error text, for a caller that words its
// own line: the hand sent no reply, refused the request with a Modbus
// exception (a well-formed exception reply of the request's function), or
// anything else (a reply that failed its checks, a request that could not
// be made or sent).
struct CanFdFailure {
    enum class Kind : uint8_t { NoReply, Exception, Other };
    Kind kind = Kind::Other;
    uint8_t exception = 0; // Exception: the Modbus exception code
};

// One request and its reply through can_send / can_receive. In Modbus mode
// the result is the register data of a read reply (the bytes after the byte
// count) or empty for a confirmed write (function code 6 or 16); a reply is
// judged by its shape (slave and master, function, byte count or echoed
// address and value; an exception any request of its function), and one
// that may be owed to another request is never taken (can_request with a
// CanReplyRule). In Raw mode a reply that `earlier` finds to answer an
// earlier request is dropped and the reply waited for again. When it fails,
// `failure` (if given) learns why.
Result<std::vector<uint8_t>> canfd_transaction(uint8_t master_id, CanFdMode mode, uint8_t slave,
                                               std::span<const uint8_t> frame, const CanEarlierReply &earlier = {},
                                               CanFdFailure *failure = nullptr);

// What the reply to the Modbus request `frame` (unpadded) of `pair` (slave
// << 8 | master) looks like, and what a received reply could answer.
CanReplyRule canfd_reply_rule(uint32_t pair, std::span<const uint8_t> frame);

// Big-endian byte pairs to registers; a trailing odd byte is ignored.
std::vector<uint16_t> canfd_registers_from_bytes(std::span<const uint8_t> bytes);

// Reads `count` registers (function 3 holding, 4 input) in requests of at
// most 29 at consecutive addresses, joined in order. Each request must return
// exactly the registers it asked for; the first failure ends the read.
Result<std::vector<uint16_t>> canfd_read_registers(uint8_t master_id, uint8_t slave, uint8_t function,
                                                   uint16_t address, uint16_t count);

// Writes one register (`single`: function 6, exactly one value) or several
// (function 16, requests of at most 27 values at consecutive addresses). Each
// request must be confirmed by its echo; the first failure ends the write and
// the requests after it are not sent. When it fails, `failure` (if given)
// learns why.
Result<void> canfd_write_registers(uint8_t master_id, uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                   bool single, CanFdFailure *failure = nullptr);

// The CAN FD side of a device context: the host's node id on the bus.
struct CanFdContext {
    uint8_t master_id = 0;

    Result<std::vector<uint16_t>> read_holding_registers(uint8_t slave, uint16_t address, uint16_t count) const {
        return canfd_read_registers(master_id, slave, 3, address, count);
    }
    Result<std::vector<uint16_t>> read_input_registers(uint8_t slave, uint16_t address, uint16_t count) const {
        return canfd_read_registers(master_id, slave, 4, address, count);
    }
    Result<void> write_single_register(uint8_t slave, uint16_t address, uint16_t value) const {
        return canfd_write_registers(master_id, slave, address, std::span<const uint16_t>(&value, 1), true);
    }
    Result<void> write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> values) const {
        return canfd_write_registers(master_id, slave, address, values, false);
    }
};

} // namespace torva
