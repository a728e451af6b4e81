// The stream parser: cuts the frames of the protobuf link out of a
// continuous byte stream, checks them, decodes each by its direction and
// broadcasts it to every subscriber.
//
//   MsgParser parser("12", ParserType::Torva);
//   auto messages = parser.subscribe();                // before the bytes arrive
//   parser.push_data("12", chunk);                      // from the serial reader
//   auto got = messages.recv(Clock::now() + 1s, stop);  // on the consumer's thread
//   if (got) if (auto *m = std::get_if<ParsedMessage>(&*got)) ...
//            else if (auto *lag = std::get_if<Lagged>(&*got)) ... // lag->missed messages lost
//
// Chunks may be of any size and cut frames anywhere. Bytes before a frame
// magic are dropped (logged); a damaged frame (bad CRC, a pair of module
// bytes with no message type, a payload that does not decode) is logged and
// skipped by dropping its magic and resuming at the next one; the last 1-3
// bytes of a chunk that may begin a magic are kept. A frame whose claimed
// length has not arrived yet gives way to a complete, CRC-valid frame found
// behind its magic, so a false magic cannot hold up the frames that follow.
//
// A subscriber receives every message decoded after it subscribed, each its
// own copy; one that falls more than kParserChannelCapacity messages behind
// gets a Lagged notice with the number it missed and goes on with the oldest
// message still held. When the parser is destroyed, subscribers read what is
// left and then get RecvEnd::Closed.
//
// All members may be called from any thread; pushes are parsed one at a
// time, in the order they take the parser's lock, on the pushing thread.
// Nothing the parser does calls back into its caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/broadcast.h"
#include "proto/message.h"

namespace torva::proto {

inline constexpr std::string_view kMsgParserTarget = "qv_torva_sdk::proto::msg_parser";

// Bytes the parser holds at most; a push that would exceed it is refused and
// empties the buffer.
inline constexpr size_t kParserBufferMax = 81920;
// Decoded messages a subscriber may fall behind before it gets a Lagged notice.
inline constexpr size_t kParserChannelCapacity = 16384;

// One broadcast message: the parser's name when it was decoded (the label of
// the push that completed it) and the message.
struct ParsedMessage {
    std::string name;
    MessageEnvelope envelope;
};

using MessageStream = BroadcastReceiver<ParsedMessage>;

class MsgParser {
  public:
    // A parser for frames of product `kind` (every parser of this library is
    // of kind Torva; frames of the other kinds are checked but not decoded).
    MsgParser(std::string name, ParserType kind);
    MsgParser(const MsgParser &) = delete;
    MsgParser &operator=(const MsgParser &) = delete;
    ~MsgParser(); // ends every subscriber's stream once it has read what is left

    // Appends one received chunk and decodes every frame that is complete.
    // `label` becomes the parser's name. An empty chunk changes nothing.
    void push_data(std::string_view label, std::span<const uint8_t> data);

    // A stream of the messages decoded from now on.
    MessageStream subscribe();

    std::string name() const;
    // Bytes received and not yet consumed.
    size_t buffered() const;

  private:
    // Where a frame of this kind keeps its length and check.
    struct Layout {
        std::vector<uint8_t> prefix;
        uint8_t header_version = 0;
        size_t header_len = 0;  // bytes before the payload
        size_t length_need = 0; // bytes from the prefix on needed to read the length
    };
    struct Candidate {
        size_t start = 0; // offset of a later magic behind an incomplete frame
        size_t end = 0;   // where its frame ends
    };

    std::span<const uint8_t> data() const { return std::span(buffer_).subspan(head_); }
    size_t size() const { return buffer_.size() - head_; }
    void consume(size_t n);
    void reset_frame();
    size_t find_prefix(size_t from) const;
    bool prefix_at(size_t offset) const;
    size_t frame_length_at(size_t offset, size_t *pad) const;
    bool crc_valid_at(size_t offset, size_t length, bool log_mismatch) const;

    void parse();
    void drop_garbage();
    bool resynchronise();
    size_t complete_frame_behind_head();
    bool finish_frame(); // the complete frame at the head; true when parsing goes on

    const ParserType kind_;
    const Layout layout_;

    mutable std::mutex mutex_;
    std::string name_;
    std::vector<uint8_t> buffer_; // bytes before head_ are consumed
    size_t head_ = 0;
    size_t expected_ = 0; // length of the frame at the head, 0 = none recognised yet
    size_t pad_ = 0;
    size_t scanned_to_ = 0;              // behind an incomplete frame: later magics searched up to here
    std::vector<Candidate> candidates_;  // min-heap by end

    BroadcastSender<ParsedMessage> sender_;
};

} // namespace torva::proto
