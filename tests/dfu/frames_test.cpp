// The bootloader command frames, the reply frame check and decoder, and the
// image CRC.
#include <gtest/gtest.h>

#include "dfu/dfu_frames.h"
#include "dfu_fixture.h"

using namespace torva;
using torva::dfu_test::Bytes;
using PT = torva::ProtocolType;

namespace {

// Compares built command frames and parsed replies with bytes worked out by hand. On Modbus a
// frame is 0xA5, the device id, a length, the data and a checksum, while the CAN links carry the
// data alone. Data starts with a command code, and multi-byte fields go high byte first. The reply
// tests go through the frame check, which finds one whole frame in a buffer, and through the
// decoder, which takes the data alone. This helper unwraps a build result; a failed build is
// recorded and gives empty bytes, so the test runs on.
Bytes ok(Result<Bytes> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Bytes{};
}

// Taken from the constant rather than written out, so the expected start frames follow a change of
// the guard value.
const uint8_t kGuardHi = static_cast<uint8_t>(kDfuGuard >> 8), kGuardLo = static_cast<uint8_t>(kDfuGuard & 0xFF);

} // namespace

TEST(DfuFrames, CommandsOnEachLink) {
    // The checksum is the low byte of the sum of all bytes before it: 0xA5 + 0x7F + 0x01 + 0xF0 =
    // 0x215, hence 0x15.
    EXPECT_EQ(ok(build_get_info_cmd(0x7F, PT::Modbus)), (Bytes{0xA5, 0x7F, 0x01, 0xF0, 0x15}));
    EXPECT_EQ(ok(build_get_info_cmd(0x7F, PT::Can)), (Bytes{0xF0}));
    EXPECT_EQ(ok(build_exit_upgrade_cmd(0x01, 4, PT::Modbus)), (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}));
    // 70,000 bytes = 0x011170; the guard bytes; the link's maximum data length.
    EXPECT_EQ(ok(build_start_upgrade_cmd(3, 70000, PT::CanFd)),
              (Bytes{0xF1, 0x01, 0x11, 0x70, kGuardHi, kGuardLo, 64}));
    EXPECT_EQ(ok(build_start_upgrade_cmd(3, 70000, PT::Can)), (Bytes{0xF1, 0x01, 0x11, 0x70, kGuardHi, kGuardLo, 8}));
    EXPECT_EQ(ok(build_transfer_done_cmd(3, 0xE1208697, PT::CanFd)), (Bytes{0xF3, 0xE1, 0x20, 0x86, 0x97}));

    const Bytes sixty(60, 0x11);
    Bytes frame = ok(build_transfer_data_cmd(0x7F, 0x0102, sixty, PT::Modbus));
    // The data is one code byte, a 3-byte offset and 60 image bytes, 64 or 0x40 in all; three
    // leading bytes and the checksum make 68.
    ASSERT_EQ(frame.size(), 68u);
    EXPECT_EQ(frame[2], 0x40);
    EXPECT_EQ((Bytes{frame[3], frame[4], frame[5], frame[6]}), (Bytes{0xF2, 0x00, 0x01, 0x02}));
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        sum = static_cast<uint8_t>(sum + frame[i]);
    EXPECT_EQ(frame.back(), sum);
    // Code and offset take 4 bytes, so 4 image bytes fill an 8-byte CAN frame exactly.
    EXPECT_EQ(ok(build_transfer_data_cmd(2, 8, Bytes{1, 2, 3, 4}, PT::Can)), (Bytes{0xF2, 0, 0, 8, 1, 2, 3, 4}));
}

TEST(DfuFrames, RefusesWhatTheLinkOrTheFieldsCannotCarry) {
    // 4 + 5 = 9 bytes, one over the CAN limit; the CAN FD case below is also one over, with 4 + 61
    // = 65.
    auto too_long = build_transfer_data_cmd(2, 0, Bytes(5, 0), PT::Can);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "DATA length exceeds 8 bytes");
    EXPECT_FALSE(build_transfer_data_cmd(2, 0, Bytes(61, 0), PT::CanFd));
    // 2^24 is the first value that needs a 25th bit. Sizes and offsets have 24, so it must be
    // refused rather than cut to 0.
    EXPECT_FALSE(build_start_upgrade_cmd(2, 1u << 24, PT::Modbus));
    EXPECT_FALSE(build_transfer_data_cmd(2, 1u << 24, Bytes(4, 0), PT::Modbus));
    EXPECT_TRUE(build_transfer_data_cmd(2, (1u << 24) - 1, Bytes(4, 0), PT::Modbus));
}

