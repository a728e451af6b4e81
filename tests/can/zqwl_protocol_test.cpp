// The ZQWL adapter's byte protocol: frame codecs, rate codes and the parser
// that cuts the adapter's byte stream into replies and frame queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "can/zqwl_protocol.h"
#include "link/log_capture.h"

using namespace torva;
using torva::testing_support::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Exercises the codecs and the stream parser on hand-built bytes, with no adapter or port
// involved. The codec tests turn single CAN and configuration frames into bytes and back and
// compare the error texts. The parser tests feed joined pieces to a ZqwlRxState, then look at its
// frame queue, its reply queue and the bytes it still holds. That state carries over from one feed
// to the next, so a test that feeds several times depends on what the earlier chunks left behind.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole 22-byte configuration frame: two head bytes, function, read/write mark, 16 data bytes
// from offset 4, two foot bytes. The 7 at offset 4 therefore comes back as data[0]. The function
// code is not checked here, so the refusal tests can pass a bad one.
Bytes config_bytes(uint8_t func, uint8_t rw = 'W') {
    Bytes b(22, 0);
    b[0] = 'I';
    b[1] = ';';
    b[2] = func;
    b[3] = rw;
    b[4] = 7;
    b[20] = 'E';
    b[21] = '.';
    return b;
}

// The frame of the worked example: identifier 0x605, eight data bytes.
const Bytes kFrame605 = {0x5A, 0x08, 0x00, 0x00, 0x00, 0x06, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 0xA5};

// The kind stands where a CAN frame has its length byte. The tests pair 0xFF with 17 bytes and
// 0xFE with 32. There is no 0xA5 at the end, so the parser has to know the size from the kind.
Bytes heartbeat(size_t n, uint8_t kind) {
    Bytes b(n, 0x33);
    b[0] = 0x5A;
    b[1] = kind;
    return b;
}

// Compares whole lines, so a changed count, byte dump or closing bracket makes the check fail.
bool has_line(const LogCapture &log, log::Level level, const std::string &text) {
    auto lines = log.at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

} // namespace

TEST(ZqwlCodec, CanFramesRoundTripWithEveryFlagAndChannel) {
    ZqwlCanFrame f;
    f.can_id = 0x1ABCDEF0;
    f.data = Bytes(64, 0xEE);
    f.extended = true;
    f.fd_flag = true;
    f.fd_id_flag = true;
    f.flag_bit1 = true;
    f.flag_bit6 = true;
    for (uint8_t channel = 0; channel < 8; ++channel) {
        f.channel = channel;
        auto bytes = f.encode();
        ASSERT_TRUE(bytes);
        // 64 data bytes plus seven bytes in front and the footer.
        ASSERT_EQ(bytes->size(), 72u);
        auto back = ZqwlCanFrame::decode(*bytes);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(back->can_id, f.can_id);
        EXPECT_EQ(back->data, f.data);
        EXPECT_EQ(back->channel, channel);
        EXPECT_TRUE(back->extended && back->fd_flag && back->fd_id_flag && back->flag_bit1 && back->flag_bit6);
    }
}

TEST(ZqwlCodec, WorkedFramesDecodeAsTheAdapterMeansThem) {
    auto f = ZqwlCanFrame::decode(kFrame605);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x605u);
    EXPECT_EQ(f->data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(f->fd_flag || f->fd_id_flag || f->extended || f->flag_bit1 || f->flag_bit6);
    EXPECT_EQ(f->channel, 0);

    // The shortest possible frame: eight bytes with a data length of zero. The identifier bytes 80
    // 7E 01 0C are read high byte first and give 0x7E010C, so the top bit of the first one is not
    // part of the number.
    auto fd = ZqwlCanFrame::decode(Bytes{0x5A, 0x00, 0x01, 0x80, 0x7E, 0x01, 0x0C, 0xA5});
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->can_id, 0x7E010Cu);
    EXPECT_TRUE(fd->fd_id_flag);

    Bytes ch7 = kFrame605;
    // The top bit of the length byte is the channel's lowest bit, and the length stays 8 (0x88 =
    // 0x80 + 8). The 0x18 in the next byte supplies the two upper channel bits: 1 + 6 = 7.
    ch7[1] = 0x88;
    ch7[2] = 0x18;
    EXPECT_EQ(ZqwlCanFrame::decode(ch7)->channel, 7);
}

