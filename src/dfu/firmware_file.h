// Firmware image files.
//
// A DFU image file is the image and nothing else; the Vorn2 update reads it
// whole before it touches the device. An OTA image file (Vorn1 hands) is the
// image followed by a 20-byte trailer holding, big-endian, the image size
// (bytes 0-3), a version (bytes 10-11) and a CRC-32 (bytes 16-19); it stays
// open and is read a chunk at a time as the device asks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace torva {

inline constexpr std::string_view kDfuTarget = "qv_torva_sdk::torva::device_ota";

// The first checks of every start flow: "file path is empty", then "file not
// exists" when nothing at the path can be looked at (a directory passes).
// With a non-empty `flow` the failure is also logged at Debug as
// "{flow}, file path is empty" or "{flow}, file not exists: {path}".
Result<void> check_firmware_path(std::string_view path, std::string_view flow = {});

// Smallest DFU image accepted.
inline constexpr uint64_t kDfuMinImageSize = 61;

// The whole DFU image file. Refused: shorter than 61 bytes ("File size is too
// small"); 16 MiB or more, which the DFU command set cannot address ("Firmware
// file is too large"); a file that changes size while read ("Firmware file
// size changed while reading"); and whatever opening or reading reports.
Result<std::vector<uint8_t>> load_dfu_file(std::string_view path);

// An open OTA image file and its trailer.
class OtaImageFile {
  public:
    OtaImageFile(int fd, uint32_t image_size, uint16_t version, uint32_t crc32)
        : fd_(fd), image_size_(image_size), version_(version), crc32_(crc32) {}
    OtaImageFile(OtaImageFile &&other) noexcept;
    OtaImageFile &operator=(OtaImageFile &&other) noexcept;
    OtaImageFile(const OtaImageFile &) = delete;
    OtaImageFile &operator=(const OtaImageFile &) = delete;
    ~OtaImageFile();

    uint32_t image_size() const { return image_size_; }
    uint16_t version() const { return version_; }
    uint32_t crc32() const { return crc32_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint32_t image_size_ = 0;
    uint16_t version_ = 0;
    uint32_t crc32_ = 0;
};

// Opens an OTA image file of more than 512 bytes and reads its trailer. The
// trailer's image size must lie within the bytes before the trailer
// (0 < size <= length - 20).
Result<OtaImageFile> load_ota_file(std::string_view path);

// The image bytes from `offset`, at most `max_len` of them and never past
// `image_size`; empty at offset == image_size. An offset past the image is
// refused ("OTA offset {} exceeds image size {}").
Result<std::vector<uint8_t>> read_ota_chunk(const OtaImageFile &file, uint32_t image_size, uint32_t offset,
                                            uint64_t max_len);

} // namespace torva
