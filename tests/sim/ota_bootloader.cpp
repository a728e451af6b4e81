/*
 * Plays a hand's firmware update over a pseudo-terminal. ProtoOtaHand's thread polls the line and
 * gives its bytes to the application until an enter-OTA request makes it reboot; the port then
 * vanishes, and a new one served by OtaBootloader appears behind the same link. The bootloader
 * takes the firmware info, then the data chunks in order, and judges the image's CRC after the
 * last byte. Tests set faults, holds and reboot times from their own threads, so each class guards
 * that state with a mutex, while ProtoOtaHand's line belongs to the serving thread once it runs.
 */
#include "sim/ota_bootloader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "proto/decoder.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "sim/dfu_bootloader.h"

namespace torva::sim {

namespace pb = proto::pb;

namespace {

constexpr uint16_t kEnterOtaRegister = 900;
// The force level the hand's application reports (full).
constexpr int kForceLevel = 3;
// A split answer's second half waits this long for the first to be read.
constexpr auto kSplitGap = std::chrono::milliseconds(5);

using Cmd = pb::OtaCmdEnum;
using Status = pb::OtaStatusEnum;

// Cuts the whole request frames out of `in` (noise and damaged frames are
// skipped byte by byte) and hands each to `take`.
template <typename Take> void cut_frames(std::vector<uint8_t> &in, Take &&take) {
    const auto &magic = proto::kFrameMagic;
    for (;;) {
        auto at = std::search(in.begin(), in.end(), magic.begin(), magic.end());
        // Keep the bytes that may begin a magic.
        if (at == in.end()) {
            in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(std::min(in.size(), magic.size() - 1)));
            return;
        }
        in.erase(in.begin(), at);
        // Too few bytes for a header, or below for the whole frame: they stay in `in`, starting at
        // the magic, until a later call brings the rest.
        if (in.size() < proto::kFrameHeaderLen) return;
        // Bytes 6 and 7 hold the payload length, high byte first: 0x01 0x2C is 300.
        const size_t total = proto::frame_len(static_cast<size_t>(in[6] << 8 | in[7]));
        if (in.size() < total) return;
        auto frame = proto::unpack_protobuf_frame(std::span(in).first(total));
        if (!frame) {
            // Only one byte is dropped, not the claimed length, so an intact frame that begins
            // inside a damaged one is still found.
            in.erase(in.begin());
            continue;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
        take(*frame);
    }
}

// Writes everything unless the line stays full for a second or fails; the rest is then dropped
// silently, so a client that stops reading cannot block the hand forever.
void put(PtyLine &line, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(line.master_fd(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd fd{line.master_fd(), POLLOUT, 0};
        if (poll(&fd, 1, 1000) <= 0) return;
    }
}

// A message that cannot be packed gives an empty vector, which the callers write as nothing.
std::vector<uint8_t> frame_of(const pb::UMtrToApp &message, uint8_t source, uint8_t destination) {
    auto frame = proto::msg_builder().pack_frame(proto::encode_payload(message), source, destination);
    return frame ? std::move(*frame) : std::vector<uint8_t>{};
}

pb::UMtrToApp ota_answer(int cmd, int status, std::optional<uint32_t> offset) {
    pb::UMtrToApp out;
    auto *resp = out.mutable_ota_resp();
    resp->set_cmd_code(static_cast<pb::OtaCmdEnum_OtaCmd>(cmd));
    resp->set_cmd_status(static_cast<pb::OtaStatusEnum_OtaStatus>(status));
    // Without an offset the field stays unset, which differs from an offset of 0: the answer to
    // the firmware info carries 0, the closing result carries none.
    if (offset) resp->mutable_cmd_extra_info()->set_next_offset_expected(*offset);
    return out;
}

} // namespace

// ---- OtaBootloader ---------------------------------------------------------

OtaBootloader::OtaBootloader(HandModel &model, uint8_t slave) : model_(model), slave_(slave) {}

void OtaBootloader::set_faults(OtaFaults faults, int times, std::optional<OtaKind> on) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    // A positive count runs down in take_faults, a negative one lasts until replaced, and 0 turns
    // the faults off.
    fault_uses_ = times;
    fault_kind_ = on;
}

// A set status is reported after the last chunk whatever the image's CRC; nullopt returns to the
// CRC's verdict.
void OtaBootloader::set_done_status(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    done_status_ = status;
}

// Holds the answer to the nth request of `kind` counted from this call. The count is 1 at the
// first such request, so n = 0 holds nothing.
void OtaBootloader::hold_answer(OtaKind kind, size_t n) {
    std::lock_guard lock(mutex_);
    hold_kind_ = kind;
    hold_at_ = n;
    hold_seen_ = 0;
}

bool OtaBootloader::release() {
    std::vector<Answer> held;
    {
        std::lock_guard lock(mutex_);
        // The answers are moved out under the lock and written after it, since write locks mutex_
        // itself. Clearing hold_at_ also disarms a hold that has not been reached yet.
        held = std::exchange(held_, {});
        hold_at_ = 0;
    }
    for (const auto &a : held)
        write(a);
    return !held.empty();
}

bool OtaBootloader::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::vector<uint8_t> OtaBootloader::image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

size_t OtaBootloader::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::vector<OtaRequest> OtaBootloader::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// `pred` runs with mutex_ held, so it must look only at the log it is given and not call this
// object's methods. After the timeout the result is what `pred` says then.
bool OtaBootloader::wait_for(const std::function<bool(const std::vector<OtaRequest> &)> &pred,
                             Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(log_); });
}

