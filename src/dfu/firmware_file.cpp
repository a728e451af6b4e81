/*
 * Opens and reads firmware images through POSIX descriptors. Both loaders start with open_image
 * and file_length; load_dfu_file then copies the whole file into memory and closes it, while
 * load_ota_file reads just the trailer and passes the descriptor on to an OtaImageFile, from which
 * read_ota_chunk reads later. The reads use pread with explicit offsets, so the file position that
 * file_length leaves at the end does not matter to them.
 */
#include "dfu/firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "dfu/dfu_frames.h"

namespace torva {
namespace {

constexpr auto T = kDfuTarget;
// At this minimum 493 bytes lie before the trailer, so subtracting the trailer size from an
// accepted length cannot wrap.
constexpr uint64_t kOtaMinFileSize = 513;
constexpr size_t kOtaTrailerSize = 20;

// An open descriptor closed on the way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Leaves -1 in the source, so the descriptor is closed by one owner only.
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&) = delete;
    int get() const { return fd_; }
    // Ends ownership without closing: the caller must close the descriptor or hand it on.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Result<Fd> open_image(std::string_view path) {
    // A string_view need not end in a NUL, which open requires.
    const std::string p(path);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer that may never come (for a regular file it changes nothing).
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Saved at once, before another call can overwrite errno.
    int err = fd < 0 ? errno : 0;
    // Owned before the checks below, so a refused directory or FIFO is closed on return.
    Fd file(fd);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
        // Linux opens a directory for reading; refuse it here, where other systems do.
        if (S_ISDIR(st.st_mode)) err = EISDIR;
        // A FIFO or socket cannot be positioned, so it holds no image file.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) err = ESPIPE;
    }
    if (err != 0) {
        TLOG_ERROR(T, "Error opening ota file: {}", errno_text(err));
        return fail(errno_text(err));
    }
    return Result<Fd>(std::in_place, file.release());
}

Result<uint64_t> file_length(const Fd &file) {
    off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) return fail(errno_text(errno));
    return static_cast<uint64_t>(end);
}

// Reads exactly buffer.size() bytes at `offset`; a short read is an error.
Result<void> read_exact_at(int fd, std::span<uint8_t> buffer, uint64_t offset) {
    size_t done = 0;
    while (done < buffer.size()) {
        // pread may give fewer bytes than asked for, so each turn continues at offset + done.
        ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // Interrupted by a signal before anything was read: the same range is tried again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Zero means end of file. If 20 bytes are asked for and 12 exist, the first turn reads 12
        // and the second ends here with "read 12 of 20 bytes".
        if (n == 0) return failf("failed to fill whole buffer: read {} of {} bytes", done, buffer.size());
        done += static_cast<size_t>(n);
    }
    return {};
}

// The casts come before the shifts because a byte is promoted to int, where 0x80 << 24 would not
// fit. Bytes 00 01 02 00 give 0x00010200, or 66048.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

} // namespace

Result<void> check_firmware_path(std::string_view path, std::string_view flow) {
    if (path.empty()) {
        if (!flow.empty()) TLOG_DEBUG(T, "{}, file path is empty", flow);
        return fail("file path is empty");
    }
    struct stat st {};
    // Any stat failure counts as not existing, including a dangling link or a parent directory
    // that may not be searched. Success shows presence, not that the file can be read; the loaders
    // report that themselves.
    if (::stat(std::string(path).c_str(), &st) != 0) {
        if (!flow.empty()) TLOG_DEBUG(T, "{}, file not exists: {}", flow, path);
        return fail("file not exists");
    }
    return {};
}

