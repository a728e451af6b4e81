// The image file loaders and the OTA chunk reader.
#include <gtest/gtest.h>

#include "dfu/firmware_file.h"
#include "dfu_fixture.h"

using namespace torva;
using namespace torva::dfu_test;

// Checks the loaders and the chunk reader against temporary files written with random or sparse
// content. A plain image must hold 61 to 2^24 - 1 bytes, while an OTA file ends in a 20-byte
// trailer whose claimed image size must fit the bytes before it. The loaded OTA object then serves
// chunks by offset, clipped to the image size the caller passes. Refusals are matched by exact
// message, so rewording one breaks these tests.
TEST(FirmwareFile, DfuImageBounds) {
    TempFile sixty(random_bytes(60), "sixty.bin");
    auto r = load_dfu_file(sixty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "File size is too small");

    const Bytes image = random_bytes(61);
    TempFile smallest(image, "smallest.bin");
    auto ok = load_dfu_file(smallest.path());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, image);

    // 2^32 bytes: refused after the lower bound, before any reading, without an Error line.
    LogCapture log;
    // Cut to 32 bits this size would be 0 and would fail as too small, so the message below also
    // shows that the size is compared at full width.
    auto huge = TempFile::sparse(uint64_t{1} << 32, "huge.bin");
    auto too_large = load_dfu_file(huge.path());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, "Firmware file is too large");
    EXPECT_TRUE(log.at(log::Level::Error).empty());
    // The largest image the 24-bit fields carry is accepted.
    auto largest = TempFile::sparse((uint64_t{1} << 24) - 1, "largest.bin");
    auto loaded = load_dfu_file(largest.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), (size_t{1} << 24) - 1);
}

TEST(FirmwareFile, PathChecks) {
    LogCapture log;
    EXPECT_EQ(check_firmware_path("").error().message, "file path is empty");
    EXPECT_EQ(check_firmware_path("/no/such/file").error().message, "file not exists");
    EXPECT_TRUE(check_firmware_path(::testing::TempDir())); // a directory passes
    EXPECT_TRUE(log.at(log::Level::Debug).empty()) << "only the Vorn2 flow logs its path checks";
}

TEST(FirmwareFile, OtaTrailerAndChunks) {
    TempFile small(ota_file(random_bytes(492), 492, 1, 2), "ota512.bin");
    auto refused = load_ota_file(small.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "File size is too small");

    const Bytes image = random_bytes(600);
    // The CRC is made up and the file still loads: the loader reports the trailer's value without
    // comparing it with the image.
    TempFile file(ota_file(image, 600, 0xBEEF, 0xDEADBEEF), "ota.bin");
    auto ota = load_ota_file(file.path());
    ASSERT_TRUE(ota) << ota.error().message;
    EXPECT_EQ(ota->image_size(), 600u);
    EXPECT_EQ(ota->version(), 0xBEEF);
    EXPECT_EQ(ota->crc32(), 0xDEADBEEFu);

    EXPECT_EQ(*read_ota_chunk(*ota, 600, 0, 500), Bytes(image.begin(), image.begin() + 500));
    // 500 bytes are asked for at offset 500, but only 600 - 500 = 100 remain.
    EXPECT_EQ(*read_ota_chunk(*ota, 600, 500, 500), Bytes(image.begin() + 500, image.end())); // the rest only
    EXPECT_EQ(*read_ota_chunk(*ota, 600, 100, 499), Bytes(image.begin() + 100, image.begin() + 599));
    // An offset equal to the size is the end of the image and yields an empty chunk; one byte
    // further is an error.
    EXPECT_TRUE(read_ota_chunk(*ota, 600, 600, 500)->empty());
    auto past = read_ota_chunk(*ota, 600, 601, 500);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "OTA offset 601 exceeds image size 600");
    // A trailer size beyond the file: reading past its end fails.
    EXPECT_FALSE(read_ota_chunk(*ota, 1000, 600, 500));
    EXPECT_TRUE(read_ota_chunk(*ota, 0, 0, 500)->empty());

}

// The trailer's image size must lie within the bytes before the trailer.
TEST(FirmwareFile, OtaImageSizeBounds) {
    struct Case {
        uint32_t size;
        bool accepted;
    };
    // A file of 513 bytes: 493 image bytes and the trailer.
    for (const Case c : {Case{1, true}, Case{493, true}, Case{0, false}, Case{494, false}, Case{513, false},
                         Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        // The file always holds 493 image bytes; only the size claimed in the trailer varies. A
        // claim of 494 would reach one byte into the trailer.
        TempFile file(ota_file(random_bytes(493), c.size, 0, 0), "ota513.bin");
        auto loaded = load_ota_file(file.path());
        // For 0xFFFFFFFF, adding the 20 trailer bytes in 32 bits would wrap to 19 and seem to fit,
        // so this case guards against such a sum.
        ASSERT_EQ(loaded.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(loaded->image_size(), c.size);
            continue;
        }
        EXPECT_EQ(loaded.error().message, fmt::format("OTA image size {} does not fit a file of 513 bytes", c.size));
        EXPECT_TRUE(contains(log.at(log::Level::Error),
                             fmt::format("Error reading ota file, image_size: {}, file_size: 513", c.size)));
    }
}