std::vector<uint8_t> OtaBootloader::answer_frame(int cmd, int status, std::optional<uint32_t> offset) {
    return frame_of(ota_answer(cmd, status, offset), proto::kModuleMtr, proto::kModuleApp);
}

// Bypasses the log, the faults and the holds; with no line known yet, the answer is dropped.
void OtaBootloader::send_unasked(int cmd, int status, std::optional<uint32_t> offset) {
    write(Answer{answer_frame(cmd, status, offset)});
}

void OtaBootloader::observe(const LoggedRequest &request) {
    // The write must start at register 900 with the value 1; a block write from 899 that runs over
    // 900 does not count.
    const bool enter_write = (request.function == 6 || request.function == 16) && request.slave == slave_ &&
                             request.address == kEnterOtaRegister && !request.values.empty() && request.values[0] == 1;
    if (!enter_write) return;
    std::lock_guard lock(mutex_);
    active_ = true;
    changed_.notify_all();
}

bool OtaBootloader::serial_active() const { return active(); }

void OtaBootloader::enter(PtyLine &line) {
    std::lock_guard lock(mutex_);
    active_ = true;
    line_ = &line;
    // Bytes left from an earlier port must not be joined to the first ones of this port.
    in_.clear();
    changed_.notify_all();
}

void OtaBootloader::log_application_request(OtaRequest request) {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    changed_.notify_all();
}

void OtaBootloader::serial_input(std::span<const uint8_t> bytes, PtyLine &line, uint32_t rate) {
    {
        std::lock_guard lock(mutex_);
        // Later answers, released and unasked ones included, go to the line that last brought
        // input.
        line_ = &line;
    }
    // Parsing runs without mutex_, because handle and write lock it themselves.
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    cut_frames(in_, [&](const proto::UnpackedFrame &f) { handle(f.source, f.destination, f.payload, rate); });
}

// Call with mutex_ held. A request of another kind than fault_kind_ leaves the count alone, so a
// fault set for 2 data chunks survives the requests in between.
OtaFaults OtaBootloader::take_faults(OtaKind kind) {
    if (fault_uses_ == 0 || (fault_kind_ && *fault_kind_ != kind)) return {};
    OtaFaults now = faults_;
    // The copy was taken first, so the last counted use still gets its faults.
    if (fault_uses_ > 0 && --fault_uses_ == 0) faults_ = {};
    return now;
}

