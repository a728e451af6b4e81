// Helpers shared by the protobuf link tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace torva::proto::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// CRC-32/MPEG-2 computed bit by bit over each 4-byte group reversed: an
// independent way to the frame CRC.
inline uint32_t reference_frame_crc(const Bytes &data) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t w = 0; w + 4 <= data.size(); w += 4) {
        for (int k = 3; k >= 0; --k) {
            crc ^= uint32_t(data[w + k]) << 24;
            for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// The frame the hand expects around `payload`, built by hand.
inline Bytes reference_frame(const Bytes &payload, uint8_t source, uint8_t destination) {
    Bytes f = {'Q', 'x', 'V', 'F', destination, source, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    while (f.size() % 4) f.push_back(0);
    uint32_t crc = reference_frame_crc(f);
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(crc >> s));
    return f;
}

// Captures log records at up to `level` while alive.
class LogCapture {
  public:
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
    };

    explicit LogCapture(log::Level level = log::Level::Trace) : saved_(log::detail::g_max_level.load()) {
        log::detail::g_max_level.store(static_cast<uint8_t>(level));
        log::set_observer([this](log::Level l, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back({l, std::string(target), std::string(message)});
        });
    }
    ~LogCapture() {
        log::set_observer(nullptr);
        log::detail::g_max_level.store(saved_);
    }

    std::vector<Record> all() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Records whose target is `target`.
    std::vector<Record> on(std::string_view target) const {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (const auto &r : records_)
            if (r.target == target) out.push_back(r);
        return out;
    }

  private:
    uint8_t saved_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace torva::proto::test

namespace torva::proto::test {

// Wire pieces for building payloads by hand.
inline Bytes varint(uint64_t v) {
    Bytes out;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? b | 0x80 : b);
    } while (v);
    return out;
}
inline Bytes key(uint32_t tag, uint8_t wire_type) { return varint(uint64_t(tag) << 3 | wire_type); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A length-delimited record: key, length, content.
inline Bytes ld(uint32_t tag, const Bytes &content) { return cat({key(tag, 2), varint(content.size()), content}); }
inline Bytes vi(uint32_t tag, uint64_t value) { return cat({key(tag, 0), varint(value)}); }

} // namespace torva::proto::test
