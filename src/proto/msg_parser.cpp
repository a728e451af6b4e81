#include "proto/msg_parser.h"

#include <algorithm>

#include "core/crc.h"
#include "core/log.h"

namespace torva::proto {

namespace {

constexpr auto T = kMsgParserTarget;
constexpr size_t kNotFound = static_cast<size_t>(-1);

// The hand's length field cannot state a frame longer than any the message
// set can produce, so a claimed length needs no check of its own.
static_assert(frame_len(0xFFFF) == kMaxFrameLen);
static_assert(kMaxFrameLen <= kParserBufferMax, "the longest frame must fit the buffer");

// Header lengths by product kind: the hand's 8; the other kinds by header
// version and kind.
size_t header_len_of(ParserType kind, uint8_t header_version) {
    auto k = static_cast<uint8_t>(kind);
    if (kind == ParserType::Torva) return kFrameHeaderLen;
    if (header_version == 0) return 0;
    if (header_version == 1) return 8;
    return (k == 11 || k == 12) ? 11 : 12;
}

uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint32_t be32(std::span<const uint8_t> d, size_t at) {
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | uint32_t(d[at + 3]);
}

} // namespace

MsgParser::MsgParser(std::string name, ParserType kind)
    : kind_(kind), layout_([kind] {
          auto header = kind_header(kind);
          Layout l;
          l.prefix = std::move(header.prefix);
          l.header_version = header.header_version;
          l.header_len = header_len_of(kind, l.header_version);
          // Version 0 keeps the length in bytes 6-7, the others right after the prefix.
          l.length_need = std::max(l.header_len, l.header_version == 0 ? size_t{8} : l.prefix.size() + 2);
          return l;
      }()),
      name_(std::move(name)), sender_(kParserChannelCapacity) {
    buffer_.reserve(kParserBufferMax);
    TLOG_DEBUG(T, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: [{:x}]",
               builder_type_name(kind), static_cast<uint8_t>(kind), layout_.header_version,
               fmt::join(layout_.prefix, ", "));
}

MsgParser::~MsgParser() = default;

MessageStream MsgParser::subscribe() { return sender_.subscribe(); }

std::string MsgParser::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

size_t MsgParser::buffered() const {
    std::lock_guard lock(mutex_);
    return size();
}

void MsgParser::push_data(std::string_view label, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (data.empty()) {
        TLOG_ERROR(T, "Data should not be empty");
        return;
    }
    if (size() + data.size() > kParserBufferMax) {
        TLOG_ERROR(T, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                   kParserBufferMax, size(), data.size());
        buffer_.clear();
        head_ = 0;
        reset_frame();
        return;
    }
    name_ = label;
    // Move what is left to the front once per push, not once per frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    parse();
}

void MsgParser::reset_frame() {
    expected_ = 0;
    pad_ = 0;
    scanned_to_ = 0;
    candidates_.clear();
}

void MsgParser::consume(size_t n) {
    head_ += std::min(n, size());
    reset_frame();
}

bool MsgParser::prefix_at(size_t offset) const {
    const auto &p = layout_.prefix;
    return size() - offset >= p.size() && std::equal(p.begin(), p.end(), data().begin() + static_cast<ptrdiff_t>(offset));
}

size_t MsgParser::find_prefix(size_t from) const {
    for (size_t i = from; i + layout_.prefix.size() <= size(); ++i)
        if (prefix_at(i)) return i;
    return kNotFound;
}

size_t MsgParser::frame_length_at(size_t offset, size_t *pad) const {
    auto d = data();
    const size_t h = layout_.header_len;
    if (layout_.header_version == 0) {
        size_t m = h + be16(d, offset + 6);
        *pad = (4 - m % 4) % 4;
        return m + *pad + 4;
    }
    *pad = 0;
    return h + le16(d, offset + layout_.prefix.size()) + 2;
}

bool MsgParser::crc_valid_at(size_t offset, size_t length, bool log_mismatch) const {
    auto frame = data().subspan(offset, length);
    if (layout_.header_version == 0) {
        uint32_t stored = be32(frame, length - 4);
        uint32_t computed = crc32_words(frame.first(length - 4));
        if (stored == computed) return true;
        if (log_mismatch) TLOG_ERROR(T, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored, computed);
        return false;
    }
    uint16_t stored = le16(frame, length - 2);
    uint16_t computed = crc16_modbus(frame.first(length - 2));
    if (stored == computed) return true;
    if (log_mismatch)
        TLOG_ERROR(T, "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: [{:02x}]",
                   stored, computed, length, fmt::join(frame, ", "));
    return false;
}

// Drops everything but a tail that may be the start of the next magic.
void MsgParser::drop_garbage() {
    const auto &p = layout_.prefix;
    auto d = data();
    size_t keep = std::min(p.size() - 1, d.size());
    while (keep > 0 && !std::equal(p.begin(), p.begin() + static_cast<ptrdiff_t>(keep), d.end() - static_cast<ptrdiff_t>(keep)))
        --keep;
    consume(d.size() - keep);
}

// After a rejected frame: drops its magic and moves to the next magic, if
// there is one. True when parsing goes on.
bool MsgParser::resynchronise() {
    consume(layout_.prefix.size());
    size_t j = find_prefix(0);
    if (j == kNotFound) {
        drop_garbage();
        return false;
    }
    consume(j);
    TLOG_TRACE(T, "parsing next message");
    return true;
}

// Behind an incomplete frame at the head: the offset of the first complete
// frame with a valid check found behind its magic, or 0. Each byte is
// searched once per frame at the head, and each later frame is checked once,
// when its last byte has arrived.
size_t MsgParser::complete_frame_behind_head() {
    const size_t n = size();
    auto by_end = [](const Candidate &a, const Candidate &b) { return a.end > b.end; };
    size_t i = std::max<size_t>(scanned_to_, 1);
    for (; i + layout_.length_need <= n; ++i) {
        if (!prefix_at(i)) continue;
        size_t pad;
        candidates_.push_back({i, i + frame_length_at(i, &pad)});
        std::push_heap(candidates_.begin(), candidates_.end(), by_end);
    }
    scanned_to_ = i;
    size_t found = 0;
    while (!candidates_.empty() && candidates_.front().end <= n) {
        std::pop_heap(candidates_.begin(), candidates_.end(), by_end);
        Candidate c = candidates_.back();
        candidates_.pop_back();
        if ((found == 0 || c.start < found) && crc_valid_at(c.start, c.end - c.start, false)) found = c.start;
    }
    return found;
}

bool MsgParser::finish_frame() {
    const size_t length = expected_;
    if (!crc_valid_at(0, length, true)) {
        TLOG_ERROR(T, "CRC verification failed");
        return resynchronise();
    }
    auto frame = data().first(length);
    TLOG_TRACE(T, "CRC verification passed, buffer: [{:02x}]", fmt::join(frame, ", "));
    const size_t h = layout_.header_len;
    const size_t payload_end = layout_.header_version == 0 ? length - pad_ - 4 : length - 2;
    auto payload = frame.subspan(h, payload_end - h);

    std::expected<ProtoMessage, ParseError> message;
    if (layout_.header_version != 0) {
        message = std::unexpected(
            ParseError{ParseError::Kind::UnsupportedHeaderVersion, kind_, layout_.header_version, 0, {}});
    } else {
        // The module bytes close the header: destination, source, length.
        uint8_t source = h >= 3 ? frame[h - 3] : 0;
        uint8_t destination = h >= 4 ? frame[h - 4] : 0;
        TLOG_DEBUG(T, "Source module: {}, Destination module: {}, payload: [{}], payload_len={}", source, destination,
                   fmt::join(payload, ", "), payload.size());
        if (kind_ != ParserType::Torva)
            message = std::unexpected(ParseError{ParseError::Kind::UnknownProtoType, kind_, 0, 0, {}});
        else
            message = decode_proto_message(source, destination, payload);
    }
    if (!message) {
        TLOG_ERROR(T, "Failed to parse message, error: {}", message.error());
        return resynchronise();
    }

    ParsedMessage item{name_, MessageEnvelope{std::move(*message)}};
    if (log::enabled(log::Level::Debug)) {
        // Only the log line needs the JSON form; a message it cannot show
        // (an enumeration value without a name) is still handed on.
        std::string json;
        json.reserve(128);
        if (auto ok = item.envelope.serialize(json)) TLOG_DEBUG(T, "Decoded message: {}", json);
        else TLOG_DEBUG(T, "Decoded message: {} (no JSON form: {})", item.envelope, ok.error());
    }
    sender_.send(std::move(item));
    consume(length);
    if (find_prefix(0) == kNotFound) return false;
    TLOG_TRACE(T, "parsing next message");
    return true;
}

void MsgParser::parse() {
    for (;;) {
        if (size() <= layout_.header_len) {
            TLOG_TRACE(T, "Buffer length: {}", size());
            return;
        }
        if (expected_ == 0) {
            size_t i = find_prefix(0);
            if (i == kNotFound) {
                TLOG_WARN(T, "Proto header is mismatch, drop the message, buffer: [{:02x}]", fmt::join(data(), ", "));
                TLOG_WARN(T, "header_prefix: [{}]", fmt::join(layout_.prefix, ", "));
                drop_garbage();
                return;
            }
            if (i > 0) {
                TLOG_WARN(T, "Found header at index: {}, unexpected_data: [{}]", i, fmt::join(data().first(i), ", "));
                consume(i);
            }
            if (size() < layout_.length_need) {
                // The rest of the header is still on its way.
                TLOG_TRACE(T, "Buffer length: {}", size());
                return;
            }
            expected_ = frame_length_at(0, &pad_);
        }
        if (size() < expected_) {
            size_t behind = complete_frame_behind_head();
            if (behind == 0) {
                TLOG_TRACE(T, "Expected length: {}, buffer length: {}", expected_, size());
                return;
            }
            TLOG_WARN(T, "Dropping incomplete frame (expected length: {}, buffer length: {}): a complete frame starts at index: {}",
                      expected_, size(), behind);
            consume(behind);
            continue;
        }
        if (!finish_frame()) return;
    }
}

} // namespace torva::proto
