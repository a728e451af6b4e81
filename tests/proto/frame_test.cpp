/*
 * Checks how payloads are framed and how frames are found again in a stream of bytes. A frame is a
 * prefix, destination, source, two length bytes, the payload, padding to a multiple of four and a
 * CRC32. Builder tests compare pack_frame with a reference layout from the test helpers, and
 * unpacker tests feed frames from that same reference to unpack_protobuf_frame, so neither side is
 * tested against the other. The remaining tests cover module bytes, the construction log and
 * building frames during process exit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "proto/frame.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;

TEST(FrameBuilder, FramesMatchTheHandLayoutForEveryPaddingLength) {
    // Header and payload are padded to a multiple of four before the CRC. Lengths 4 to 7 need 0,
    // 3, 2 and 1 padding bytes: for 5, 8 + 5 = 13 grows to 16, and the CRC makes 20. 65535 is the
    // largest length that fits the field.
    for (size_t len : {0u, 1u, 4u, 5u, 6u, 7u, 300u, 65535u}) {
        Bytes payload(len);
        // Neighbouring bytes differ, so a shifted or swapped payload byte shows up in the
        // comparison.
        for (size_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 7 + 1);
        auto frame = msg_builder().pack_frame(payload, 3, 10);
        ASSERT_TRUE(frame) << len;
        EXPECT_EQ(*frame, reference_frame(payload, 3, 10)) << len;
        EXPECT_EQ(frame->size() % 4, 0u);
        EXPECT_EQ(frame->size(), frame_len(len));
    }
}

TEST(FrameBuilder, LengthIsBigEndianAndDestinationComesFirst) {
    // Payload length is big-endian; destination comes before source.
    auto frame = msg_builder().pack_frame(Bytes(300, 0xAA), 1, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[4], 2);
    EXPECT_EQ((*frame)[5], 1);
    EXPECT_EQ((*frame)[6], 0x01);
    EXPECT_EQ((*frame)[7], 0x2C);

    auto empty = msg_builder().pack_frame({}, 1, 2);
    ASSERT_TRUE(empty);
    const Bytes head = {'Q', 'x', 'V', 'F', 2, 1, 0, 0};
    // The CRC covers the whole header from the magic on and is stored high byte first, so an empty
    // payload gives a 12-byte frame.
    const uint32_t crc = reference_frame_crc(head);
    EXPECT_EQ(*empty, cat({head, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}}));
}

TEST(FrameBuilder, RefusesAPayloadTheLengthFieldCannotHold) {
    // 65536 is one more than 16 bits can hold; it must be refused, since a truncated length would
    // read as 0.
    auto frame = msg_builder().pack_frame(Bytes(65536), 1, 2);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "Payload too large for a frame: 65536 bytes (at most 65535)");
}

TEST(FrameBuilder, OtherProductKindsUseTheirOwnPrefixes) {
    struct Case {
        BuilderType kind;
        Bytes prefix;
        uint8_t version;
    };
    // In the ZKTM rows the byte after the magic equals the header version and the next one the
    // number of the kind. Kind7 has one more byte, so prefixes differ in length.
    for (const auto &c : std::vector<Case>{{BuilderType::Torva, bytes_of("QxVF"), 0},
                                           {BuilderType::Kind0, {'Z', 'K', 'T', 'M', 0, 0}, 0},
                                           {BuilderType::Kind3, {'Z', 'K', 'T', 'M', 1, 3}, 1},
                                           {BuilderType::Kind12, {'Z', 'K', 'T', 'M', 2, 12}, 2},
                                           {BuilderType::Kind7, {'Z', 'K', 'T', 'M', 2, 7, 1}, 2}}) {
        MsgBuilder builder(c.kind);
        auto prefix = builder.header_prefix();
        EXPECT_EQ(Bytes(prefix.begin(), prefix.end()), c.prefix) << int(c.kind);
        EXPECT_EQ(builder.header_version(), c.version) << int(c.kind);
    }
}

TEST(FrameBuilder, LogsItsConstructionAtDebug) {
    // The capture must exist before the builder, because the line is logged during construction. A
    // local builder is used since the shared one may have been built by an earlier test.
    LogCapture capture(log::Level::Debug);
    MsgBuilder builder(BuilderType::Torva);
    auto lines = capture.on(kMsgBuilderTarget);
    ASSERT_EQ(lines.size(), 1u);
    // The prefix is printed in hex without 0x: 51 78 56 46 is QxVF.
    EXPECT_EQ(lines[0].message, "BuilderType: Torva, Project ID: 0xa, Header version: 0, header_prefix: [51, 78, 56, 46]");
}

namespace {

// Source 2, destination 3.
Bytes valid_frame(const Bytes &payload) { return reference_frame(payload, 2, 3); }

// Works on a copy. The XOR changes exactly one bit, so the byte is sure to differ; index must lie
// inside b.
Bytes flipped(Bytes b, size_t index) {
    b[index] ^= 0x10;
    return b;
}

struct UnpackCase {
    const char *name;
    Bytes input;
    // Optional, because an empty payload is a valid result and must not be confused with an
    // expected error.
    std::optional<Bytes> payload; // expected payload, or
    const char *error;            // expected error
};

} // namespace

TEST(FrameUnpacker, FindsTheFirstValidFrameOrSaysWhyThereIsNone) {
    const Bytes p4 = {0x0A, 0x02, 0x08, 0x01};
    const Bytes p5 = {1, 2, 3, 4, 5};
    const Bytes other = {9, 9};
    const Bytes f4 = valid_frame(p4);
    // 20 bytes: header 0 to 7, payload 8 to 12, padding 13 to 15, CRC 16 to 19. The flipped rows
    // below hit one byte in each part.
    const Bytes f5 = valid_frame(p5);
    // After a bad candidate the search goes on, and if no frame is valid the first candidate's
    // error is returned. In the stray magic row the next frame's Q and x are read as length
    // 0x5178, or 20856, which looks incomplete, yet the real frame behind must still be found.
    const std::vector<UnpackCase> cases = {
        {"exact frame", f4, p4, nullptr},
        {"empty payload", valid_frame({}), Bytes{}, nullptr},
        {"garbage before", cat({{0xFF, 0x00, 0x51}, f4}), p4, nullptr},
        {"bytes after", cat({f5, {1, 2, 3}}), p5, nullptr},
        {"two frames", cat({f4, valid_frame(other)}), p4, nullptr},
        {"11 bytes", Bytes(11, 'Q'), std::nullopt, "Buffer too small: 11 bytes"},
        {"no magic", Bytes(20, 0x55), std::nullopt, "Protobuf header not found"},
        {"magic in last four bytes", cat({Bytes(8, 0), bytes_of("QxVF")}), std::nullopt, "Protobuf header not found"},
        {"short header", cat({Bytes(5, 0), bytes_of("QxVF"), {0, 0, 0}}), std::nullopt, "Buffer too small for header"},
        {"incomplete", Bytes(f4.begin(), f4.begin() + 14), std::nullopt, "Incomplete message: need 16 bytes, have 14"},
        {"module byte flipped", flipped(f5, 4), std::nullopt, "CRC32 validation failed"},
        {"payload flipped", flipped(f5, 9), std::nullopt, "CRC32 validation failed"},
        {"padding flipped", flipped(f5, 14), std::nullopt, "CRC32 validation failed"},
        {"crc flipped", flipped(f5, 19), std::nullopt, "CRC32 validation failed"},
        // A damaged or stray candidate does not hide a valid frame behind it.
        {"bad crc then valid", cat({flipped(f5, 9), f4}), p4, nullptr},
        {"stray magic then valid", cat({bytes_of("QxVF"), {0xFF, 0xFF}, f4}), p4, nullptr},
        {"first candidate's error", cat({flipped(f5, 9), Bytes(f4.begin(), f4.begin() + 14)}), std::nullopt,
         "CRC32 validation failed"},
    };
    for (const auto &c : cases) {
        auto got = unpack_protobuf_frame(c.input);
        if (c.payload) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(got->payload, *c.payload) << c.name;
            EXPECT_EQ(got->payload_len, c.payload->size()) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message, c.error) << c.name;
        }
    }
}

TEST(FrameUnpacker, ReturnsTheWholeFrameAndItsModuleBytes) {
    const Bytes payload = {1, 2, 3, 4, 5, 6};
    const Bytes frame = reference_frame(payload, 10, 3);
    // The surrounding bytes 7, 7 and 8 must not appear in the returned frame.
    auto got = unpack_protobuf_frame(cat({{7, 7}, frame, {8}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame, frame);
    EXPECT_EQ(got->destination, 3);
    EXPECT_EQ(got->source, 10);
}

TEST(FrameModules, ClassifiesEveryByte) {
    // b is an int because a uint8_t would wrap from 255 to 0 and never end the loop. 0, 4 to 9,
    // 254 and 255 are the invalid values.
    for (int b = 0; b < 256; ++b) {
        ModuleKind want = b == 1   ? ModuleKind::Mcu
                          : b == 2 ? ModuleKind::Mtr
                          : b == 3 ? ModuleKind::App
                          : (b >= 10 && b <= 253) ? ModuleKind::MtrBySlave
                                                  : ModuleKind::Invalid;
        EXPECT_EQ(classify_module(uint8_t(b)), want) << b;
    }
}

// A library thread may still be building a frame while the host's process
// exits (an update's transfer task just after stop_dfu, a collector on a
// protobuf hand): the process-wide builder outlives the exit's destructors,
// so that thread never reads freed memory (AddressSanitizer fails the exit
// otherwise).
TEST(MsgBuilderAtExit, AThreadBuildingFramesWhileTheProcessExitsReadsNothingFreed) {
    // The threadsafe style runs the test binary anew for the child process instead of only
    // forking, which matters when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> building{false};
            std::thread([] {
                const uint8_t payload[] = {0x0A, 0x02, 0x08, 0x01};
                // Runs without end and is detached, so frames are still being built while
                // std::exit runs the destructors.
                for (;;) {
                    (void)msg_builder().pack_frame(payload, 2, 3);
                    // Set after a complete frame, so the shared builder surely exists before the
                    // main thread calls std::exit.
                    building = true;
                }
            }).detach();
            while (!building.load()) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
