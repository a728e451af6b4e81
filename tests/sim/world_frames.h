// The scripted hand's frames, as the virtual-clock checks of the late-reply
// rule need them on the RTU line, in CAN FD frames and in CAN 2.0 parameter
// replies: the request a frame carries, the bytes of the hand's reply to it
// (whole, refused, damaged as a scripted world names it, or damaged on the
// wire as the way draws it: sim/world_record.h, WireDamage), and how a
// reply's bytes read, judged from the bytes alone (never from the library's
// model of replies).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/crc.h"
#include "sim/world_record.h"

namespace torva::world {

inline uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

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

// The frame of a Modbus request (the check's own codec).
inline std::vector<uint8_t> modbus_request_frame(const Op &op) {
    std::vector<uint8_t> f{op.space, op.function};
    put16(f, op.address);
    if (op.function == 6) {
        put16(f, op.values.at(0));
    } else if (op.function == 16) {
        put16(f, static_cast<uint16_t>(op.values.size()));
        f.push_back(static_cast<uint8_t>(2 * op.values.size()));
        for (uint16_t v : op.values) put16(f, v);
    } else {
        put16(f, op.count);
    }
    put_crc(f);
    return f;
}

// The body (all but the CRC) of the hand's whole reply to `request`: a
// write's echo, or a read's `values`.
inline std::vector<uint8_t> modbus_reply_body(std::span<const uint8_t> request, std::span<const uint16_t> values) {
    std::vector<uint8_t> f(request.begin(), request.begin() + 2);
    if (request[1] == 6 || request[1] == 16) {
        f.insert(f.end(), request.begin() + 2, request.begin() + 6);
        return f;
    }
    f.push_back(static_cast<uint8_t>(2 * values.size()));
    for (uint16_t v : values) put16(f, v);
    return f;
}

// ---- a reply damaged on the wire ---------------------------------------------

// The frame a wire damage makes of the hand's reply to `request`, whose
// read values are `values` (the body's length never depends on them).
inline std::vector<uint8_t> wire_modbus_frame(const WireDamage &d, std::span<const uint8_t> request,
                                              std::span<const uint16_t> values) {
    std::vector<uint8_t> body;
    const uint8_t slave = request[0];
    switch (d.body) {
    case WireDamage::Body::Own: body = modbus_reply_body(request, values); break;
    case WireDamage::Body::OtherFunction: {
        const uint8_t f = d.function;
        body = {slave, f};
        if (f & 0x80) {
            body.push_back(static_cast<uint8_t>(1 + d.count % 11)); // an exception code
        } else if (f == 3 || f == 4) {
            // A read reply: the values of the read it answers, or some.
            const size_t n = d.count;
            body.push_back(static_cast<uint8_t>(2 * n));
            for (size_t i = 0; i < n; ++i)
                put16(body, i < values.size() ? values[i] : static_cast<uint16_t>(0x7F00 | i));
        } else {
            // A write's echo (5: a coil's): the request's address and value or count.
            body.insert(body.end(), request.begin() + 2, request.begin() + 6);
        }
        break;
    }
    case WireDamage::Body::OtherCount:
        body = {slave, request[1], static_cast<uint8_t>(2 * d.count)};
        for (size_t i = 0; i < d.count; ++i)
            put16(body, i < values.size() ? values[i] : static_cast<uint16_t>(0x7E00 | i));
        break;
    case WireDamage::Body::Short: body = {slave, request[1]}; break;
    }
    for (const auto &[at, mask] : d.changes)
        if (at < body.size()) body[at] ^= mask;
    if (!d.inserted.empty())
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(std::min(d.insert_at, body.size())), d.inserted.begin(),
                    d.inserted.end());
    if (d.body_cut != 0 && d.body_cut < body.size()) body.resize(d.body_cut);
    put_crc(body);
    if (!d.right_crc) body[body.size() - 2] ^= 0xA5;
    if (d.cut != 0 && d.cut < body.size()) body.resize(d.cut);
    return body;
}

