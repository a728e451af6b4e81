/*
 * Plays a CAN adapter at the far end of a serial line. A worker thread cuts the program's bytes
 * into configuration commands and CAN frames, logs them, and passes channel 0 frames to a classic
 * or an FD bus simulation. What the buses answer, along with configuration replies and injected
 * bytes, goes through one time-ordered queue and is written once due. Logs, settings and queue are
 * shared with callers on other threads under mutex_, while input not yet parsed belongs to the
 * worker alone.
 */
#include "sim/zqwl_sim.h"

#include <unistd.h>

#include <algorithm>

namespace torva::sim {
namespace {

constexpr size_t kConfigLength = 22;
constexpr uint8_t kCanHeader = 0x5A;
constexpr uint8_t kCanFooter = 0xA5;
constexpr uint8_t kSetRates = 0x42;
constexpr uint8_t kEnable = 0x44;
constexpr uint8_t kWrongFunction = 0x45;

// The CAN FD data rate of a rate byte (its low four bits); 0 for a code the
// adapter does not know.
uint32_t data_rate_of(uint8_t rate_byte) {
    static constexpr uint32_t kRates[] = {5'000'000, 4'000'000, 2'000'000, 1'000'000, 800'000, 500'000,
                                          400'000,   250'000,   200'000,   125'000,   100'000};
    // The high four bits are ignored: 0x12 gives code 2, so 2'000'000. The table holds 11 rates,
    // so codes 11 to 15 give 0.
    const size_t code = rate_byte & 0x0F;
    return code < std::size(kRates) ? kRates[code] : 0;
}

bool is_config_start(std::span<const uint8_t> in) { return in.size() >= 2 && in[0] == 'I' && in[1] == ';'; }

std::vector<uint8_t> config_frame(uint8_t func, bool is_write, const std::array<uint8_t, 16> &data) {
    std::vector<uint8_t> f(kConfigLength);
    f[0] = 'I';
    f[1] = ';';
    f[2] = func;
    f[3] = is_write ? 'W' : 'R';
    std::copy(data.begin(), data.end(), f.begin() + 4);
    f[20] = 'E';
    f[21] = '.';
    return f;
}

} // namespace

ZqwlSim::ZqwlSim(HandModel &model)
    : can2_(model, CanSim::Personality::Can2), canfd_(model, CanSim::Personality::CanFd) {
    line_.serve_on_library_clock();
    // Started last, since run() uses the line and both buses from its first pass.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ZqwlSim::~ZqwlSim() {
    // The stop is requested before the wake, so a worker blocked in line_.wait() returns and finds
    // it at the top of its loop. The join comes before any member is destroyed.
    thread_.request_stop();
    line_.wake();
    thread_.join();
}

uint32_t ZqwlSim::line_rate() const { return line_.line_rate(); }

std::vector<ZqwlSim::ConfigCommand> ZqwlSim::config_commands() const {
    std::lock_guard lock(mutex_);
    return config_log_;
}

std::vector<ZqwlSim::SentFrame> ZqwlSim::can_frames() const {
    std::lock_guard lock(mutex_);
    return can_log_;
}

bool ZqwlSim::wait_for_can_frames(size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    // The count runs from the last clear_log(). The result is false if fewer than `n` frames are
    // logged when the timeout ends.
    return changed_.wait_for(lock, timeout, [&] { return can_log_.size() >= n; });
}

size_t ZqwlSim::garbage_bytes() const {
    std::lock_guard lock(mutex_);
    return garbage_;
}

void ZqwlSim::clear_log() {
    std::lock_guard lock(mutex_);
    config_log_.clear();
    can_log_.clear();
    garbage_ = 0;
}

bool ZqwlSim::idle() const {
    std::lock_guard lock(mutex_);
    return out_.empty() && !can2_.next_due() && !canfd_.next_due();
}

std::optional<uint8_t> ZqwlSim::rate_byte() const {
    std::lock_guard lock(mutex_);
    return rate_byte_;
}

bool ZqwlSim::can0_enabled() const {
    std::lock_guard lock(mutex_);
    return can0_;
}

void ZqwlSim::set_config_reply(ConfigReply reply) {
    std::lock_guard lock(mutex_);
    config_reply_ = reply;
}

// A `chunk` of 0 sends each message in one piece. The setting applies to messages queued from now
// on; pieces already queued keep their times.
void ZqwlSim::set_split_writes(size_t chunk, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    chunk_ = chunk;
    chunk_gap_ = gap;
}

void ZqwlSim::set_noise_before_replies(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    noise_ = std::move(bytes);
}

void ZqwlSim::inject(std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        schedule_locked(Clock::now(), bytes);
    }
    // The worker may be asleep until a due time worked out before these bytes were queued, so it
    // has to look at the queue again.
    line_.wake();
}

// The second byte stands where a CAN frame has its length: 0xFF would read as 127 data bytes, yet
// the message is 17 bytes long and has no footer.
std::vector<uint8_t> ZqwlSim::heartbeat(bool quad) {
    std::vector<uint8_t> h(quad ? 32 : 17, 0x11);
    h[0] = kCanHeader;
    h[1] = quad ? 0xFE : 0xFF;
    return h;
}

// The layout on_can() reads back, 8 bytes longer than its data. Id 0x185 with 8 classic data bytes
// gives 5A 08 00 00 00 01 85, the data, then A5: 16 bytes. An id above 0x7FF is marked extended.
std::vector<uint8_t> ZqwlSim::can_frame(uint32_t can_id, std::span<const uint8_t> data, bool fd) {
    std::vector<uint8_t> f(data.size() + 8);
    f[0] = kCanHeader;
    f[1] = static_cast<uint8_t>(data.size() & 0x7F);
    f[2] = static_cast<uint8_t>((fd ? 0x01 : 0) | (can_id > 0x7FF ? 0x04 : 0));
    f[3] = static_cast<uint8_t>((can_id >> 24 & 0x7F) | (fd ? 0x80 : 0));
    f[4] = static_cast<uint8_t>(can_id >> 16);
    f[5] = static_cast<uint8_t>(can_id >> 8);
    f[6] = static_cast<uint8_t>(can_id);
    std::copy(data.begin(), data.end(), f.begin() + 7);
    f.back() = kCanFooter;
    return f;
}

// Call with mutex_ held. With chunks of 4 and a gap of 10 ms, 10 bytes leave as 4, 4 and 2 at 0,
// 10 and 20 ms, and the next message starts no earlier than 20 ms. A late reply therefore also
// holds back whatever is queued after it.
void ZqwlSim::schedule_locked(Clock::time_point at, std::span<const uint8_t> bytes) {
    // The line keeps its order: nothing overtakes what is queued already.
    at = std::max(at, last_out_);
    const size_t step = chunk_ ? chunk_ : std::max<size_t>(bytes.size(), 1);
    for (size_t i = 0; i < bytes.size(); i += step) {
        const auto piece = bytes.subspan(i, std::min(step, bytes.size() - i));
        out_.emplace(at, std::vector<uint8_t>(piece.begin(), piece.end()));
        last_out_ = at;
        if (chunk_) at += chunk_gap_;
    }
}

void ZqwlSim::on_config(std::span<const uint8_t> frame, Clock::time_point now) {
    ConfigCommand c;
    c.func = frame[2];
    c.is_write = frame[3] == 'W';
    std::copy(frame.begin() + 4, frame.begin() + 20, c.data.begin());
    std::lock_guard lock(mutex_);
    config_log_.push_back(c);
    if (c.func == kSetRates && c.data[0] == 0) {
        rate_byte_ = c.data[2];
        canfd_.set_data_rate(data_rate_of(c.data[2]));
    }
    if (c.func == kEnable) can0_ = c.data[2] != 0;
    // The command has already taken effect here, so even with Silent the rate and the enable state
    // have changed.
    switch (config_reply_) {
    case ConfigReply::Echo: schedule_locked(now, config_frame(c.func, c.is_write, c.data)); break;
    case ConfigReply::Silent: break;
    case ConfigReply::Late: schedule_locked(now + kLateConfigReply, config_frame(c.func, c.is_write, c.data)); break;
    case ConfigReply::WrongFunction: schedule_locked(now, config_frame(kWrongFunction, c.is_write, c.data)); break;
    }
    changed_.notify_all();
}

void ZqwlSim::on_can(std::span<const uint8_t> frame) {
    const size_t n = frame[1] & 0x7F;
    SentFrame f;
    f.can_id = static_cast<uint32_t>(frame[3] & 0x7F) << 24 | static_cast<uint32_t>(frame[4]) << 16 |
               static_cast<uint32_t>(frame[5]) << 8 | frame[6];
    f.fd = (frame[2] & 0x01) != 0;
    f.fd_id = (frame[3] & 0x80) != 0;
    f.extended = (frame[2] & 0x04) != 0;
    // The top bit of the length byte is the channel's lowest bit, and bits 3 and 4 of the flags
    // are the two above it: 0x88 and 0x08 give 8 data bytes on channel 3.
    f.channel = static_cast<uint8_t>((frame[1] >> 7) | (frame[2] >> 3 & 0x3) << 1);
    f.data.assign(frame.begin() + 7, frame.begin() + 7 + static_cast<ptrdiff_t>(n));
    bool enabled;
    {
        std::lock_guard lock(mutex_);
        can_log_.push_back(f);
        enabled = can0_;
        changed_.notify_all();
    }
    // The frame is logged even when it goes no further. `enabled` was copied under the lock, so
    // transmit() runs without holding mutex_.
    if (!enabled || f.channel != 0) return; // a channel that is off puts nothing on the bus
    // The first argument comes from different id bits: 16 to 23 for FD, 7 to 10 for classic, where
    // 0x185 gives 3.
    if (f.fd)
        canfd_.transmit(static_cast<uint8_t>(f.can_id >> 16), f.can_id, f.data);
    else
        can2_.transmit(static_cast<uint8_t>(f.can_id >> 7 & 0xF), f.can_id, f.data);
}

// Cuts whole messages from the front of `in`; a partial one waits for more.
void ZqwlSim::take_input(std::vector<uint8_t> &in, Clock::time_point now) {
    size_t at = 0;
    while (at < in.size()) {
        const std::span<const uint8_t> rest = std::span<const uint8_t>(in).subspan(at);
        // A lone 'I' at the end may be the start of a command whose ';' has yet to come, so it
        // waits instead of counting as garbage.
        if (is_config_start(rest) || (rest.size() == 1 && rest[0] == 'I')) {
            if (rest.size() < kConfigLength) break;
            if (rest[20] == 'E' && rest[21] == '.') {
                on_config(rest.first(kConfigLength), now);
                at += kConfigLength;
                continue;
            }
        } else if (rest[0] == kCanHeader) {
            // The size is checked before the length byte is read. A stray header can hold up the
            // input until as many as 135 bytes (127 + 8) are there.
            if (rest.size() < 2 || rest.size() < (rest[1] & 0x7Fu) + 8) break;
            const size_t len = (rest[1] & 0x7Fu) + 8;
            if (rest[len - 1] == kCanFooter) {
                on_can(rest.first(len));
                at += len;
                continue;
            }
        }
        // Reached when no message starts here or its end marks are wrong. Just one byte is
        // dropped, so a real message beginning inside a false one is still found.
        std::lock_guard lock(mutex_);
        ++garbage_;
        ++at;
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
}

void ZqwlSim::forward_replies(Clock::time_point now) {
    std::lock_guard lock(mutex_); // a reply is never out of sight of idle()
    for (CanSim *bus : {&can2_, &canfd_}) {
        const bool fd = bus == &canfd_;
        for (auto &[id, data] : bus->take_due(now)) {
            // Noise goes before each CAN reply, not before configuration replies, and is split
            // into chunks on its own.
            if (!noise_.empty()) schedule_locked(now, noise_);
            schedule_locked(now, can_frame(id, data, fd));
        }
    }
}

void ZqwlSim::run(std::stop_token stop) {
    std::vector<uint8_t> in;
    // Held from taking in input until what it asks for is queued (and what is
    // due is written): the library waits for those bytes.
    bool serving = false;
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        forward_replies(now);
        Clock::time_point wake = Clock::time_point::max();
        {
            std::lock_guard lock(mutex_);
            while (!out_.empty() && out_.begin()->first <= now) {
                auto &piece = out_.begin()->second;
                (void)!write(line_.master_fd(), piece.data(), piece.size()); // a full line drops bytes, like a UART
                out_.erase(out_.begin());
            }
            if (!out_.empty()) wake = out_.begin()->first;
        }
        for (CanSim *bus : {&can2_, &canfd_})
            if (auto due = bus->next_due()) wake = std::min(wake, *due);
        // The next due time is handed over before end_serving() lets go, so the hold does not end
        // with an outdated one. It is the earliest of the queue and both buses, or the maximum
        // time point when nothing is due.
        line_.set_due(wake);
        if (serving) line_.end_serving();
        serving = false;

        const auto ready = line_.wait(wake);
        if (ready.failed) break;
        if (ready.input) {
            line_.begin_serving();
            serving = true;
            line_.read_into(in);
            // Answers count from when the library wrote the request.
            take_input(in, line_.written_at());
        }
    }
}

} // namespace torva::sim