Result<std::vector<uint8_t>> load_dfu_file(std::string_view path) {
    auto file = open_image(path);
    if (!file) return std::unexpected(file.error());
    auto size = file_length(*file);
    if (!size) return std::unexpected(size.error());
    TLOG_INFO(T, "load_dfu_file, file_path: {}, file_size: {}", path, *size);
    if (*size < kDfuMinImageSize) {
        TLOG_ERROR(T, "Error reading ota file, file_size: {}", *size);
        return fail("File size is too small");
    }
    if (*size > UINT32_MAX) return fail("Firmware file is too large");
    // Tested before the allocation, so the size limit also bounds the buffer.
    if (*size > kDfuMaxImageSize) {
        TLOG_ERROR(T, "Firmware file of {} bytes is too large: DFU images must stay below 16 MiB", *size);
        return fail("Firmware file is too large");
    }
    std::vector<uint8_t> image;
    try {
        // One byte more than expected, so a file that grew is noticed.
        image.resize(static_cast<size_t>(*size) + 1);
    } catch (const std::bad_alloc &) {
        return fail("out of memory reading the firmware file");
    }
    size_t done = 0;
    for (;;) {
        ssize_t n = ::pread(file->get(), image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Stops at end of file or once the buffer is full, the extra byte included; `done` grows
        // only when n is not zero.
        if (n == 0 || (done += static_cast<size_t>(n)) == image.size()) break;
    }
    // For a size of 100 the buffer holds 101 bytes. An unchanged file gives 100; one grown to 105
    // fills all 101, and one cut to 80 gives 80, so both are refused.
    if (done != *size) return fail("Firmware file size changed while reading");
    // Drops the extra byte, so that the vector's size is the image size.
    image.resize(done);
    return image;
}

// The source keeps its numbers but holds -1, so its destructor closes nothing.
OtaImageFile::OtaImageFile(OtaImageFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), image_size_(other.image_size_), version_(other.version_),
      crc32_(other.crc32_) {}

OtaImageFile &OtaImageFile::operator=(OtaImageFile &&other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and then keep
    // the closed number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        image_size_ = other.image_size_;
        version_ = other.version_;
        crc32_ = other.crc32_;
    }
    return *this;
}

OtaImageFile::~OtaImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OtaImageFile> load_ota_file(std::string_view path) {
    auto file = open_image(path);
    if (!file) return std::unexpected(file.error());
    auto length = file_length(*file);
    if (!length) return std::unexpected(length.error());
    TLOG_DEBUG(T, "load_dfu_file, file_size: {}", *length);
    if (*length < kOtaMinFileSize) {
        TLOG_ERROR(T, "Error reading ota file, file_size: {}", *length);
        return fail("File size is too small");
    }
    uint8_t trailer[kOtaTrailerSize] = {};
    if (auto r = read_exact_at(file->get(), trailer, *length - kOtaTrailerSize); !r) return std::unexpected(r.error());
    // The image lies before the trailer: a size of 0 or one that reaches into
    // the trailer or past the file would send what is no image.
    const uint32_t image_size = be32(trailer);
    // For a file of 1000 bytes the trailer starts at 980, so sizes 1 to 980 pass and 981 is
    // refused.
    if (image_size == 0 || image_size > *length - kOtaTrailerSize) {
        TLOG_ERROR(T, "Error reading ota file, image_size: {}, file_size: {}", image_size, *length);
        return failf("OTA image size {} does not fit a file of {} bytes", image_size, *length);
    }
    // High byte first: 0x01 and 0x02 give 0x0102, or 258.
    const auto version = static_cast<uint16_t>(trailer[10] << 8 | trailer[11]);
    // release() moves the descriptor to the new object, which keeps it open after `file` is gone.
    // The CRC is carried along as read from the trailer.
    return OtaImageFile(file->release(), image_size, version, be32(trailer + 16));
}

Result<std::vector<uint8_t>> read_ota_chunk(const OtaImageFile &file, uint32_t image_size, uint32_t offset,
                                            uint64_t max_len) {
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length.
    // The limit is the image_size argument, not file.image_size().
    if (offset > image_size) return failf("OTA offset {} exceeds image size {}", offset, image_size);
    // With an image of 1000 bytes, offset 900 and max_len 256, the chunk is the last 100 bytes.
    const uint64_t length = std::min<uint64_t>(max_len, image_size - offset);
    // Reached at the end of the image or with a max_len of 0; the file is not touched.
    if (length == 0) return std::vector<uint8_t>{};
    std::vector<uint8_t> chunk(static_cast<size_t>(length), 0);
    // Takes its own offset, so chunks may be asked for in any order or repeated. A file cut short
    // since it was opened gives an error, not a partial chunk.
    if (auto r = read_exact_at(file.fd(), chunk, offset); !r) return std::unexpected(r.error());
    return chunk;
}

} // namespace torva
