// The 80-byte bulk record of the USB-to-CAN FD adapter and the driver's error texts.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "can/quorvex_adapter.h"

using namespace torva;
using Bytes = std::vector<uint8_t>;

namespace {

// Lays out the expected record by hand, so the encoder is checked against fixed offsets rather
// than against itself: echo 0-3, identifier word 4-7, length code 8, channel 9, flags 10, data
// from 12, timestamp 76-79. Byte 11 and unused data bytes stay zero. Data must not exceed 64
// bytes, or the copy runs into the timestamp.
Bytes record(uint32_t echo, uint32_t word, uint8_t dlc, uint8_t channel, uint8_t flags, Bytes data, uint32_t ts) {
    Bytes r(80, 0);
    for (int i = 0; i < 4; ++i) {
        // Multiplication binds before the shift, so byte i takes bits 8*i and up, low byte first:
        // 0x807E010D is stored as 0D 01 7E 80.
        r[i] = static_cast<uint8_t>(echo >> 8 * i);
        r[4 + i] = static_cast<uint8_t>(word >> 8 * i);
        r[76 + i] = static_cast<uint8_t>(ts >> 8 * i);
    }
    r[8] = dlc;
    r[9] = channel;
    r[10] = flags;
    std::copy(data.begin(), data.end(), r.begin() + 12);
    return r;
}

// Counting values make a dropped, shifted or swapped byte show up in a comparison, which a
// constant fill would hide.
Bytes iota_bytes(size_t n, uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Cuts a copy, so the caller's record stays whole; an n above the size would pad with zeros
// instead.
Bytes head(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

} // namespace

TEST(QuorvexRecord, ClassicFrameFillsTheWholeRecord) {
    UsbCanFdFrame f;
    f.can_id = 0x356;
    f.channel = 1;
    f.data = iota_bytes(8);
    auto r = encode_usb_canfd_frame(f);
    ASSERT_TRUE(r);
    // Comparing all 80 bytes also checks that the echo, the timestamp and byte 11 are zero.
    EXPECT_EQ(Bytes(r->begin(), r->end()), record(0, 0x356, 8, 1, 0, iota_bytes(8), 0));
}

TEST(QuorvexRecord, ExtendedFdFrameCarriesFlagsAndTheNextLengthCode) {
    UsbCanFdFrame f;
    f.can_id = 0x7E010D;
    f.is_extended = true;
    f.flags = kUsbCanFdFlagsFd;
    f.data = iota_bytes(16);
    auto r = encode_usb_canfd_frame(f);
    ASSERT_TRUE(r);
    // Bit 31 marks the extended identifier: 0x7E010D becomes 0x807E010D. Sixteen data bytes give
    // length code 10.
    EXPECT_EQ(Bytes(r->begin(), r->end()), record(0, 0x807E010D, 10, 0, 0x06, iota_bytes(16), 0));

    // Data between two steps: the code of the next step, zeros after the data.
    const std::pair<size_t, uint8_t> codes[] = {{0, 0},   {8, 8},   {9, 9},   {12, 9},  {13, 10}, {20, 11},
                                                {21, 12}, {25, 13}, {32, 13}, {33, 14}, {49, 15}, {64, 15}};
    // The frame stays extended and FD; only its data changes. Codes 9 to 15 stand for 12, 16, 20,
    // 24, 32, 48 and 64 bytes, so 13 bytes round up to 16, code 10.
    for (auto [n, dlc] : codes) {
        f.data = Bytes(n, 0xAA);
        auto rec = encode_usb_canfd_frame(f);
        ASSERT_TRUE(rec) << n;
        EXPECT_EQ((*rec)[8], dlc) << n;
        // The count spans the whole data field: 9 bytes are announced as 12, yet only nine may
        // hold 0xAA.
        EXPECT_EQ(std::count(rec->begin() + 12, rec->begin() + 76, 0xAA), static_cast<long>(n)) << n;
    }
}

// 65 is the first length beyond the data field; it must give an error, not a truncated frame.
TEST(QuorvexRecord, MoreThan64DataBytesAreRefused) {
    UsbCanFdFrame f;
    f.data = Bytes(65, 1);
    auto r = encode_usb_canfd_frame(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid frame: Data length 65 exceeds 64 bytes");
}

TEST(QuorvexRecord, DecodesIdentifiersLengthsAndCutRecords) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t can_id;
        bool extended;
        size_t data_len;
        uint32_t timestamp;
    };
    // A standard identifier keeps the low 11 bits, so 0x1356 reads as 0x356. 0xE0000004 loses bits
    // 31 and 30 but still counts as extended. Length code 200 is treated as 15, hence 64 bytes. A
    // record cut to 40 bytes has 40 - 12 = 28 data bytes, and its timestamp reads 0 because bytes
    // 76-79 are gone.
    const Case cases[] = {
        {"standard", record(0xFFFFFFFF, 0x1356, 8, 0, 0, iota_bytes(8), 77), 0x356, false, 8, 77},
        {"extended", record(0xFFFFFFFF, 0x807E010C, 10, 0, 6, iota_bytes(16), 5), 0x7E010C, true, 16, 5},
        {"error frame", record(0xFFFFFFFF, 0x20000004, 8, 0, 0, {}, 0), 0x20000004, false, 8, 0},
        {"error frame keeps bit 29 only", record(0xFFFFFFFF, 0xE0000004, 8, 0, 0, {}, 0), 0x20000004, true, 8, 0},
        {"length code above 15", record(0xFFFFFFFF, 0x10, 200, 0, 0, {}, 0), 0x10, false, 64, 0},
        {"cut record", head(record(0xFFFFFFFF, 0x10, 15, 0, 0, iota_bytes(64), 9), 40), 0x10, false, 28, 0},
        {"header only", head(record(0xFFFFFFFF, 0x10, 8, 0, 0, {}, 0), 12), 0x10, false, 0, 0},
    };
    for (const Case &c : cases) {
        auto f = decode_usb_canfd_frame(c.bytes);
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->can_id, c.can_id) << c.name;
        EXPECT_EQ(f->is_extended, c.extended) << c.name;
        EXPECT_EQ(f->data.size(), c.data_len) << c.name;
        EXPECT_EQ(f->timestamp, c.timestamp) << c.name;
        EXPECT_EQ(f->echo_id, 0xFFFFFFFFu) << c.name;
    }
    // Index 5 is the "cut record" row, so a row inserted above it shifts this lookup.
    auto cut = decode_usb_canfd_frame(cases[5].bytes);
    EXPECT_EQ(cut->data, iota_bytes(28));