void OtaBootloader::handle(uint8_t source, uint8_t destination, std::span<const uint8_t> payload, uint32_t rate) {
    // Frames from other sources, and payloads that carry no OTA request, are dropped without a log
    // entry.
    if (source != proto::kModuleApp) return;
    auto in = proto::decode_as<pb::UAppToMtr>(payload);
    if (!in || !in->has_ota_operation_request()) return;
    const auto &op = in->ota_operation_request();
    // `true` marks a request taken by the bootloader; the application logs its own with false.
    OtaRequest rec{OtaKind::Other, true, source, destination, rate};
    switch (op.cmd_code()) {
    case Cmd::OTACMD_ENTER_OTA: rec.kind = OtaKind::EnterOta; break;
    case Cmd::OTACMD_SEND_FW_INFO:
        rec.kind = OtaKind::FirmwareInfo;
        rec.version = op.firmware_info().ota_version();
        rec.size = op.firmware_info().image_size();
        rec.crc32 = op.firmware_info().crc32();
        break;
    case Cmd::OTACMD_SEND_FW_DATA:
        rec.kind = OtaKind::FirmwareData;
        rec.offset = op.firmware_data().offset();
        rec.length = op.firmware_data().data().size();
        break;
    // Other commands are logged as Other and get no answer.
    default: break;
    }

    std::vector<pb::UMtrToApp> answers;
    Answer answer;
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(rec);
        // The short circuit makes hold_seen_ count only requests of the held kind.
        hold = rec.kind == hold_kind_ && ++hold_seen_ == hold_at_;
        const OtaFaults f = take_faults(rec.kind);
        switch (rec.kind) {
        case OtaKind::EnterOta: answers.push_back(ota_answer(Cmd::OTACMD_ENTER_OTA, Status::OK_ENTER_OTA_PREP, {})); break;
        case OtaKind::FirmwareInfo:
            // Firmware info always starts over: sent again in mid-transfer, it discards the chunks
            // received so far and expects offset 0.
            upgrading_ = true;
            size_ = rec.size;
            crc_ = rec.crc32;
            expected_ = 0;
            image_.assign(size_, 0);
            answers.push_back(ota_answer(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0u));
            break;
        case OtaKind::FirmwareData: {
            const auto &data = op.firmware_data().data();
            // A repeat fault refuses the chunk: the bootloader asks for it again.
            const bool in_order =
                !f.repeat && upgrading_ && rec.offset == expected_ && rec.offset + data.size() <= size_;
            if (in_order) {
                // The copy stays inside image_, which has size_ bytes, because in_order required
                // offset plus length to be at most size_.
                std::copy(data.begin(), data.end(), image_.begin() + rec.offset);
                expected_ += static_cast<uint32_t>(data.size());
            }
            const int status = in_order ? Status::OK_FW_DATA_ACCEPTED : Status::ERR_FW_DATA_OFFSET;
            // Accepted or refused, the answer names the offset wanted next. After 256 bytes at
            // offset 0 it is 256; a chunk sent at 512 is then refused, again with 256, so the
            // sender knows where to resume.
            answers.push_back(ota_answer(Cmd::OTACMD_SEND_FW_DATA, status, expected_));
            if (in_order && expected_ == size_) {
                // The last chunk gets two answers, its acceptance and then the result. Further
                // data is refused until new firmware info arrives.
                upgrading_ = false;
                const bool ok = bootloader_image_crc(image_) == crc_;
                const int done = done_status_.value_or(ok ? Status::OK_FW_UPDATED : Status::ERR_FW_CRC_CHECK);
                // Counted by the status reported, so a forced OK_FW_UPDATED counts even when the
                // CRC differs.
                if (done == Status::OK_FW_UPDATED) ++finished_;
                answers.push_back(ota_answer(Cmd::OTACMD_SEND_FW_DATA, done, {}));
            }
            break;
        }
        default: break;
        }
        // The state has already moved on: a chunk answered with silence is still stored, and
        // sending it again gets ERR_FW_DATA_OFFSET with the next offset.
        if (f.silent) answers.clear();
        if (!answers.empty()) {
            // These overrides change only the first answer; the result after the last chunk
            // follows done_status_.
            auto *first = answers.front().mutable_ota_resp();
            if (f.status) first->set_cmd_status(static_cast<pb::OtaStatusEnum_OtaStatus>(*f.status));
            if (f.offset) first->mutable_cmd_extra_info()->set_next_offset_expected(*f.offset);
        }
        // Garbage goes ahead of the frames, in the same write, and is sent only if there is an
        // answer.
        answer.bytes = f.garbage;
        for (const auto &a : answers) {
            auto frame = frame_of(a, destination, source);
            answer.bytes.insert(answer.bytes.end(), frame.begin(), frame.end());
        }
        answer.split = f.split;
        // Waiters wake before the answer is written, so a test may see a request in the log before
        // its answer is on the line.
        changed_.notify_all();
        // A silenced request has no answer to hold, so nothing is stored for it, though it used up
        // the hold's count.
        if (hold && !answers.empty()) {
            held_.push_back(std::move(answer));
            return;
        }
    }
    if (!answers.empty()) write(answer);
}

void OtaBootloader::write(const Answer &answer) {
    PtyLine *line = nullptr;
    {
        std::lock_guard lock(mutex_);
        line = line_;
    }
    if (line == nullptr || answer.bytes.empty()) return;
    // Keeps an answer released or sent by a test's thread from mixing with one the serving thread
    // is writing. mutex_ is free by now, so a slow line does not block the getters.
    std::lock_guard lock(write_mutex_);
    if (!answer.split) {
        put(*line, answer.bytes);
        return;
    }
    // Half of all the bytes, garbage included: 15 bytes go out as 7 and then 8.
    const size_t half = answer.bytes.size() / 2;
    put(*line, std::span(answer.bytes).first(half));
    std::this_thread::sleep_for(kSplitGap);
    put(*line, std::span(answer.bytes).subspan(half));
}

