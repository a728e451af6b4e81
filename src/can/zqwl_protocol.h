// The byte protocol of the ZQWL USB-to-CAN adapter, which the system presents
// as a serial port.
//
// Three kinds of message share the line: 22-byte configuration frames
// ("I;" func 'W'/'R' 16 data bytes "E."), CAN frames (0x5A, length and
// channel bit, flag byte, 4-byte big-endian identifier, data, 0xA5) and the
// adapter's own heartbeats (0x5A 0xFF, 17 bytes; 0x5A 0xFE, 32 bytes).
// ZqwlRxState cuts the byte stream from the adapter into configuration
// replies and per-identifier CAN frame queues.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torva {

inline constexpr std::string_view kZqwlTarget = "qv_torva_sdk::can::zqwl";

// The error of every ZQWL operation.
struct ZqwlError {
    enum class Kind : uint8_t {
        InvalidFrameLength, // value: the length
        InvalidFrameHeader, // value: the byte found
        InvalidFrameFooter, // value: the byte found
        InvalidFuncCode,    // value: the function code found
        IoError,            // text
        Timeout,
        DeviceNotOpen,
    };
    Kind kind = Kind::IoError;
    size_t value = 0;
    std::string text;

    static ZqwlError io(std::string text) { return {Kind::IoError, 0, std::move(text)}; }

    // "Invalid frame header: 0x49", "IO error: ...", "Operation timeout", ...
    std::string display() const;
    // The variant name with its payload: InvalidFuncCode(69), IoError("busy"), Timeout.
    std::string debug() const;
};

template <typename T = void> using ZqwlResult = std::expected<T, ZqwlError>;

inline std::unexpected<ZqwlError> zqwl_fail(ZqwlError::Kind kind, size_t value = 0) {
    return std::unexpected(ZqwlError{kind, value, {}});
}
inline std::unexpected<ZqwlError> zqwl_io_fail(std::string text) {
    return std::unexpected(ZqwlError::io(std::move(text)));
}

inline constexpr size_t kZqwlConfigFrameLength = 22;
// The largest data field this library sends or accepts in one CAN FD frame.
inline constexpr size_t kZqwlMaxData = 64;

// One configuration command (host to adapter) or reply.
struct ZqwlConfigFrame {
    bool is_write = true;
    uint8_t func = 0;
    std::array<uint8_t, 16> data{};

    std::array<uint8_t, kZqwlConfigFrameLength> encode() const;
    // Exactly 22 bytes: header "I;", footer "E.", function code 0x40-0x44.
    static ZqwlResult<ZqwlConfigFrame> decode(std::span<const uint8_t> bytes);
};

// The two commands the host sends.
inline constexpr uint8_t kZqwlSetBitRates = 0x42;
inline constexpr uint8_t kZqwlEnableChannels = 0x44;

// One CAN or CAN FD frame on the adapter's line.
struct ZqwlCanFrame {
    uint32_t can_id = 0; // without the flag in bit 7 of its first wire byte
    std::vector<uint8_t> data;
    bool extended = false;
    bool fd_flag = false;
    bool fd_id_flag = false;
    bool flag_bit1 = false;
    bool flag_bit6 = false;
    uint8_t channel = 0; // 0-7

    // n + 8 bytes. Data over 64 bytes is refused (InvalidFrameLength): the
    // 7-bit length field must never spill into the channel bit. The
    // identifier's top bit is the wire's flag bit and is not sent.
    ZqwlResult<std::vector<uint8_t>> encode() const;
    // Bytes after the footer are ignored.
    static ZqwlResult<ZqwlCanFrame> decode(std::span<const uint8_t> bytes);
};

// Rate codes of command 0x42: the arbitration rate gives the upper four bits,
// the data rate the lower four. Other rates are refused with an IoError
// ("Unsupported arbitration baudrate: {}", "Unsupported data baudrate: {}").
ZqwlResult<uint8_t> zqwl_arbitration_code(uint32_t rate);
ZqwlResult<uint8_t> zqwl_data_code(uint32_t rate);

// Bytes received from the adapter and what has been cut out of them.
//
// Both queues are capped and drop their oldest entry when full, so an
// adapter that keeps sending frames nobody asks for cannot grow them without
// bound.
class ZqwlRxState {
  public:
    static constexpr size_t kMaxQueuedFrames = 1024; // over all identifiers
    static constexpr size_t kMaxConfigReplies = 32;

    ZqwlRxState() { buffer_.reserve(1024); }

    // Appends bytes read from the port and parses what is complete. An
    // incomplete frame stays until more bytes arrive.
    void feed(std::span<const uint8_t> bytes);
    // Runs the parser over the buffered bytes.
    void parse();

    std::optional<ZqwlConfigFrame> pop_config_reply();
    // The oldest frame of `can_id`.
    std::optional<ZqwlCanFrame> pop_frame(uint32_t can_id);
    // The oldest frame of any identifier (in arrival order).
    std::optional<ZqwlCanFrame> pop_any_frame() {
        return pop_oldest_if([](uint32_t) { return true; });
    }
    // The oldest frame whose identifier satisfies `pred`.
    template <typename Pred> std::optional<ZqwlCanFrame> pop_oldest_if(Pred pred) {
        auto oldest = queues_.end();
        for (auto it = queues_.begin(); it != queues_.end(); ++it)
            if (pred(it->first) && (oldest == queues_.end() || it->second.front().seq < oldest->second.front().seq))
                oldest = it;
        if (oldest == queues_.end()) return std::nullopt;
        return pop_frame(oldest->first);
    }
    // Drops the queued frames whose identifier satisfies `pred`.
    template <typename Pred> void drop_frames_if(Pred pred) {
        for (auto it = queues_.begin(); it != queues_.end();) {
            if (pred(it->first)) {
                queued_ -= it->second.size();
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // How many queued frames have an identifier that satisfies `pred`.
    template <typename Pred> size_t count_frames_if(Pred pred) const {
        size_t n = 0;
        for (const auto &[id, queue] : queues_)
            if (pred(id)) n += queue.size();
        return n;
    }

    // Forget the buffered bytes and every frame queue (configuration replies stay).
    void clear_bytes_and_frames();
    void clear_config_replies() { config_replies_.clear(); }

    size_t buffered_bytes() const { return buffer_.size(); }
    size_t queued_frames() const { return queued_; }
    size_t config_replies() const { return config_replies_.size(); }

  private:
    struct Queued {
        uint64_t seq;
        ZqwlCanFrame frame;
    };
    void push_frame(ZqwlCanFrame frame);

    std::vector<uint8_t> buffer_;
    std::deque<ZqwlConfigFrame> config_replies_;
    std::map<uint32_t, std::deque<Queued>> queues_; // no empty queue is kept
    size_t queued_ = 0;
    uint64_t next_seq_ = 0;
};

} // namespace torva