    // One byte less than the 12-byte header, which the "header only" row shows is enough.
    auto short_one = decode_usb_canfd_frame(Bytes(11, 0));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message(), "Invalid frame: Frame too short: 11 bytes");
}

TEST(QuorvexErrors, TextsOfTheDriverAndOfLibusbCodes) {
    using K = UsbCanFdError::Kind;
    // With empty text and code 0, the kind alone selects the message.
    EXPECT_EQ((UsbCanFdError{K::DeviceNotFound, {}, 0}).message(), "Quorvex USB2CANFD device not found");
    EXPECT_EQ((UsbCanFdError{K::DeviceNotOpen, {}, 0}).message(), "Device not open");
    EXPECT_EQ((UsbCanFdError{K::Timeout, {}, 0}).message(), "Operation timeout");
    EXPECT_EQ((UsbCanFdError{K::ChannelNotStarted, {}, 0}).message(), "Channel not started");
    EXPECT_EQ(UsbCanFdError::usb(std::string("No bulk endpoints found")).message(),
              "USB error: No bulk endpoints found");
    const std::pair<int, const char *> codes[] = {
        {-1, "Input/Output Error"},
        {-2, "Invalid parameter"},
        {-3, "Access denied (insufficient permissions)"},
        {-4, "No such device (it may have been disconnected)"},
        {-5, "Entity not found"},
        {-6, "Resource busy"},
        {-7, "Operation timed out"},
        {-8, "Overflow"},
        {-9, "Pipe error"},
        {-10, "System call interrupted (perhaps due to signal)"},
        {-11, "Insufficient memory"},
        {-12, "Operation not supported or unimplemented on this platform"},
        {-99, "Other error"},
    };
    for (auto [code, text] : codes) {
        EXPECT_EQ(UsbCanFdError::usb(code).message(), std::string("USB error: ") + text) << code;
        // The number must survive beside the text, including for -99, which lies outside the
        // consecutive codes.
        EXPECT_EQ(UsbCanFdError::usb(code).usb_code, code);
    }
}