TEST(ZqwlCodec, DataOverSixtyFourBytesIsRefusedSoTheLengthCannotSpillIntoTheChannelBit) {
    ZqwlCanFrame f;
    f.data = Bytes(65, 1);
    auto refused = f.encode();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Invalid frame length: 65");
    f.data = Bytes(128, 1); // would have read back as channel 1 with no data
    EXPECT_FALSE(f.encode());
}

TEST(ZqwlCodec, BrokenFramesAreRefusedInOrder) {
    struct Case {
        Bytes bytes;
        std::string display;
    };
    Bytes footer = kFrame605;
    footer.back() = 0x00;
    // Seven bytes are one short of a frame without data. The third case is long enough for that,
    // but claims eight data bytes and so would need 16; its last byte is a valid footer, yet the
    // length is what gets reported.
    const Case cases[] = {
        {Bytes(7, 0x5A), "Invalid frame length: 7"},
        {Bytes{0x5B, 0, 0, 0, 0, 0, 0, 0xA5}, "Invalid frame header: 0x5B"},
        {Bytes{0x5A, 0x08, 0, 0, 0, 0, 0, 0xA5}, "Invalid frame length: 8"},
        {footer, "Invalid frame footer: 0x00"},
    };
    for (const auto &c : cases) {
        auto r = ZqwlCanFrame::decode(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.display);
    }
    // Bytes after the footer are not looked at.
    EXPECT_TRUE(ZqwlCanFrame::decode(cat({kFrame605, Bytes{9, 9}})));
}

TEST(ZqwlCodec, ConfigFramesEncodeAndDecode) {
    ZqwlConfigFrame cmd{true, 0x42, {}};
    cmd.data[2] = 0x22;
    auto bytes = cmd.encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{'I', ';', 0x42, 'W'}));
    // Data starts at offset 4, so data[2] lands in byte 6.
    EXPECT_EQ(bytes[6], 0x22);
    EXPECT_EQ(Bytes(bytes.end() - 2, bytes.end()), (Bytes{'E', '.'}));

    auto read = ZqwlConfigFrame::decode(config_bytes(0x40, 'R'));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->is_write);
    EXPECT_EQ(read->data[0], 7);
    auto odd = ZqwlConfigFrame::decode(config_bytes(0x41, 'x'));
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->is_write); // only 'W' is a write

    Bytes head = config_bytes(0x42);
    head[1] = 0;
    Bytes foot = config_bytes(0x42);
    foot[21] = 0;
    // Byte 1 is the broken one, but the error carries byte 0, the 'I' (0x49). The footer error
    // below likewise shows the 'E' (0x45), which is not a function code there.
    EXPECT_EQ(ZqwlConfigFrame::decode(head).error().display(), "Invalid frame header: 0x49");
    EXPECT_EQ(ZqwlConfigFrame::decode(foot).error().display(), "Invalid frame footer: 0x45");
    // The debug form prints the code in decimal (0x45 is 69), the display form in hex.
    EXPECT_EQ(ZqwlConfigFrame::decode(config_bytes(0x45)).error().debug(), "InvalidFuncCode(69)");
    EXPECT_EQ(ZqwlConfigFrame::decode(config_bytes(0x3F)).error().display(), "Invalid function code: 0x3F");
}

TEST(ZqwlCodec, ErrorsShowTheirDisplayAndDebugForms) {
    EXPECT_EQ(ZqwlError::io("port \"x\" is busy").debug(), "IoError(\"port \\\"x\\\" is busy\")");
    EXPECT_EQ(ZqwlError::io("gone").display(), "IO error: gone");
    EXPECT_EQ((ZqwlError{ZqwlError::Kind::Timeout, 0, {}}).display(), "Operation timeout");
    EXPECT_EQ((ZqwlError{ZqwlError::Kind::DeviceNotOpen, 0, {}}).display(), "Device not open");
    EXPECT_EQ((ZqwlError{ZqwlError::Kind::InvalidFrameHeader, 0x0A, {}}).display(), "Invalid frame header: 0x0A");
}