TEST(DfuFrames, FrameCheckFailures) {
    struct Case {
        Bytes bytes;
        bool not_enough;
        size_t expected;
        std::string message;
    };
    // Each row passes the checks before the one it names. A length byte of 4 calls for 3 + 4 + 1 =
    // 8 bytes in all. The two rows with length 0 show the order: the checksum is tested first
    // (0xA5 + 0x01 = 166), and only a matching one leads to the missing data.
    const Case cases[] = {
        {{0x00, 0x01, 0x02}, true, 4, "data too short: expected 4, got 3"},
        {{0x5A, 0x01, 0x02, 0x03}, false, 0, "Invalid response header: expected 0xA5, response: [90, 1, 2, 3]"},
        {{0xA5, 0x01, 0x04, 0xF2, 0x00}, true, 8, "data too short: expected 8, got 5"},
        {{0xA5, 0x01, 0x00, 0xA6}, false, 0, "No data in response"},
        {{0xA5, 0x01, 0x00, 0x00}, false, 0, "Invalid checksum: expected 166, got 0"},
        {{0xA5, 0x01, 0x01, 0x99, 0x40}, false, 0, "Unknown command type"},
        {{0xA5, 0x01, 0x01, 0xF2, 0x99}, false, 0, "Invalid transfer data response"},
    };
    for (const auto &c : cases) {
        auto r = parse_dfu_response_frame(c.bytes);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind == DfuFrameError::Kind::NotEnoughData, c.not_enough) << c.message;
        if (c.not_enough) {
            EXPECT_EQ(r.error().expected, c.expected);
            EXPECT_EQ(r.error().actual, c.bytes.size());
        }
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(DfuFrames, FrameCheckTakesOneFrameAndLeavesTheRest) {
    // Offset 0x00003C is 60; the bytes before the last sum to 0x256, which leaves 0x56.
    const Bytes reply{0xA5, 0x7F, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0x56};
    Bytes stream = reply;
    stream.insert(stream.end(), {0xA5, 0x7F, 0x02});
    auto r = parse_dfu_response_frame(stream);
    ASSERT_TRUE(r) << r.error().message;
    // The count covers the first frame only, so a caller can drop 8 bytes and keep the 3 that
    // begin the next one.
    EXPECT_EQ(r->second, 8u);
    auto *td = std::get_if<DfuTransferDataReply>(&r->first);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->next_offset, 60u);
    EXPECT_EQ(td->device_id, 0x7F);
}

TEST(DfuFrames, ReplyDecoding) {
    // The device id is the caller's argument, as the data has none. Each version part is one byte
    // printed in decimal, so 0x0A becomes 10.
    auto info = decode_dfu_response(9, Bytes{0xF0, 0x01, 0x02, 0x0A, 0x03, 0x00, 0x00});
    ASSERT_TRUE(info);
    auto &di = std::get<DfuDeviceInfo>(*info);
    EXPECT_EQ(di.firmware_version, "1.2.10");
    EXPECT_EQ(di.hardware_version, "3.0.0");
    EXPECT_EQ(di.device_id, 9);
    // Bytes beyond what a code needs are ignored.
    auto td = decode_dfu_response(9, Bytes{0xF2, 0x01, 0x00, 0x02, 0xFF, 0xFF});
    ASSERT_TRUE(td);
    EXPECT_EQ(std::get<DfuTransferDataReply>(*td).next_offset, 0x010002u);
    EXPECT_EQ(std::get<DfuStartUpgradeReply>(*decode_dfu_response(9, Bytes{0xF1, 1})).status, 1);
    EXPECT_EQ(std::get<DfuTransferDoneReply>(*decode_dfu_response(9, Bytes{0xF3, 5})).status, 5);
    EXPECT_EQ(std::get<DfuExitUpgradeReply>(*decode_dfu_response(9, Bytes{0xF4, 3})).reason, 3);

    // The rows with a known code are one byte short of what it needs. The 0xEF row has 7 bytes,
    // enough for any code, so only the code itself can be at fault.
    const std::pair<Bytes, std::string> bad[] = {
        {{}, "No data in response"},
        {{0xF0, 0x01, 0x02, 0x0A, 0x03, 0x00}, "Invalid device info response"},
        {{0xF1}, "Invalid start upgrade response"},
        {{0xF2, 0, 0}, "Invalid transfer data response"},
        {{0xF3}, "Invalid transfer done response"},
        {{0xF4}, "Invalid exit upgrade response"},
        {{0xEF, 0, 0, 0, 0, 0, 0}, "Unknown command type"},
    };
    for (const auto &[data, message] : bad) {
        auto r = decode_dfu_response(9, data);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
    }
}

TEST(DfuFrames, ExitReasonNames) {
    EXPECT_EQ(exit_upgrade_reason_name(1), "FirmwareVersionMismatch");
    EXPECT_EQ(exit_upgrade_reason_name(2), "HardwareVersionMismatch");
    EXPECT_EQ(exit_upgrade_reason_name(3), "FirmwareFileCorrupted");
    // 4 is a valid code that is named Unknown, unlike 0 and 5, which lie outside the range 1 to 4.
    EXPECT_EQ(exit_upgrade_reason_name(4), "Unknown");
    EXPECT_EQ(exit_upgrade_reason_name(0), "InvalidReason");
    EXPECT_EQ(exit_upgrade_reason_name(5), "InvalidReason");
}

TEST(DfuFrames, ImageCrc) {
    const std::string abc = "abc", abcd = "abcd";
    EXPECT_EQ(dfu_image_crc32({reinterpret_cast<const uint8_t *>(abc.data()), abc.size()}), 0xE1208697u);
    EXPECT_EQ(dfu_image_crc32({reinterpret_cast<const uint8_t *>(abcd.data()), abcd.size()}), 0xA62F1C36u);
    // Empty input gives the starting value unchanged; the common zlib CRC-32 would give 0 here, so
    // it can't stand in for this one.
    EXPECT_EQ(dfu_image_crc32({}), 0xFFFFFFFFu);
    // The simulated bootloader checks with a bitwise implementation of its own.
    for (size_t n : {61u, 62u, 63u, 64u, 1000u, 4097u}) {
        // 61 to 64 cover every remainder modulo 4, so an image that does not end on a 4-byte
        // boundary is compared too.
        auto image = dfu_test::random_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(dfu_image_crc32(image), sim::bootloader_image_crc(image)) << n;
    }
}