// ---- ProtoOtaHand ------------------------------------------------------------

ProtoOtaHand::ProtoOtaHand(HandModel &model, uint8_t slave) : model_(model), slave_(slave), boot_(model, slave) {
    char dir[] = "/tmp/torva_ota_XXXXXX";
    if (!mkdtemp(dir)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = dir;
    link_ = dir_ + "/ttyVORN";
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    watch_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    line_ = std::make_unique<PtyLine>();
    line_->serve_on_library_clock();
    {
        std::lock_guard lock(mutex_);
        // The watch is in place before the link exists, so the first open through the link is
        // counted.
        if (!watch_locked(*line_)) throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
    }
    if (symlink(line_->path().c_str(), link_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "symlink");
    present_ = true;
    // Started last, because run uses the line and the descriptors set up above.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ProtoOtaHand::~ProtoOtaHand() {
    // The stop request comes before the wake-up, since run may sit in poll without a timeout. The
    // descriptors are closed only after the join, as the thread polls them until then.
    thread_.request_stop();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    // Held answers are written while line_ still exists.
    boot_.release();
    ::unlink(link_.c_str());
    ::rmdir(dir_.c_str());
    ::close(wake_fd_);
    ::close(watch_fd_);
}

// Call with mutex_ held. The new entry is added even if the watch fails, so uses_.back() is always
// the newest port.
bool ProtoOtaHand::watch_locked(const PtyLine &line) {
    watch_ = inotify_add_watch(watch_fd_, line.path().c_str(), IN_OPEN | IN_CLOSE);
    uses_.push_back(PortUse{line.path()});
    return watch_ >= 0;
}

// Call with mutex_ held. The descriptor is non-blocking, so the loop ends when no event is queued.
void ProtoOtaHand::take_port_events_locked() const {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(watch_fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events vary in size: `len` bytes of name may follow the fixed part.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->wd != watch_ || uses_.empty()) continue; // a watch the hand has dropped
            if (e->mask & IN_OPEN) ++uses_.back().opens;
            if (e->mask & IN_CLOSE) ++uses_.back().closes;
        }
    }
}

std::vector<ProtoOtaHand::PortUse> ProtoOtaHand::port_uses() const {
    std::lock_guard lock(mutex_);
    // Nothing reads the watch as events happen, so the counts are brought up to date here.
    take_port_events_locked();
    return uses_;
}

void ProtoOtaHand::set_reboot_time(std::optional<std::chrono::milliseconds> gap) {
    std::lock_guard lock(mutex_);
    // Read when a reboot begins, so a change during a reboot applies to the next one. With nullopt
    // the port does not come back.
    reboot_time_ = gap;
}

void ProtoOtaHand::set_boot_noise(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    boot_noise_ = std::move(bytes);
}

void ProtoOtaHand::hold_link() {
    std::lock_guard lock(mutex_);
    hold_link_ = true;
}

bool ProtoOtaHand::release_link() {
    std::lock_guard lock(mutex_);
    // Also ends the hold when no port is waiting yet, in which case the next port is linked as
    // soon as it is ready.
    hold_link_ = false;
    if (!unlinked_) return false;
    (void)!symlink(unlinked_->c_str(), link_.c_str());
    unlinked_.reset();
    present_ = true;
    return true;
}

std::optional<std::string> ProtoOtaHand::unlinked_node() const {
    std::lock_guard lock(mutex_);
    return unlinked_;
}

bool ProtoOtaHand::port_present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

size_t ProtoOtaHand::reboots() const {
    std::lock_guard lock(mutex_);
    return reboots_;
}

