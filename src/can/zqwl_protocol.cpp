/*
 * Turns the adapter's configuration and CAN messages into bytes and back, and cuts a received byte
 * stream into whole messages. The encoders, decoders and rate look-ups keep no state; ZqwlRxState
 * holds what lasts between reads. Bytes enter through feed, parse moves finished messages into the
 * reply queue and the per-identifier frame queues, and the pop methods hand them out. An
 * unfinished tail stays buffered for the next feed. Nothing here takes a lock, so callers must not
 * use one ZqwlRxState from two threads at once.
 */
#include "can/zqwl_protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "can/adapter_clock.h"
#include "core/log.h"
#include "core/text.h"

namespace torva {
namespace {

constexpr auto T = kZqwlTarget;

constexpr uint8_t kConfigHead0 = 0x49; // 'I'
constexpr uint8_t kConfigHead1 = 0x3B; // ';'
constexpr uint8_t kConfigFoot0 = 0x45; // 'E'
constexpr uint8_t kConfigFoot1 = 0x2E; // '.'
constexpr uint8_t kWrite = 0x57;       // 'W'
constexpr uint8_t kRead = 0x52;        // 'R'
constexpr uint8_t kCanHeader = 0x5A;
constexpr uint8_t kCanFooter = 0xA5;
constexpr uint8_t kHeartbeat = 0xFF;
constexpr uint8_t kQuadHeartbeat = 0xFE;
constexpr size_t kHeartbeatLength = 17;
constexpr size_t kQuadHeartbeatLength = 32;
// Header, length byte, flag byte, four identifier bytes and footer: 1 + 1 + 1 + 4 + 1 = 8. The
// footer of a frame with n data bytes is therefore at index n + 7.
constexpr size_t kCanOverhead = 8;
constexpr size_t kShown = 32; // bytes shown of a buffer in a log line

// The min is needed because first() must not be asked for more bytes than the span holds.
std::string shown(std::span<const uint8_t> bytes) { return hex_byte_list(bytes.first(std::min(bytes.size(), kShown))); }

// Whether `bytes` begins with a whole configuration frame or CAN frame that
// passes the parser's checks (its header and footer). Heartbeats carry no
// check of their own and do not count.
bool checked_message_at(std::span<const uint8_t> bytes) {
    // The length is tested first so that indexes 20 and 21 exist. A shorter piece starting with
    // "I;" falls through and is refused below, as it does not start with 0x5A.
    if (bytes.size() >= kZqwlConfigFrameLength && bytes[0] == kConfigHead0 && bytes[1] == kConfigHead1)
        return bytes[20] == kConfigFoot0 && bytes[21] == kConfigFoot1;
    if (bytes.size() < 2 || bytes[0] != kCanHeader || bytes[1] == kHeartbeat || bytes[1] == kQuadHeartbeat)
        return false;
    // Bit 7 carries part of the channel and must be masked off. A second byte of 0x88 means 8 data
    // bytes, so 16 bytes in all with the footer at index 15.
    const size_t len = (bytes[1] & 0x7F) + kCanOverhead;
    return bytes.size() >= len && bytes[len - 1] == kCanFooter;
}

// Behind an incomplete message at the front of `rest`: the offset of the
// first whole message that passes its checks, or 0 when there is none. The
// front is shorter than its own claimed length (at most 135 bytes), so this
// looks at few bytes.
size_t checked_message_behind(std::span<const uint8_t> rest) {
    // Starts at 1 because index 0 is the incomplete message itself, which leaves 0 free to mean
    // "none".
    for (size_t i = 1; i < rest.size(); ++i)
        if (checked_message_at(rest.subspan(i))) return i;
    return 0;
}

// Puts the text in double quotes with a backslash before each quote and backslash, so that a"b
// becomes "a\"b". Other characters, control characters included, pass unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

struct RateCode {
    uint32_t rate;
    uint8_t code;
};

// The low four bits of these codes are zero, so a data code can be combined with one without
// overlap: 500,000 (0x20) with 2,000,000 (2) gives 0x22.
constexpr RateCode kArbitrationCodes[] = {
    {1'000'000, 0x00}, {800'000, 0x10}, {500'000, 0x20}, {400'000, 0x30}, {250'000, 0x40},
    {200'000, 0x50},   {125'000, 0x60}, {100'000, 0x70}, {50'000, 0x80},  {40'000, 0x90},
    {25'000, 0xA0},    {20'000, 0xB0},  {15'000, 0xC0},  {10'000, 0xD0},  {5'000, 0xE0},
};

constexpr RateCode kDataCodes[] = {
    {5'000'000, 0}, {4'000'000, 1}, {2'000'000, 2}, {1'000'000, 3}, {800'000, 4},  {500'000, 5},
    {400'000, 6},   {250'000, 7},   {200'000, 8},   {125'000, 9},   {100'000, 10},
};

// Matches the exact rate only, with no rounding to a neighbour. The optional is needed because 0
// is a valid code in both tables.
std::optional<uint8_t> find_code(std::span<const RateCode> table, uint32_t rate) {
    for (auto [r, code] : table)
        if (r == rate) return code;
    return std::nullopt;
}

} // namespace

std::string ZqwlError::display() const {
    switch (kind) {
    case Kind::InvalidFrameLength: return fmt::format("Invalid frame length: {}", value);
    case Kind::InvalidFrameHeader: return fmt::format("Invalid frame header: 0x{:02X}", value);
    case Kind::InvalidFrameFooter: return fmt::format("Invalid frame footer: 0x{:02X}", value);
    case Kind::InvalidFuncCode: return fmt::format("Invalid function code: 0x{:02X}", value);
    case Kind::IoError: return fmt::format("IO error: {}", text);
    case Kind::Timeout: return "Operation timeout";
    case Kind::DeviceNotOpen: return "Device not open";
    }
    return "Unknown error";
}

// Payload bytes are printed in decimal here but in hex by display: a header byte of 0x49 shows as
// InvalidFrameHeader(73).
std::string ZqwlError::debug() const {
    switch (kind) {
    case Kind::InvalidFrameLength: return fmt::format("InvalidFrameLength({})", value);
    case Kind::InvalidFrameHeader: return fmt::format("InvalidFrameHeader({})", value);
    case Kind::InvalidFrameFooter: return fmt::format("InvalidFrameFooter({})", value);
    case Kind::InvalidFuncCode: return fmt::format("InvalidFuncCode({})", value);
    case Kind::IoError: return fmt::format("IoError({})", quoted(text));
    case Kind::Timeout: return "Timeout";
    case Kind::DeviceNotOpen: return "DeviceNotOpen";
    }
    return "Unknown";
}

// The 16 data bytes fill indexes 4 to 19, between the four leading bytes and the two footer bytes.
// Nothing is checked, so a function code that decode would refuse is still encoded.
std::array<uint8_t, kZqwlConfigFrameLength> ZqwlConfigFrame::encode() const {
    std::array<uint8_t, kZqwlConfigFrameLength> out{};
    out[0] = kConfigHead0;
    out[1] = kConfigHead1;
    out[2] = func;
    out[3] = is_write ? kWrite : kRead;
    std::copy(data.begin(), data.end(), out.begin() + 4);
    out[20] = kConfigFoot0;
    out[21] = kConfigFoot1;
    return out;
}

ZqwlResult<ZqwlConfigFrame> ZqwlConfigFrame::decode(std::span<const uint8_t> b) {
    // The exact length must be settled before the fixed indexes below are read.
    if (b.size() != kZqwlConfigFrameLength) return zqwl_fail(ZqwlError::Kind::InvalidFrameLength, b.size());
    // A mismatch in either header byte reports the first one, so the reported value can be the
    // correct 0x49 when only the second byte differs. The footer check does likewise.
    if (b[0] != kConfigHead0 || b[1] != kConfigHead1) return zqwl_fail(ZqwlError::Kind::InvalidFrameHeader, b[0]);
    if (b[20] != kConfigFoot0 || b[21] != kConfigFoot1) return zqwl_fail(ZqwlError::Kind::InvalidFrameFooter, b[20]);
    if (b[2] < 0x40 || b[2] > 0x44) return zqwl_fail(ZqwlError::Kind::InvalidFuncCode, b[2]);
    ZqwlConfigFrame f;
    f.func = b[2];
    f.is_write = b[3] == kWrite;
    std::copy(b.begin() + 4, b.begin() + 20, f.data.begin());
    return f;
}

ZqwlResult<std::vector<uint8_t>> ZqwlCanFrame::encode() const {
    const size_t n = data.size();
    if (n > kZqwlMaxData) return zqwl_fail(ZqwlError::Kind::InvalidFrameLength, n);
    std::vector<uint8_t> out;
    out.reserve(n + kCanOverhead);
    out.push_back(kCanHeader);
    // The lowest channel bit goes into bit 7 and the other two into bits 3 and 4 of the flag byte.
    // Channel 5 (binary 101) sets bit 7 here and adds 0x10 to the flags. Higher channel bits are
    // dropped.
    out.push_back(static_cast<uint8_t>(n | (channel & 1u) << 7));
    out.push_back(static_cast<uint8_t>((fd_flag ? 0x01 : 0) | (flag_bit1 ? 0x02 : 0) | (extended ? 0x04 : 0) |
                                       (channel >> 1 & 0x3u) << 3 | (flag_bit6 ? 0x40 : 0)));
    // Bit 31 of the identifier gives its place to fd_id_flag. Identifier 0x12345678 with the flag
    // set goes out as 92 34 56 78, without it as 12 34 56 78.
    out.push_back(static_cast<uint8_t>((can_id >> 24 & 0x7F) | (fd_id_flag ? 0x80 : 0)));
    out.push_back(static_cast<uint8_t>(can_id >> 16));
    out.push_back(static_cast<uint8_t>(can_id >> 8));
    out.push_back(static_cast<uint8_t>(can_id));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(kCanFooter);
    return out;
}

ZqwlResult<ZqwlCanFrame> ZqwlCanFrame::decode(std::span<const uint8_t> b) {
    // Eight bytes are the smallest frame, so passing this check makes the header, length byte and
    // identifier readable. The claimed data length needs its own check before the footer is read.
    if (b.size() < kCanOverhead) return zqwl_fail(ZqwlError::Kind::InvalidFrameLength, b.size());
    if (b[0] != kCanHeader) return zqwl_fail(ZqwlError::Kind::InvalidFrameHeader, b[0]);
    const size_t n = b[1] & 0x7F;
    if (b.size() < n + kCanOverhead) return zqwl_fail(ZqwlError::Kind::InvalidFrameLength, b.size());
    if (b[7 + n] != kCanFooter) return zqwl_fail(ZqwlError::Kind::InvalidFrameFooter, b[7 + n]);
    ZqwlCanFrame f;
    f.can_id = static_cast<uint32_t>(b[3] & 0x7F) << 24 | static_cast<uint32_t>(b[4]) << 16 |
               static_cast<uint32_t>(b[5]) << 8 | b[6];
    f.fd_id_flag = (b[3] & 0x80) != 0;
    const uint8_t flags = b[2];
    f.fd_flag = (flags & 0x01) != 0;
    f.flag_bit1 = (flags & 0x02) != 0;
    f.extended = (flags & 0x04) != 0;
    f.flag_bit6 = (flags & 0x40) != 0;
    // Reverses the split made by encode: a second byte of 0x88 and flags of 0x10 give 1 | 2 << 1 =
    // 5.
    f.channel = static_cast<uint8_t>((b[1] >> 7) | (flags >> 3 & 0x3) << 1);
    f.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(n));
    return f;
}

ZqwlResult<uint8_t> zqwl_arbitration_code(uint32_t rate) {
    if (auto c = find_code(kArbitrationCodes, rate)) return *c;
    return zqwl_io_fail(fmt::format("Unsupported arbitration baudrate: {}", rate));
}

ZqwlResult<uint8_t> zqwl_data_code(uint32_t rate) {
    if (auto c = find_code(kDataCodes, rate)) return *c;
    return zqwl_io_fail(fmt::format("Unsupported data baudrate: {}", rate));
}

void ZqwlRxState::feed(std::span<const uint8_t> bytes) {
    // A read may end anywhere inside a message, so bytes are joined to the tail left by the last
    // call before parsing. `bytes` must not point into buffer_, which may be reallocated here.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    parse();
}

// Works on the buffer in place and removes what it consumed from the front
// once, at the end.
void ZqwlRxState::parse() {
    // Counts the bytes consumed from the front of buffer_. `rest` is a view into that buffer, so
    // the buffer must not change size before the loop has ended.
    size_t at = 0;
    std::span<const uint8_t> rest;
    // An incomplete message at the front waits for the rest of its bytes,
    // unless a whole message that passes its checks is behind it: then the
    // front was a stray header, whose claimed length would hold back the
    // frames behind it, and it gives way to them.
    auto give_way = [&](size_t need) {
        // The offset is relative to `rest`, which must start at `at` when this is called. Take 5A
        // 40 followed by a whole 16-byte frame: the front claims 64 + 8 = 72 bytes but only 18 are
        // there, the check finds the frame at index 2, and `at` moves on by 2.
        const size_t behind = checked_message_behind(rest);
        if (behind == 0) return false;
        TLOG_WARN(T, "Dropping incomplete frame (need {} bytes, have {}): a complete frame starts at index {}", need,
                  rest.size(), behind);
        at += behind;
        return true;
    };
    // Each pass either moves `at` forward by at least one byte or leaves the loop, which is what
    // makes it end. A new branch must keep to this.
    for (;;) {
        rest = std::span<const uint8_t>(buffer_).subspan(at);
        if (rest.empty()) break;
        TLOG_TRACE(T, "🔍 Parsing buffer, size: {}, first 32 bytes: {}", rest.size(), shown(rest));

        if (rest[0] == kConfigHead0 && (rest.size() < 2 || rest[1] == kConfigHead1)) {
            // A lone 'I' may be the first byte of a reply whose rest is on its way.
            if (rest.size() < kZqwlConfigFrameLength) {
                if (give_way(kZqwlConfigFrameLength)) continue;
                TLOG_TRACE(T, "Incomplete config frame, need {} bytes, have {}", kZqwlConfigFrameLength, rest.size());
                break;
            }
            if (rest[20] == kConfigFoot0 && rest[21] == kConfigFoot1) {
                const auto frame = rest.first(kZqwlConfigFrameLength);
                // Consumed before decoding, so that a frame the decoder refuses, such as one with
                // function code 0x45, is skipped whole instead of being parsed again.
                at += kZqwlConfigFrameLength;
                TLOG_DEBUG(T, "Parsing config frame ({} bytes): {}", kZqwlConfigFrameLength, hex_byte_list(frame));
                auto decoded = ZqwlConfigFrame::decode(frame);
                if (!decoded) {
                    TLOG_WARN(T, "Failed to decode config frame: {}", decoded.error().debug());
                    continue;
                }
                TLOG_INFO(T, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}", decoded->func,
                          decoded->is_write);
                // Makes room by giving up the oldest reply, so the newest one is always kept.
                if (config_replies_.size() >= kMaxConfigReplies) config_replies_.pop_front();
                config_replies_.push_back(*decoded);
                continue;
            }
            TLOG_WARN(T, "Invalid config frame footer, skipping first byte");
            // Only one byte is given up, because a CAN frame may begin inside the 22 bytes that
            // were taken for a configuration frame.
            at += 1;
            continue;
        }

        const auto header = std::find(rest.begin(), rest.end(), kCanHeader);
        if (header == rest.end()) {
            TLOG_WARN(T, "No frame header (0x5A) found in buffer, clearing {} bytes: {}", rest.size(), shown(rest));
            at = buffer_.size();
            break;
        }
        if (const auto k = static_cast<size_t>(header - rest.begin()); k > 0) {
            TLOG_DEBUG(T, "Skipping {} bytes before frame header: {}", k, hex_byte_list(rest.first(k)));
            at += k;
            // `rest` must follow `at`, since the indexes below count from the header and give_way
            // measures its offset from the start of `rest`.
            rest = rest.subspan(k);
        }
        // A lone 0x5A is kept, as the next byte decides between heartbeat and CAN frame and gives
        // the length.
        if (rest.size() < 2) {
            TLOG_TRACE(T, "Buffer too short for header check");
            break;
        }
        // Both heartbeat marks must be tested before the length is computed. Read as a CAN length
        // byte, 0xFE would claim 126 data bytes and 0xFF 127, and the parser would wait for 134 or
        // 135 bytes.
        if (rest[1] == kQuadHeartbeat) {
            if (rest.size() < kQuadHeartbeatLength) {
                if (give_way(kQuadHeartbeatLength)) continue;
                TLOG_TRACE(T, "Incomplete heartbeat packet (quad)");
                break;
            }
            TLOG_DEBUG(T, "Skipping heartbeat packet (quad channel)");
            at += kQuadHeartbeatLength;
            continue;
        }
        if (rest[1] == kHeartbeat) {
            if (rest.size() < kHeartbeatLength) {
                if (give_way(kHeartbeatLength)) continue;
                TLOG_TRACE(T, "Incomplete heartbeat packet");
                break;
            }
            at += kHeartbeatLength;
            continue;
        }
        const size_t n = rest[1] & 0x7F;
        const size_t len = n + kCanOverhead;
        TLOG_TRACE(T, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", rest[1], n, len);
        if (rest.size() < len) {
            if (give_way(len)) continue;
            TLOG_TRACE(T, "Incomplete CAN frame, need {} bytes, have {}", len, rest.size());
            break;
        }
        if (rest[len - 1] != kCanFooter) {
            TLOG_WARN(T, "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}", len - 1, rest[len - 1],
                      kCanFooter);
            // The 0x5A may have been a data byte of another frame, so the search resumes right
            // behind it and not behind the claimed length.
            at += 1;
            continue;
        }
        const auto bytes = rest.first(len);
        at += len;
        TLOG_TRACE(T, "Parsing CAN frame ({} bytes): {}", len, hex_byte_list(bytes));
        auto frame = ZqwlCanFrame::decode(bytes);
        if (!frame) { // the checks above leave nothing for the decoder to refuse
            TLOG_WARN(T, "Failed to decode CAN frame: {}", frame.error().debug());
            continue;
        }
        TLOG_DEBUG(T, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {}", frame->can_id, n,
                   hex_byte_list(frame->data));
        push_frame(std::move(*frame));
    }
    // Erasing from the front of a vector moves all the bytes behind it, so it is done once for the
    // whole pass. With a 16-byte frame and 5 bytes of the next one buffered, `at` is 16 and the 5
    // bytes stay.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ZqwlRxState::push_frame(ZqwlCanFrame frame) {
    // The limit counts all identifiers together, so the frame given up may belong to another
    // identifier than the new one. A full count means some queue has a frame, which is why the
    // result is used without a check.
    if (queued_ >= kMaxQueuedFrames) {
        auto dropped = pop_any_frame();
        TLOG_DEBUG(T, "Frame queues full, dropped oldest frame - ID: 0x{:X}", dropped->can_id);
        adapter_dropped_frame(dropped->can_id, dropped->data);
    }
    // Copied first, because the frame is moved away in the next statement.
    const uint32_t id = frame.can_id;
    // The sequence number records arrival order across the separate queues; pop_oldest_if compares
    // the front numbers to find the oldest frame.
    queues_[id].push_back({next_seq_++, std::move(frame)});
    ++queued_;
}

std::optional<ZqwlConfigFrame> ZqwlRxState::pop_config_reply() {
    if (config_replies_.empty()) return std::nullopt;
    ZqwlConfigFrame f = config_replies_.front();
    config_replies_.pop_front();
    return f;
}

std::optional<ZqwlCanFrame> ZqwlRxState::pop_frame(uint32_t can_id) {
    auto it = queues_.find(can_id);
    if (it == queues_.end()) return std::nullopt;
    // front() is valid because a queue found in the map has at least one frame.
    ZqwlCanFrame f = std::move(it->second.front().frame);
    it->second.pop_front();
    --queued_;
    // Removing the emptied queue keeps that rule, on which pop_oldest_if relies as well.
    if (it->second.empty()) queues_.erase(it);
    return f;
}

void ZqwlRxState::clear_bytes_and_frames() {
    // Reported before the queues are cleared, while the frames still exist.
    for (const auto &[id, queue] : queues_)
        for (const Queued &q : queue) adapter_dropped_frame(q.frame.can_id, q.frame.data);
    buffer_.clear();
    queues_.clear();
    // Must be reset together with the queues: a stale count could make push_frame take a frame
    // from an empty map. The sequence counter runs on, which does not disturb the order.
    queued_ = 0;
}

} // namespace torva