// The two tables differ: 2'000'000 is a data rate but no arbitration rate. Code 0 is a valid
// answer in both, so success must be read from the result and not from the value.
TEST(ZqwlCodec, RateCodesCoverTheAdapterTablesOnly) {
    EXPECT_EQ(*zqwl_arbitration_code(1'000'000), 0x00);
    EXPECT_EQ(*zqwl_arbitration_code(500'000), 0x20);
    EXPECT_EQ(*zqwl_arbitration_code(5'000), 0xE0);
    EXPECT_EQ(*zqwl_data_code(5'000'000), 0);
    EXPECT_EQ(*zqwl_data_code(2'000'000), 2);
    EXPECT_EQ(*zqwl_data_code(100'000), 10);
    EXPECT_EQ(zqwl_arbitration_code(123).error().display(), "IO error: Unsupported arbitration baudrate: 123");
    EXPECT_EQ(zqwl_data_code(50'000).error().display(), "IO error: Unsupported data baudrate: 50000");
    EXPECT_FALSE(zqwl_arbitration_code(2'000'000));
}

// What the parser makes of one chunk of bytes from the adapter.
struct ParseCase {
    // Also becomes the test's name through the lambda at the end of the suite, so it must be
    // unique and limited to letters, digits and underscores.
    std::string name;
    Bytes bytes;
    size_t frames;  // queued CAN frames
    size_t replies; // queued configuration replies
    size_t left;    // bytes left waiting
};

// GoogleTest finds this by argument type, so it has to stay in the same namespace as ParseCase.
// Without it a failure would print the raw parameter.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ZqwlParser : public ::testing::TestWithParam<ParseCase> {};

// Bytes that show up in none of the three counts were consumed or dropped, as a heartbeat is.
TEST_P(ZqwlParser, QueuesWhatIsWholeAndKeepsWhatIsNot) {
    const auto &c = GetParam();
    ZqwlRxState rx;
    rx.feed(c.bytes);
    EXPECT_EQ(rx.queued_frames(), c.frames);
    EXPECT_EQ(rx.config_replies(), c.replies);
    EXPECT_EQ(rx.buffered_bytes(), c.left);
}

// n must not exceed the size of b; nothing checks it.
Bytes first_bytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// The false header claims three data bytes, so its footer would be at offset 10. That is the
// frame's first data byte, 1, and not 0xA5. Only the 0x5A may be given up then: dropping all 11
// bytes would take the real frame's header at offset 3 with them.
Bytes false_header_then_frame() { return cat({Bytes{0x5A, 0x03, 0x00}, kFrame605}); }

// A length byte of 0x7F asks for 127 + 8 = 135 bytes. With a whole 16-byte frame behind it, the
// stray head is dropped and the frame queued; with only 15 of those bytes, all 17 stay, since
// either reading may still be completed.
INSTANTIATE_TEST_SUITE_P(
    Streams, ZqwlParser,
    ::testing::Values(ParseCase{"OneFrame", kFrame605, 1, 0, 0},
                      ParseCase{"GarbageThenHeartbeat", cat({Bytes{0x01, 0x02}, heartbeat(17, 0xFF)}), 0, 0, 0},
                      ParseCase{"QuadHeartbeatThenFrame", cat({heartbeat(32, 0xFE), kFrame605}), 1, 0, 0},
                      ParseCase{"HalfHeartbeatWaits", heartbeat(10, 0xFF), 0, 0, 10},
                      ParseCase{"NoHeaderIsCleared", Bytes(40, 0x11), 0, 0, 0},
                      ParseCase{"LoneHeaderWaits", Bytes{0x5A}, 0, 0, 1},
                      ParseCase{"PartialFrameWaits", first_bytes(kFrame605, 15), 0, 0, 15},
                      ParseCase{"FalseHeaderLosesOneByte", false_header_then_frame(), 1, 0, 0},
                      // A stray head that claims more bytes than follow it gives
                      // way to a whole message behind it, and only to a whole one.
                      ParseCase{"StrayHeaderGivesWayToTheFrameBehind", cat({Bytes{0x5A, 0x7F}, kFrame605}), 1, 0, 0},
                      ParseCase{"StrayHeaderGivesWayToAConfigReply", cat({Bytes{0x5A, 0x7F}, config_bytes(0x42)}), 0,
                                1, 0},
                      ParseCase{"StrayHeartbeatHeadGivesWay", cat({Bytes{0x5A, 0xFE}, kFrame605}), 1, 0, 0},
                      ParseCase{"StrayConfigHeadGivesWay", cat({Bytes{'I', ';'}, kFrame605}), 1, 0, 0},
                      ParseCase{"StrayHeaderBeforeAPartialFrameWaits",
                                cat({Bytes{0x5A, 0x7F}, first_bytes(kFrame605, 15)}), 0, 0, 17},
                      ParseCase{"ConfigReply", config_bytes(0x42), 0, 1, 0},
                      ParseCase{"PartialConfigWaits", first_bytes(config_bytes(0x42), 20), 0, 0, 20},
                      ParseCase{"FirstConfigByteWaits", Bytes{'I'}, 0, 0, 1},
                      ParseCase{"WrongFunctionIsDropped", config_bytes(0x45), 0, 0, 0},
                      ParseCase{"ConfigAndFramesMixed",
                                cat({heartbeat(17, 0xFF), kFrame605, config_bytes(0x44), Bytes{7, 7}, kFrame605}), 2, 1,
                                0}),
    [](const auto &info) { return info.param.name; });

TEST(ZqwlParserLog, SkippedAndClearedBytesAreShown) {
    LogCapture log;
    ZqwlRxState rx;
    rx.feed(cat({Bytes{0x01, 0x02}, heartbeat(17, 0xFF)}));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "Skipping 2 bytes before frame header: [01, 02]"));
    rx.feed(Bytes(40, 0x11));
    // The dump stops after 32 bytes, while the count in the same line gives all 40.
    std::string shown = "11";
    for (int i = 1; i < 32; ++i)
        shown += ", 11";
    EXPECT_TRUE(
        has_line(log, log::Level::Warn, "No frame header (0x5A) found in buffer, clearing 40 bytes: [" + shown + "]"));
    Bytes broken = kFrame605;
    broken.back() = 0x00;
    rx.feed(broken);
    // Seven bytes in front plus eight data bytes put the footer at position 15.
    EXPECT_TRUE(has_line(log, log::Level::Warn, "Invalid frame footer at position 15: 0x00, expected 0xA5"));
    rx.feed(config_bytes(0x45));
    EXPECT_TRUE(has_line(log, log::Level::Warn, "Failed to decode config frame: InvalidFuncCode(69)"));
}

TEST(ZqwlParserQueues, FramesComeOutByIdentifierOrInArrivalOrder) {
    ZqwlRxState rx;
    auto frame = [](uint32_t id, uint8_t tag) {
        Bytes f = kFrame605;
        f[5] = static_cast<uint8_t>(id >> 8);
        f[6] = static_cast<uint8_t>(id);
        f[7] = tag;
        return f;
    };
    rx.feed(cat({frame(0x700, 1), frame(0x100, 2), frame(0x700, 3)}));
    EXPECT_EQ(rx.pop_frame(0x700)->data[0], 1);
    EXPECT_EQ(rx.pop_any_frame()->data[0], 2); // the oldest, whatever its identifier
    // pop_any_frame has already taken this frame, so both ways of popping draw on the same stored
    // frames.
    EXPECT_FALSE(rx.pop_frame(0x100));
    EXPECT_EQ(rx.pop_any_frame()->data[0], 3);
    EXPECT_FALSE(rx.pop_any_frame());
}

TEST(ZqwlParserQueues, AFloodOfUnaskedFramesDropsTheOldest) {
    ZqwlRxState rx;
    // The surplus of 100 is the value expected in data[1] below; change the two together.
    const size_t flood = ZqwlRxState::kMaxQueuedFrames + 100;
    for (size_t i = 0; i < flood; ++i) {
        Bytes f = kFrame605;
        // Identifiers run from 0 to 299, so the limit must hold for all frames together and not
        // per identifier.
        f[5] = static_cast<uint8_t>(i % 300 >> 8); // many identifiers
        f[6] = static_cast<uint8_t>(i % 300);
        f[7] = static_cast<uint8_t>(i / 300);
        f[8] = static_cast<uint8_t>(i % 256);
        rx.feed(f);
    }
    EXPECT_EQ(rx.queued_frames(), ZqwlRxState::kMaxQueuedFrames);
    auto oldest = rx.pop_any_frame();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->data[1], 100); // frames 0-99 were dropped
    // Replies have a limit of their own. If kMaxConfigReplies is raised above 40, this loop must
    // grow with it or the check fails.
    for (int i = 0; i < 40; ++i)
        rx.feed(config_bytes(0x42));
    EXPECT_EQ(rx.config_replies(), ZqwlRxState::kMaxConfigReplies);
}