// A CAN 2.0 parameter reply damaged on the wire: parameter, value low, high.
inline std::vector<uint8_t> wire_can2_frame(const WireDamage &d, uint8_t param, uint16_t value) {
    std::vector<uint8_t> f{param, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    for (const auto &[at, mask] : d.changes)
        if (at < f.size()) f[at] ^= mask;
    f.insert(f.end(), d.inserted.begin(), d.inserted.end());
    if (d.cut != 0 && d.cut < f.size()) f.resize(d.cut);
    return f;
}

// A number below `n` from the world's seed, as a byte.
inline uint8_t draw_byte(WorldLog &w, uint64_t n = 256) { return static_cast<uint8_t>(w.draw(n)); }
inline uint8_t draw_mask(WorldLog &w) { return static_cast<uint8_t>(1 + w.draw(255)); }

// Draws how the reply to Modbus request `request` (`op`) is damaged on the
// wire; `line`: on the RTU line (else in a CAN FD frame). Mostly with a wrong
// CRC, now and then a right one. A right CRC never goes with a body of
// another function the program sends (3, 6, 16, or their exceptions): that
// reply would be well-formed and of another request group, which nothing
// tells from that group's own reply (read_modbus_reply); a garbled one may
// carry it.
inline WireDamage draw_modbus_damage(WorldLog &w, const Op &op, std::span<const uint8_t> request) {
    WireDamage d;
    const size_t own_body = op.write ? 6 : 3 + 2u * op.count;
    std::vector<std::string> what;
    d.right_crc = w.draw(10) < 3;
    auto change = [&](size_t body) {
        const size_t at = w.draw(body);
        d.changes.emplace_back(at, draw_mask(w));
        what.push_back(fmt::format("byte {} changed", at));
    };
    const uint64_t r = w.draw(100);
    size_t body = own_body;
    if (r < 30) {
        change(body);
        if (w.draw(3) == 0) change(body);
    } else if (r < 45) {
        // The whole frame cut to any length from one byte; or its body cut
        // and a CRC after it.
        const size_t full = own_body + 2;
        if (d.right_crc && w.draw(2) == 0) {
            d.body_cut = 1 + w.draw(own_body - 1);
            what.push_back(fmt::format("body cut to {} bytes", d.body_cut));
        } else {
            d.right_crc = true; // a frame whose end is cut off: whatever its CRC bytes were
            d.cut = 1 + w.draw(full - 1);
            what.push_back(fmt::format("cut to {} bytes", d.cut));
        }
    } else if (r < 57) {
        d.insert_at = w.draw(own_body + 1);
        const size_t n = 1 + w.draw(4);
        for (size_t i = 0; i < n; ++i) d.inserted.push_back(draw_byte(w));
        what.push_back(fmt::format("{} byte(s) put in at {}", n, d.insert_at));
        body += n;
    } else if (r < 75) {
        d.body = WireDamage::Body::OtherFunction;
        if (op.write && w.draw(2) == 0) {
            d.function = op.function == 6 ? 16 : 6; // an echo carrying the other write function
        } else {
            static const uint8_t kRead[] = {6, 16, 0x86, 0x90, 4, 0x84};
            static const uint8_t kWrite[] = {3, 0x83, 5, 4, 0x86, 0x90};
            d.function = (op.write ? kWrite : kRead)[w.draw(6)];
            if (d.function == (op.function | 0x80)) d.function = 0x84;
        }
        d.count = static_cast<uint16_t>(d.function & 0x80 ? w.draw(11) : op.write ? 1 + w.draw(3) : op.count);
        const uint8_t f = d.function & 0x7F;
        if (f == 3 || f == 6 || f == 16) d.right_crc = false;
        what.push_back(fmt::format("function {}", d.function));
        if (w.draw(4) == 0) change(3);
    } else if (r < 85 && !op.write) {
        d.body = WireDamage::Body::OtherCount;
        do d.count = static_cast<uint16_t>(w.draw(7));
        while (d.count == op.count);
        what.push_back(fmt::format("a byte count of {} registers", d.count));
        if (w.draw(4) == 0) change(3 + 2u * d.count);
    } else if (r < 95) {
        d.body = WireDamage::Body::Short;
        if (w.draw(2) == 0) d.right_crc = true;
        what.push_back("slave and function alone");
    } else {
        d.body = WireDamage::Body::OtherFunction;
        d.function = static_cast<uint8_t>(op.function | 0x80);
        d.count = static_cast<uint16_t>(w.draw(11));
        what.push_back("an exception of its function");
    }
    what.push_back(d.cut != 0 ? "" : d.right_crc ? "right CRC" : "wrong CRC");
    std::erase(what, std::string());
    d.text = fmt::format("{}", fmt::join(what, ", "));
    d.length = wire_modbus_frame(d, request, std::vector<uint16_t>(op.write ? 0 : op.count, 0)).size();
    return d;
}

// Draws how a CAN 2.0 parameter read's reply (parameter `param`) is damaged
// on the wire: another parameter's byte, cut to one or two bytes,
// lengthened (up to 8), or its value changed.
inline WireDamage draw_can2_damage(WorldLog &w, uint8_t param) {
    WireDamage d;
    const uint64_t r = w.draw(100);
    auto other_param = [&] {
        static const uint8_t kParams[] = {16, 17, 18, 8};
        uint8_t p;
        do p = w.draw(2) == 0 ? kParams[w.draw(4)] : draw_byte(w);
        while (p == param);
        d.changes.emplace_back(0, static_cast<uint8_t>(p ^ param));
        d.text = fmt::format("names parameter {}", p);
    };
    if (r < 35) {
        other_param();
    } else if (r < 60) {
        d.cut = 1 + w.draw(2);
        d.text = fmt::format("cut to {} byte(s)", d.cut);
    } else if (r < 75) {
        const size_t n = 1 + w.draw(5);
        for (size_t i = 0; i < n; ++i) d.inserted.push_back(draw_byte(w));
        if (w.draw(2) == 0) other_param();
        d.text += fmt::format("{}{} byte(s) more", d.text.empty() ? "" : ", ", n);
    } else {
        d.changes.emplace_back(1 + w.draw(2), draw_mask(w));
        d.text = "its value changed";
    }
    d.length = wire_can2_frame(d, param, 0).size();
    return d;
}

// ---- how a reply's bytes read ------------------------------------------------

// How the bytes of a Modbus reply read against `request`, judged from the
// bytes alone:
// - Own: a well-formed reply of the very request (slave, function, a read's
//   byte count, a write's echoed address and value or count, the CRC right):
//   a refusal, an echo, or a read's values; nothing tells it from the
//   hand's own answer;
// - Other: a well-formed reply of another request group (another slave, or
//   another function the program sends: 3, 6, 16, or their exceptions); on
//   the line also a well-formed reply with bytes after it, which reads as
//   one reply and noise; nothing tells it from that group's reply, so it is
//   never drawn (garble);
// - Damaged: anything else, a well-formed reply of another request of the
//   group (a read of another register count, an echo of other values)
//   among them: a reply that never came, for the rule's premise.
// `line`: the bytes are a frame on the RTU line; else CAN FD data, which may
// be padded after the CRC.
struct ModbusReading {
    enum class Kind : uint8_t { Damaged, Own, Other } kind = Kind::Damaged;
    bool refused = false;
    uint8_t code = 0;
    std::vector<uint16_t> values; // Own or Damaged: a read's values where the bytes carry them
};

inline ModbusReading read_modbus_reply(std::span<const uint8_t> d, std::span<const uint8_t> request, bool line) {
    ModbusReading out;
    const size_t n = d.size();
    if (n < 2) return out;
    const uint8_t f = d[1];
    const uint8_t fn = f & 0x7F;
    size_t end = 0;
    if (f & 0x80) {
        end = 3;
    } else if (fn == 3 || fn == 4) {
        if (n < 3 || d[2] % 2 != 0) return out;
        end = 3u + d[2];
    } else if (fn == 6 || fn == 16 || fn == 5) {
        end = 6;
    } else {
        return out;
    }
    if (n < end + 2 || (d[end] | d[end + 1] << 8) != crc16_modbus(d.first(end))) return out;
    if (!(f & 0x80) && (fn == 3 || fn == 4))
        for (size_t i = 3; i + 1 < end; i += 2) out.values.push_back(be16(d, i));
    const bool program_function = fn == 3 || fn == 6 || fn == 16;
    if (!program_function) return out; // a reply of a function no request asks
    if ((line && n > end + 2) || d[0] != request[0] || fn != request[1]) {
        out.kind = ModbusReading::Kind::Other;
        return out;
    }
    if (f & 0x80) {
        out.kind = ModbusReading::Kind::Own;
        out.refused = true;
        out.code = d[2];
        return out;
    }
    if (fn == 3) {
        if (d[2] == 2 * be16(request, 4)) out.kind = ModbusReading::Kind::Own;
        return out;
    }
    if (std::equal(d.begin(), d.begin() + 6, request.begin())) out.kind = ModbusReading::Kind::Own;
    return out;
}

// Makes damaged bytes read as no request's reply (a function no request
// asks), keeping their length.
inline void garble(std::vector<uint8_t> &d) {
    if (d.size() >= 2) d[1] = 0x41;
}

// Settles the reply to request `index` damaged on the wire, `bytes` as they
// reach the program (CAN FD: padded), from how they read (on the line, also
// from the first whole frame after noise put before it): Own makes them the
// hand's answer; Other is garbled (never drawn); the rest stays damaged.
inline void settle_modbus_wire(WorldLog &w, size_t index, std::vector<uint8_t> &bytes,
                               std::span<const uint8_t> request, bool line) {
    auto r = read_modbus_reply(bytes, request, line);
    // On a line a receiver finds a whole frame after noise: bytes put before
    // a reply read as that reply.
    size_t at = 0;
    for (size_t k = 1; line && r.kind == ModbusReading::Kind::Damaged && k + 2 <= bytes.size(); ++k) {
        auto tail = read_modbus_reply(std::span<const uint8_t>(bytes).subspan(k), request, line);
        if (tail.kind != ModbusReading::Kind::Damaged) {
            r = std::move(tail);
            at = k;
            break;
        }
    }
    const std::string text = fmt::format("{}: {:02X}", w.hand.log()[index].plan.wire.text, fmt::join(bytes, " "));
    switch (r.kind) {
    case ModbusReading::Kind::Own:
        w.hand.read_as_own(index, r.refused, r.code, r.values);
        w.hand.tell_wire(index, text + ", reads as its own reply");
        break;
    case ModbusReading::Kind::Other: {
        std::vector<uint8_t> frame(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
        garble(frame);
        std::copy(frame.begin(), frame.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
        w.hand.tell_wire(index, text + fmt::format(", read as another's reply: made {:02X}", fmt::join(bytes, " ")));
        break;
    }
    case ModbusReading::Kind::Damaged: w.hand.tell_wire(index, text, r.values); break;
    }
}

// A damaged reply to request `index` that the program first sees at `seen`
// (`bytes` as they reach it): where it reads as the very reply of a later
// request of its slave written by then (a read of that register count, an
// echo of those values), nothing tells it from that request's own reply,
// so it is garbled; true when it was.
inline bool garble_if_anothers(WorldLog &w, size_t index, std::vector<uint8_t> &bytes, Clock::time_point seen,
                               bool line) {
    const auto &log = w.hand.log();
    if (log[index].damage != Damage::Wire) return false;
    for (size_t j = index + 1; j < log.size(); ++j) {
        const Sent &r = log[j];
        if (r.op.space != log[index].op.space || r.written > seen) continue;
        if (read_modbus_reply(bytes, modbus_request_frame(r.op), line).kind != ModbusReading::Kind::Own) continue;
        garble(bytes);
        w.hand.tell_wire(index, fmt::format("read as request #{}'s reply when it came: made {:02X}", j,
                                            fmt::join(bytes, " ")));
        return true;
    }
    return false;
}

// Settles a CAN 2.0 reply to request `index` damaged on the wire: a
// parameter read's reply that names its parameter and carries a value is
// the hand's answer (a CAN 2.0 frame has no CRC of its own to doubt); any
// frame acknowledges a write.
inline void settle_can2_wire(WorldLog &w, size_t index, std::span<const uint8_t> data) {
    const Sent &s = w.hand.log()[index];
    const std::string text = fmt::format("{}: {:02X}", s.plan.wire.text, fmt::join(data, " "));
    if (s.op.write || (data.size() >= 3 && data[0] == s.op.address)) {
        w.hand.read_as_own(index, false, 0,
                           s.op.write ? std::vector<uint16_t>{} : std::vector<uint16_t>{static_cast<uint16_t>(data[1] | data[2] << 8)});
        w.hand.tell_wire(index, text + ", reads as its own reply");
        return;
    }
    w.hand.tell_wire(index, text,
                     data.size() >= 3 ? std::vector<uint16_t>{static_cast<uint16_t>(data[1] | data[2] << 8)}
                                      : std::vector<uint16_t>{});
}

// ---- the hand's reply --------------------------------------------------------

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
    if (!s.refused && s.plan.damage == Damage::Wire) return s.plan.wire.length;
    return modbus_reply_length(s.op, s.refused, s.damage, s.plan.damage_as);
}

// The bytes of the hand's reply to `s`, whose request frame is `request`.
// Damaged as a scripted world names it: another function (4 for a read, 5
// for a write, neither of which a world asks), a byte count that fits a
// read of another number of registers (a write: another function), no
// values, or a bad CRC; damaged on the wire: as drawn (the way settles how
// it reads).
inline std::vector<uint8_t> modbus_reply(const Sent &s, std::span<const uint8_t> request) {
    if (!s.refused && s.plan.damage == Damage::Wire) return wire_modbus_frame(s.plan.wire, request, s.bogus);
    std::vector<uint8_t> f;
    f.reserve(modbus_reply_length(s));
    f.push_back(request[0]);
    const uint8_t function = request[1];
    auto values = [&](std::span<const uint16_t> v) {
        f.push_back(static_cast<uint8_t>(2 * v.size()));
        for (uint16_t x : v) put16(f, x);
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
            f = modbus_reply_body(request, s.answer.empty() ? std::vector<uint16_t>(s.op.count, 0) : s.answer);
            break;
        }
    }
    put_crc(f);
    if (s.damage == Damage::Crc) f.back() ^= 0xA5;
    return f;
}

// The hand's whole reply to `op` (`values` for a read), undamaged.
inline std::vector<uint8_t> modbus_whole_reply(std::span<const uint8_t> request, std::span<const uint16_t> values) {
    auto f = modbus_reply_body(request, values);
    put_crc(f);
    return f;
}

} // namespace torva::world