void ProtoOtaHand::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!line_ && Clock::now() >= back_at_) come_back();
        // Waits without limit while a line is served, or when the port is not to come back.
        int timeout = -1;
        if (!line_ && back_at_ != Clock::time_point::max()) {
            // Rounded up, so that with 2.3 ms left poll waits 3 ms instead of waking early and
            // spinning until the time is reached.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(back_at_ - Clock::now()).count();
            timeout = static_cast<int>(std::max<int64_t>(left, 0));
        }
        // poll ignores an entry with descriptor -1, so between two ports only the wake-up counts.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {line_ ? line_->master_fd() : -1, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!line_ || !(fds[1].revents & POLLIN)) continue;
        {
            // Until the answers to what is read here are on the line (or the
            // port is gone for a reboot), they are owed.
            PtyLine::Serving serving(*line_);
            std::vector<uint8_t> bytes;
            line_->read_into(bytes);
            if (bytes.empty()) continue;
            if (in_bootloader_)
                boot_.serial_input(bytes, *line_, line_->line_rate());
            else
                application_input(bytes);
        }
        // The Serving above was built on the line that reboot moves here, so the line may go only
        // after that block has ended.
        retired_.reset();
    }
}

void ProtoOtaHand::application_input(std::span<const uint8_t> bytes) {
    app_in_.insert(app_in_.end(), bytes.begin(), bytes.end());
    bool rebooting = false;
    cut_frames(app_in_, [&](const proto::UnpackedFrame &f) {
        // Once the hand is going down, further frames from the same read are ignored.
        if (rebooting || f.source != proto::kModuleApp) return;
        // The motor module's id reaches every hand, a slave id only from 10 up: slave 12 also
        // hears destination 12, slave 1 does not hear 1.
        const bool for_us = f.destination == proto::kModuleMtr || (f.destination >= 10 && f.destination == slave_);
        auto in = proto::decode_as<pb::UAppToMtr>(f.payload);
        if (!for_us || !in) return;
        OtaRequest rec{OtaKind::Other, false, f.source, f.destination, line_->line_rate()};
        if (in->has_hand_info_req()) {
            rec.kind = OtaKind::HandInfo;
            boot_.log_application_request(rec);
            const auto identity = model_.identity(slave_);
            pb::UMtrToApp out;
            out.mutable_hand_info_resp()->set_board_sn(identity.serial_number);
            out.mutable_hand_info_resp()->set_fw_version(identity.firmware);
            out.mutable_hand_info_resp()->mutable_force_control_paras()->set_force_level(
                static_cast<pb::ForceControlLevelEnum_ForceControlLevel>(kForceLevel));
            put(*line_, frame_of(out, f.destination, f.source));
            return;
        }
        if (in->ota_operation_request().cmd_code() == Cmd::OTACMD_ENTER_OTA) {
            rec.kind = OtaKind::EnterOta;
            // The application logs this request and goes down without answering it.
            boot_.log_application_request(rec);
            rebooting = true;
        }
    });
    // Done after cut_frames returns, because reboot clears the buffer that cut_frames is still
    // working on.
    if (rebooting) reboot();
}

void ProtoOtaHand::reboot() {
    // The port goes away at once: whoever opens it next finds nothing there.
    ::unlink(link_.c_str());
    retired_ = std::move(line_); // closed once this turn's Serving is over
    app_in_.clear();
    std::lock_guard lock(mutex_);
    // Pending events must be counted before the watch goes: afterwards their descriptor no longer
    // matches watch_ and they would be skipped.
    take_port_events_locked();
    inotify_rm_watch(watch_fd_, watch_);
    watch_ = -1;
    present_ = false;
    ++reboots_;
    back_at_ = reboot_time_ ? Clock::now() + *reboot_time_ : Clock::time_point::max();
}

void ProtoOtaHand::come_back() {
    back_at_ = Clock::time_point::max();
    // Another device node: a pseudo-terminal is given the lowest free number,
    // which may be the one the reboot let go of; that one is held while the
    // next is made.
    std::string before;
    {
        std::lock_guard lock(mutex_);
        before = uses_.back().device;
    }
    line_ = std::make_unique<PtyLine>();
    if (line_->path() == before) {
        auto same = std::move(line_);
        line_ = std::make_unique<PtyLine>();
    }
    line_->serve_on_library_clock();
    {
        std::lock_guard lock(mutex_);
        (void)watch_locked(*line_); // unwatched, it shows no opens at all
    }
    line_->make_raw();
    std::vector<uint8_t> noise;
    {
        std::lock_guard lock(mutex_);
        noise = boot_noise_;
    }
    // Written before the link exists and before the bootloader takes the line, so the noise
    // precedes its first answer.
    put(*line_, noise);
    in_bootloader_ = true;
    boot_.enter(*line_);
    std::lock_guard lock(mutex_);
    // The new port is already open and served; only the link is missing, and port_present stays
    // false until release_link makes it.
    if (hold_link_) {
        unlinked_ = line_->path();
        return;
    }
    (void)!symlink(line_->path().c_str(), link_.c_str());
    present_ = true;
}

} // namespace torva::sim
