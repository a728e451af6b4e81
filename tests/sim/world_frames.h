// The scripted hand's Modbus frames, as the virtual-clock checks of the
// late-reply rule need them on the RTU line and in CAN FD frames: the
// request a frame carries, and the bytes of the hand's reply to it, whole,
// refused or damaged (sim/world_record.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/crc.h"
#include "sim/world_record.h"

namespace torva::world {

inline uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

inline void put_crc(std::vector<uint8_t> &f) {
    const uint16_t crc = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
}

// The request in a Modbus frame (slave, function, fields), of slave `space`.
inline Op parse_modbus_request(std::span<const uint8_t> d) {
    Op op;
    op.space = d[0];
    op.function = d[1];
    op.address = be16(d, 2);
    op.count = be16(d, 4);
    op.write = op.function == 6 || op.function == 16;
    if (op.function == 6) {
        op.count = 1;
        op.values = {be16(d, 4)};
    }
    if (op.function == 16)
        for (uint16_t i = 0; i < op.count; ++i)
            op.values.push_back(be16(d, 7 + 2 * i));
    return op;
}

// How many bytes the reply to `op` takes, as the answer makes it.
inline size_t modbus_reply_length(const Op &op, bool refused, Damage damage = Damage::None,
                                  uint16_t damage_as = 0) {
    if (refused) return 5;
    switch (damage) {
    case Damage::Count:
        if (!op.write) return 5 + 2u * damage_as;
        break;
    case Damage::NoValues: return op.write ? 6 : 5;
    default: break;
    }
    return op.write ? 8 : 5 + 2u * op.count;
}
inline size_t modbus_reply_length(const Sent &s) {
    return modbus_reply_length(s.op, s.refused, s.damage, s.plan.damage_as);
}

// The bytes of the hand's reply to `s`, whose request frame is `request`.
// Damaged: another function (4 for a read, 5 for a write, neither of which
// a world asks), a byte count that fits a read of another number of
// registers (a write: another function), no values, or a bad CRC.
inline std::vector<uint8_t> modbus_reply(const Sent &s, std::span<const uint8_t> request) {
    std::vector<uint8_t> f;
    f.reserve(modbus_reply_length(s));
    f.push_back(request[0]);
    const uint8_t function = request[1];
    auto values = [&](std::span<const uint16_t> v) {
        f.push_back(static_cast<uint8_t>(2 * v.size()));
        for (uint16_t x : v) {
            f.push_back(static_cast<uint8_t>(x >> 8));
            f.push_back(static_cast<uint8_t>(x));
        }
    };
    if (s.refused) {
        f.push_back(static_cast<uint8_t>(function | 0x80));
        f.push_back(s.code);
    } else {
        switch (s.damage) {
        case Damage::Function:
        case Damage::Count:
            if (s.damage == Damage::Count && !s.op.write) {
                f.push_back(function);
                values(s.bogus);
            } else if (s.op.write) {
                f.push_back(5);
                f.insert(f.end(), request.begin() + 2, request.begin() + 6);
            } else {
                f.push_back(4);
                values(std::vector<uint16_t>(s.op.count, 0x7FFF));
            }
            break;
        case Damage::NoValues:
            f.push_back(function);
            if (s.op.write)
                f.insert(f.end(), request.begin() + 2, request.begin() + 4);
            else
                f.push_back(0);
            break;
        default:
            if (s.op.write) {
                f.insert(f.end(), request.begin() + 1, request.begin() + 6);
            } else {
                f.push_back(function);
                values(s.answer.empty() ? std::vector<uint16_t>(s.op.count, 0) : s.answer);
            }
            break;
        }
    }
    put_crc(f);
    if (s.damage == Damage::Crc) f.back() ^= 0xA5;
    return f;
}

} // namespace torva::world
