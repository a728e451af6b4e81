/*
 * Feeds byte chunks to MsgParser and checks what its subscribers receive, what stays buffered and
 * what is logged. Frames come from an independent builder in the test helpers, so the parser is
 * not checked against its own encoder. A table of chunk sequences covers framing,
 * resynchronization and the buffer limit; separate tests cover labels, lag, stream shutdown, other
 * product kinds and threads. A stream gets only messages decoded after it was made, so each test
 * subscribes before pushing the frames it expects to see.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/crc.h"
#include "proto/msg_parser.h"
#include "proto/requests.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A motor board's voltage reply to the main board: the value tells frames apart.
Bytes volt_frame(float volt, uint8_t source = kModuleMtr, uint8_t destination = kModuleMcu) {
    // The payload is 7 bytes for a nonzero voltage: key, length 5, then a key and a 4-byte float.
    // With the 8-byte header that makes 15, padded to 16, and the CRC brings the frame to 20
    // bytes. Several cut positions and expected indexes below rely on this size.
    pb::UMtrToMain m;
    m.mutable_bat_volt_resp()->set_bat_volt(volt);
    return reference_frame(encode_payload(m), source, destination);
}

// A frame whose payload is `size` bytes of raw IMU samples.
Bytes big_frame(size_t size) {
    pb::UMtrToMain m;
    // Three nested length-delimited fields each add a 1-byte key and a 3-byte length, so 65000
    // samples give a payload of 65012 bytes and a frame of 65024.
    m.mutable_imu_data()->mutable_acc_data()->set_acc_raw(std::string(size, '\x5A'));
    return reference_frame(encode_payload(m), kModuleMtr, kModuleMcu);
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes slice(const Bytes &b, size_t from, size_t to = static_cast<size_t>(-1)) {
    // Clamping the end lets callers omit it or run past the data, as the last 4096-byte step of
    // the lag test does. The start is not clamped and must lie within the buffer.
    to = std::min(to, b.size());
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}
// Reads the last four bytes with the high byte first, the order in which reference_frame appends
// them. The frame must hold at least those four bytes.
uint32_t stored_crc(const Bytes &frame) {
    size_t at = frame.size() - 4;
    return uint32_t(frame[at]) << 24 | uint32_t(frame[at + 1]) << 16 | uint32_t(frame[at + 2]) << 8 | frame[at + 3];
}
Bytes with_flipped_bit(Bytes b, size_t at) {
    b[at] ^= 0x10;
    return b;
}

// "7.5" for a voltage reply, "<direction>:<encoded size>" for anything else.
std::string summary(const ParsedMessage &m) {
    const auto &msg = m.envelope.torva;
    if (const auto *r = msg.get_if<pb::UMtrToMain>(); r && r->has_bat_volt_resp())
        return fmt::format("{}", r->bat_volt_resp().bat_volt());
    return fmt::format("{}:{}", direction_name(msg.direction()), msg.message().ByteSizeLong());
}

// Everything a stream holds now: messages by summary, lag notices as "lag N".
std::vector<std::string> drain(MessageStream &stream) {
    std::vector<std::string> out;
    // Stops at the first empty result, so it never waits. Messages still to be pushed by another
    // thread would be missed, which is why the threaded tests use recv instead.
    for (auto got = stream.try_recv(); got; got = stream.try_recv()) {
        if (const auto *m = std::get_if<ParsedMessage>(&*got)) out.push_back(summary(*m));
        else out.push_back(fmt::format("lag {}", std::get<Lagged>(*got).missed));
    }
    return out;
}

// Whether `lines` appear among the parser's log lines, in this order.
testing::AssertionResult logged_in_order(const LogCapture &log, const std::vector<std::string> &lines) {
    std::vector<LogCapture::Record> records;
    for (auto &r : log.all())
        if (r.target == kMsgParserTarget || r.target == kEnumsTarget) records.push_back(r);
    // Looks for a subsequence: other records may stand between the wanted ones. The position moves
    // past each match, so a line listed twice must have been logged twice.
    size_t at = 0;
    for (const auto &want : lines) {
        while (at < records.size() && records[at].message != want) ++at;
        if (at == records.size()) {
            std::string all;
            for (const auto &r : records) all += "\n  " + r.message;
            return testing::AssertionFailure() << "missing \"" << want << "\" in:" << all;
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

// One row of the table: each chunk is one push, and the expectations are checked only after the
// last one. Empty lines means that the log is not checked.
struct ChunkCase {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<std::string> received; // by a subscriber made before the first chunk
    size_t left = 0;                   // bytes still held afterwards
    std::vector<std::string> lines = {};
};

// GoogleTest finds this by argument lookup and prints the name for a failing case, instead of
// dumping the raw bytes of the structure.
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

std::vector<Bytes> one_byte_chunks(const Bytes &b) {
    std::vector<Bytes> out;
    for (uint8_t x : b) out.push_back({x});
    return out;
}

std::vector<Bytes> then(std::vector<Bytes> first, const std::vector<Bytes> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Bytes 2 to 4 match the first three of the magic and the next one does not, so a search that
// accepts a partial match would stop at index 2 instead of 10.
const Bytes kGarbage10 = {0x00, 0xFF, 0x51, 0x78, 0x56, 0x12, 0x34, 0x46, 0x78, 0x9A}; // holds no whole magic
const Bytes kMagic = {'Q', 'x', 'V', 'F'};
const Bytes kEmptyFrame = reference_frame({}, kModuleMtr, kModuleMcu);

std::vector<ChunkCase> chunk_cases() {
    const Bytes f1 = volt_frame(1.5f), f2 = volt_frame(2.5f), f3 = volt_frame(3.5f);
    const Bytes big = big_frame(65000);
    // The hand's frame with its length high byte damaged: it claims about 32 KiB.
    Bytes long_claim = f1;
    // Byte 6 is the high length byte, so 7 becomes 0x8007, or 32775. Header and payload make
    // 32783, padded to 32784, and the CRC gives the 32788 seen in the log line below.
    long_claim[6] = 0x80;
    std::vector<ChunkCase> cases;
        // Up to 8 bytes only the buffer length is logged; from the ninth on, the expected length
        // is known as 8 + 0 + 4 = 12. In the header dump the destination (01) comes before the
        // source (02).
        cases.push_back(ChunkCase{"EmptyFrameByteByByte", one_byte_chunks(kEmptyFrame), {"Mtr2Mcu:0"}, 0,
         {"Buffer length: 1", "Buffer length: 8", "Expected length: 12, buffer length: 9",
          "Expected length: 12, buffer length: 11", "CRC verification passed, buffer: [51, 78, 56, 46, 01, 02, 00, 00, "
                                                    + fmt::format("{:02x}, {:02x}, {:02x}, {:02x}]", kEmptyFrame[8],
                                                                  kEmptyFrame[9], kEmptyFrame[10], kEmptyFrame[11]),
          "Source module: 2, Destination module: 1, payload: [], payload_len=0",
          R"(Decoded message: {"Torva":{"Mtr2Mcu":{}}})"}});
        cases.push_back(ChunkCase{"FrameByteByByte", one_byte_chunks(f1), {"1.5"}});
        cases.push_back(ChunkCase{"TwoFramesInOnePush", {f1 + f2}, {"1.5", "2.5"}, 0,
         {R"(Decoded message: {"Torva":{"Mtr2Mcu":{"batVoltResp":{"batVolt":1.5}}}})", "parsing next message",
          R"(Decoded message: {"Torva":{"Mtr2Mcu":{"batVoltResp":{"batVolt":2.5}}}})"}});
        // The frames start at 0, 20 and 40. The cut at 5 falls inside the first header, and the
        // cut at 23 leaves three of the second frame's four magic bytes behind a complete frame.
        cases.push_back(ChunkCase{"FramesCutAnywhere", {slice(f1 + f2 + f3, 0, 5), slice(f1 + f2 + f3, 5, 23), slice(f1 + f2 + f3, 23)},
         {"1.5", "2.5", "3.5"}});
        cases.push_back(ChunkCase{"GarbageThenAFrame", {kGarbage10 + f1}, {"1.5"}, 0,
         {"Found header at index: 10, unexpected_data: [0, 255, 81, 120, 86, 18, 52, 70, 120, 154]"}});
        // The three stray bytes are too few to judge, so they stay buffered and are skipped when
        // the second frame arrives behind them.
        cases.push_back(ChunkCase{"TrailingGarbageWaitsForTheNextPush", {f1 + Bytes{1, 2, 3}, f2}, {"1.5", "2.5"}, 0,
         {"Found header at index: 3, unexpected_data: [1, 2, 3]"}});
        // Eight bytes are still kept without looking for a magic; the next case, with 12, is long
        // enough to be searched and dropped.
        cases.push_back(ChunkCase{"ShortGarbageIsKept", {Bytes{9, 9, 9, 9, 9, 9, 9, 9}}, {}, 8, {"Buffer length: 8"}});
        cases.push_back(ChunkCase{"GarbageWithoutMagicIsDropped", {Bytes(12, 0x55)}, {}, 0,
         {"Proto header is mismatch, drop the message, buffer: [55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55]",
          "header_prefix: [81, 120, 86, 70]"}});
        // In these three cases the garbage is dropped but a tail that may begin a magic must
        // survive. Dropping the whole buffer would lose the frame, since the next chunk starts in
        // the middle of its magic.
        cases.push_back(ChunkCase{"MagicSplitAfterOneByte", {kGarbage10 + slice(f1, 0, 1), slice(f1, 1)}, {"1.5"}});
        cases.push_back(ChunkCase{"MagicSplitAfterTwoBytes", {kGarbage10 + slice(f1, 0, 2), slice(f1, 2)}, {"1.5"}});
        cases.push_back(ChunkCase{"MagicSplitAfterThreeBytes", {kGarbage10 + slice(f1, 0, 3), slice(f1, 3)}, {"1.5"}, 0,
         {"Proto header is mismatch, drop the message, buffer: [00, ff, 51, 78, 56, 12, 34, 46, 78, 9a, 51, 78, 56]"}});
        // Once the 10 garbage bytes are gone, the 6 left hold the magic but no length yet, so the
        // parser has to wait again.
        cases.push_back(ChunkCase{"GarbageAndAPartialHeader", {kGarbage10 + slice(f1, 0, 6), slice(f1, 6)}, {"1.5"}, 0,
         {"Found header at index: 10, unexpected_data: [0, 255, 81, 120, 86, 18, 52, 70, 120, 154]", "Buffer length: 6"}});
        // Byte 9 is the inner length of the voltage field, so the damage lies in the payload and
        // the header still gives the right frame length.
        cases.push_back(ChunkCase{"BadCrcThenAGoodFrame", {with_flipped_bit(f1, 9) + f2}, {"2.5"}, 0,
         {fmt::format("CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored_crc(f1),
                      reference_frame_crc(slice(with_flipped_bit(f1, 9), 0, f1.size() - 4))),
          "CRC verification failed", "parsing next message"}});
        // Byte 15 is the padding after the 7-byte payload. The damage is still caught because the
        // CRC covers the padding too.
        cases.push_back(ChunkCase{"BadCrcThenAGoodFrameInTheNextPush", {with_flipped_bit(f1, 15), f2}, {"2.5"}});
        // The flip spoils the outer magic, so the one in the payload is taken as a header. It
        // claims 12 bytes with length 0 and would use the magic of the good frame as its CRC.
        // After the mismatch the parser must not skip all 12 bytes, or the good frame would be
        // lost.
        cases.push_back(ChunkCase{"MagicInsideADamagedFrameIsAResyncPoint", {with_flipped_bit(kMagic + Bytes{2, 1, 0, 4} + kMagic + Bytes{0, 0, 0, 0}, 0) + f2},
         {"2.5"}});
        // The CRC is right here, so the frame is consumed and only its content is refused; parsing
        // goes on with the frame behind it.
        cases.push_back(ChunkCase{"UndecodablePair", {volt_frame(1.5f, kModuleApp, kModuleApp) + f2}, {"2.5"}, 0,
         {"Failed to parse message, error: InvalidModule(Torva, 3, 3)"}});
        cases.push_back(ChunkCase{"UndecodablePayload", {reference_frame({0x22, 0x05, 0x0D}, kModuleMtr, kModuleMcu) + f2}, {"2.5"}, 0,
         {"Decoding error for type qv_torva_sdk::generated::torva_proto::UMtrToMain: [34, 5, 13]",
          R"(Failed to parse message, error: DecodingError("UMtrToMain.bat_volt_resp: buffer underflow"))"}});
        // Waiting for the claimed 32788 bytes would hold up the good frames behind. A complete
        // frame found at index 20 proves the claim false, so the first frame is given up.
        cases.push_back(ChunkCase{"AFrameClaimingTooMuchGivesWayToTheFramesBehindIt", {long_claim + f2, f3}, {"2.5", "3.5"}, 0,
         {"Dropping incomplete frame (expected length: 32788, buffer length: 40): a complete frame starts at index: 20"}});
        // The false header claims 0xFFF0, or 65520, payload bytes. The real frame comes one byte
        // at a time, so it can only be recognized when its last byte arrives.
        cases.push_back(ChunkCase{"AFalseMagicInNoiseGivesWay", then({Bytes{0xEE} + kMagic + Bytes{2, 1, 0xFF, 0xF0}}, one_byte_chunks(f1)), {"1.5"}});
        // A 16-bit length allows at most 8 + 65535 bytes, padded to 65544, plus 4 for the CRC:
        // 65548, which is below the buffer limit.
        cases.push_back(ChunkCase{"TheLongestFrameFitsTheBuffer", {slice(big, 0, 100), slice(big, 100) + f2}, {"Mtr2Mcu:65012", "2.5"}});
        // The buffer limit: a push that would take it past 81920 bytes is
        // refused and empties it; exactly 81920 is accepted.
        cases.push_back(ChunkCase{"ExactlyTheBufferInOnePush", {Bytes(kParserBufferMax, 0x55), f1}, {"1.5"}});
        cases.push_back(ChunkCase{"OneByteMoreThanTheBufferInOnePush", {Bytes(kParserBufferMax + 1, 0x55), f1}, {"1.5"}, 0,
         {"Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 0, data len: 81921"}});
        // The frames take 65024 + 20 bytes, so 16876 zeros bring the total to 81920. Those zeros
        // follow the last decoded frame and stay buffered until another push, hence the count
        // left.
        cases.push_back(ChunkCase{"FillingTheBufferExactly", {slice(big, 0, 16), slice(big, 16) + f2 + Bytes(kParserBufferMax - big.size() - f2.size(), 0)},
         {"Mtr2Mcu:65012", "2.5"}, kParserBufferMax - big.size() - f2.size()});
        // One more zero makes 16 + 81905 = 81921. The limit is checked before parsing, so the two
        // complete frames in the refused push are lost along with the 16 bytes already held.
        cases.push_back(ChunkCase{"OverfillingTheBuffer", {slice(big, 0, 16), slice(big, 16) + f2 + Bytes(kParserBufferMax - big.size() - f2.size() + 1, 0), f3},
         {"3.5"}, 0, {"Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 16, data len: 81905"}});
    return cases;
}

class ChunkTable : public testing::TestWithParam<ChunkCase> {};

} // namespace

TEST_P(ChunkTable, DecodesWhatIsCompleteAndKeepsWhatMayBeginAFrame) {
    const auto &c = GetParam();
    // Declared before the parser so that it also records what the constructor logs and is still in
    // place when the parser is destroyed.
    LogCapture log;
    MsgParser parser("torva-device", ParserType::Torva);
    auto stream = parser.subscribe();
    for (const auto &chunk : c.chunks) parser.push_data("12", chunk);
    EXPECT_EQ(drain(stream), c.received);
    EXPECT_EQ(parser.buffered(), c.left);
    EXPECT_TRUE(logged_in_order(log, c.lines));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so every case name must keep to that.
INSTANTIATE_TEST_SUITE_P(MsgParser, ChunkTable, testing::ValuesIn(chunk_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(MsgParser, MessagesCarryTheLabelOfThePushThatCompletedThem) {
    LogCapture log(log::Level::Error);
    MsgParser parser("torva-device", ParserType::Torva);
    auto stream = parser.subscribe();
    const Bytes f = volt_frame(4.0f);
    // The cut after 5 bytes leaves the header incomplete, so nothing can be decoded under the
    // label 11.
    parser.push_data("11", slice(f, 0, 5));
    parser.push_data("12", slice(f, 5));
    parser.push_data("13", {}); // an empty push changes nothing, not even the name
    EXPECT_EQ(parser.name(), "12");
    auto got = stream.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<ParsedMessage>(*got).name, "12");
    EXPECT_TRUE(logged_in_order(log, {"Data should not be empty"}));
}

TEST(MsgParser, AMessageWithoutAJsonFormIsStillHandedOn) {
    // An OTA status the enumeration does not name: the update must still see it.
    pb::UMtrToApp reply;
    reply.mutable_ota_resp()->set_cmd_code(pb::OtaCmdEnum::OTACMD_SEND_FW_DATA);
    reply.mutable_ota_resp()->set_cmd_status(static_cast<pb::OtaStatusEnum::OtaStatus>(15));
    const Bytes f = reference_frame(encode_payload(reply), kModuleMtr, kModuleApp);
    // Runs at both levels because the JSON text is needed for the debug line; neither building it
    // nor failing to build it may affect delivery.
    for (auto level : {log::Level::Info, log::Level::Debug}) {
        LogCapture log(level);
        MsgParser parser("12", ParserType::Torva);
        auto stream = parser.subscribe();
        parser.push_data("12", f);
        auto got = stream.try_recv();
        ASSERT_TRUE(got);
        const auto *m = std::get<ParsedMessage>(*got).envelope.torva.get_if<pb::UMtrToApp>();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ota_resp().cmd_status(), 15);
        if (level == log::Level::Debug) {
            // Without JSON the log falls back to a debug rendering that shows the unnamed status
            // as the number 15 and gives the reason at the end.
            EXPECT_TRUE(logged_in_order(log, {"Decoded message: Torva(Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { "
                                              "cmd_code: OtacmdSendFwData, cmd_status: 15, cmd_extra_info: None }), "
                                              "sys_log: None, device_info_feedback: None, factory_resp: None, "
                                              "hand_info_resp: None })) (no JSON form: Invalid variant 15)"}));
        }
    }
}

TEST(MsgParser, ALateSubscriberSeesOnlyWhatIsDecodedAfterIt) {
    MsgParser parser("12", ParserType::Torva);
    auto early = parser.subscribe();
    parser.push_data("12", volt_frame(1.0f));
    auto late = parser.subscribe();
    parser.push_data("12", volt_frame(2.0f));
    EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"2"}));
}

TEST(MsgParser, ALaggingSubscriberIsToldHowManyItMissed) {
    MsgParser parser("12", ParserType::Torva);
    auto slow = parser.subscribe();
    auto keeping_up = parser.subscribe();
    // Three more than the channel holds, so the slow stream loses exactly messages 0, 1 and 2.
    const size_t total = kParserChannelCapacity + 3;
    Bytes all;
    for (size_t i = 0; i < total; ++i) {
        auto f = volt_frame(static_cast<float>(i));
        all.insert(all.end(), f.begin(), f.end());
    }
    std::vector<std::string> kept;
    // A chunk completes about 200 frames, and the second stream is drained after each push, so it
    // stays well behind the limit that the first one is meant to exceed.
    for (size_t at = 0; at < all.size(); at += 4096) {
        parser.push_data("12", slice(all, at, at + 4096));
        auto got = drain(keeping_up);
        kept.insert(kept.end(), got.begin(), got.end());
    }
    EXPECT_EQ(kept.size(), total);
    EXPECT_EQ(kept.back(), fmt::format("{}", total - 1));

    auto got = drain(slow);
    // The lag notice takes one entry, and the messages still held fill the rest.
    ASSERT_EQ(got.size(), kParserChannelCapacity + 1);
    EXPECT_EQ(got[0], "lag 3");
    EXPECT_EQ(got[1], "3"); // the oldest message still held
    EXPECT_EQ(got.back(), fmt::format("{}", total - 1));
}

TEST(MsgParser, StreamsEndOnceTheParserIsGoneAndTheyAreRead) {
    auto parser = std::make_unique<MsgParser>("12", ParserType::Torva);
    auto stream = parser->subscribe();
    parser->push_data("12", volt_frame(1.0f));
    // Destroying the parser closes the channel but does not discard the message already in it; the
    // stream must deliver that before it reports Closed.
    parser.reset();
    auto got = stream.recv(Clock::now() + 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(summary(std::get<ParsedMessage>(*got)), "1");
    auto end = stream.recv(Clock::now() + 5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvEnd::Closed);
}

TEST(MsgParser, AWaitEndsAtItsDeadlineOrOnAStopRequest) {
    MsgParser parser("12", ParserType::Torva);
    auto stream = parser.subscribe();
    auto timed = stream.recv(Clock::now() + 20ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), RecvEnd::TimedOut);

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    // With no usable deadline, only the stop request can end this wait. The request may come
    // before or during the call, and both must give Stopped.
    auto stopped = stream.recv(Clock::time_point::max(), stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), RecvEnd::Stopped);

    // The stream still works afterwards.
    parser.push_data("12", volt_frame(6.0f));
    auto got = stream.recv(Clock::now() + 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(summary(std::get<ParsedMessage>(*got)), "6");
}

TEST(MsgParser, OtherProductKindsCheckTheirFramesButDecodeNone) {
    LogCapture log;
    // Kind 1: "ZKTM" 0x01 0x01, 16-bit little-endian length, 8-byte header, CRC-16/MODBUS.
    MsgParser parser("other", ParserType::Kind1);
    auto stream = parser.subscribe();
    // The length bytes 03 00 stand for 3, so the frame is 8 + 3 + 2 = 13 bytes long. The CRC is
    // appended low byte first, unlike the frames above.
    Bytes frame = {'Z', 'K', 'T', 'M', 0x01, 0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    uint16_t crc = crc16_modbus(frame);
    Bytes good = frame + Bytes{uint8_t(crc), uint8_t(crc >> 8)};
    // Byte 9 is in the payload: 0xBB becomes 0xAB, as the logged buffer shows.
    Bytes bad = with_flipped_bit(good, 9);
    parser.push_data("other", bad + good);
    EXPECT_EQ(drain(stream), std::vector<std::string>{});
    EXPECT_EQ(parser.buffered(), 0u);
    EXPECT_TRUE(logged_in_order(
        log, {"ParserType: Kind1, Project ID: 0x1, Header version: 1, header_prefix: [5a, 4b, 54, 4d, 1, 1]",
              fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: 13, "
                          "buffer: [5a, 4b, 54, 4d, 01, 01, 03, 00, aa, ab, cc, {:02x}, {:02x}]",
                          crc, crc16_modbus(slice(bad, 0, 11)), uint8_t(crc), uint8_t(crc >> 8)),
              "CRC verification failed", "Failed to parse message, error: UnsupportedHeaderVersion(Kind1, 1)"}));
}

TEST(MsgParserThreads, PushersSubscribersAndReadersMayRunAtOnce) {
    // Two feeders push whole frames (one to three per push) at once; two
    // readers see every message, in the same order, each feeder's in its own
    // order; meanwhile subscribers come and go.
    constexpr int kPerFeeder = 1500;
    MsgParser parser("12", ParserType::Torva);
    auto reader = [&](MessageStream stream) {
        std::vector<std::string> got;
        while (got.size() < 2 * kPerFeeder) {
            auto item = stream.recv(Clock::now() + 10s);
            // Giving up after a failed wait makes a lost message show as a wrong count instead of
            // a hang.
            if (!item) break;
            got.push_back(summary(std::get<ParsedMessage>(*item)));
        }
        return got;
    };
    std::vector<std::string> first, second;
    // The capture is evaluated on this thread, before the feeders exist, so neither reader can
    // miss the first messages.
    std::jthread r1([&, s = parser.subscribe()]() mutable { first = reader(std::move(s)); });
    std::jthread r2([&, s = parser.subscribe()]() mutable { second = reader(std::move(s)); });
    std::atomic<bool> done{false};
    std::jthread churn([&] {
        while (!done) {
            auto s = parser.subscribe();
            (void)s.try_recv();
            (void)parser.name();
            (void)parser.buffered();
        }
    });
    auto feeder = [&](int base, unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kPerFeeder;) {
            Bytes chunk;
            // The inner loop advances i, so the outer one has no step of its own. Pushing whole
            // frames matters: a frame split over two pushes could be torn apart by the other
            // feeder.
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && i < kPerFeeder; --k, ++i)
                for (uint8_t b : volt_frame(static_cast<float>(base + i))) chunk.push_back(b);
            parser.push_data(std::to_string(base), chunk);
        }
    };
    {
        // Leaving this block joins both feeders, so everything has been pushed before the readers
        // are joined.
        std::jthread f1(feeder, 0, 1u), f2(feeder, 100000, 2u);
    }
    r1.join();
    r2.join();
    // Must come before the first ASSERT. A failed one returns at once, and the destructor of churn
    // would then wait forever for a loop that checks only this flag.
    done = true;
    ASSERT_EQ(first.size(), 2u * kPerFeeder);
    EXPECT_EQ(first, second);
    // Holds the next value due from each feeder. The bases are far enough apart that a value tells
    // its feeder, and all values are small enough for a float to hold exactly.
    int next[2] = {0, 100000};
    for (const auto &v : first) {
        int value = std::stoi(v);
        int &expected = next[value >= 100000 ? 1 : 0];
        ASSERT_EQ(value, expected);
        ++expected;
    }
}

// A stream may be dropped after its parser, on another thread: its last share
// of the channel goes only once the channel's lock is released.
TEST(MsgParserThreads, AStreamOutlivingItsParserIsDroppedSafely) {
    auto parser = std::make_unique<MsgParser>("12", ParserType::Torva);
    auto stream = parser->subscribe();
    parser->push_data("12", volt_frame(2.0f));
    parser.reset();
    // The stream moves into the thread's own callable, so it is destroyed there, after the parser
    // is already gone.
    std::jthread([s = std::move(stream)]() mutable {
        auto got = s.recv(Clock::now() + 5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(summary(std::get<ParsedMessage>(*got)), "2");
    }).join();
}
