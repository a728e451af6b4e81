/*
 * Plays the hands' bootloader during a firmware update, over a serial line or CAN. Both inputs end
 * in command(), which logs the request, checks it against what earlier replies asked for, applies
 * any armed fault and gets the reply from answer(). A hand takes commands only after enter(),
 * normally triggered by a register write that observe() sees, and leaves when a transfer succeeds
 * or is ended. State per hand is guarded by mutex_, while replies are sent after it is released,
 * because sending may block or run foreign code. A reply can also be kept back as a closure and
 * sent later by release() or by a later command.
 */
#include "sim/dfu_bootloader.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace torva::sim {
namespace {

constexpr uint16_t kEnterOtaRegister = 900;
constexpr uint8_t kHeader = 0xA5;
// A split reply's second half waits this long at most for the first to be read.
constexpr auto kSplitWait = std::chrono::milliseconds(50);

uint8_t sum_of(std::span<const uint8_t> bytes) {
    uint8_t s = 0;
    for (uint8_t b : bytes)
        s = static_cast<uint8_t>(s + b);
    return s;
}

// The sum covers everything before it, header included, modulo 256. Address 1 with the single data
// byte F0 becomes A5 01 01 F0 97. The length is one byte, so data must not exceed 255 bytes.
std::vector<uint8_t> frame_of(uint8_t address, std::span<const uint8_t> data) {
    std::vector<uint8_t> f{kHeader, address, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(sum_of(f));
    return f;
}

uint32_t be24(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }

void put(PtyLine &line, std::span<const uint8_t> bytes) {
    (void)!::write(line.master_fd(), bytes.data(), bytes.size());
}

// Waits until the library has taken what is on the line (or kSplitWait passed).
void wait_read(PtyLine &line) {
    const auto deadline = Clock::now() + kSplitWait;
    // An empty line counts as read only after bytes were seen on it, since the written half may
    // not show up at once. If the reader is quicker than the first look, the full wait passes.
    bool seen = false;
    while (Clock::now() < deadline) {
        const size_t n = line.unread();
        if (n > 0)
            seen = true;
        else if (seen)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

} // namespace

// CRC-32 with polynomial 0x04C11DB7, fed most significant bit first and without a final inversion.
// Bytes are gathered into little-endian words, so 01 02 03 04 enters as 0x04030201. A short last
// word is filled with zeros, and an empty image gives 0xFFFFFFFF.
uint32_t bootloader_image_crc(std::span<const uint8_t> image) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < image.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < image.size(); ++k)
            word |= static_cast<uint32_t>(image[i + k]) << (8 * k);
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

DfuBootloader::DfuBootloader(HandModel &model) : model_(model) {}

// A negative `times` keeps the faults armed until they are replaced, 0 disarms them, and `on_code`
// 0 matches any command.
void DfuBootloader::set_faults(DfuFaults faults, int times, uint8_t on_code) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    fault_uses_ = times;
    fault_code_ = on_code;
}

// `n` counts commands from 1 since the hand last entered its bootloader, so 0 holds nothing. The
// setting may be made before enter(), which leaves it in place.
void DfuBootloader::hold_reply(uint8_t slave, size_t n) {
    std::lock_guard lock(mutex_);
    hands_[slave].hold_at = n;
}

void DfuBootloader::release_before(uint8_t slave, size_t n) {
    std::lock_guard lock(mutex_);
    hands_[slave].release_at = n;
}

bool DfuBootloader::release(uint8_t slave) {
    std::function<void()> held;
    {
        std::lock_guard lock(mutex_);
        // Taking the closure out under the lock means it is sent at most once, even if a command
        // releases it at the same time. It runs unlocked, so a send that calls back into this
        // object does not deadlock.
        if (auto it = hands_.find(slave); it != hands_.end()) held = std::exchange(it->second.held, nullptr);
    }
    if (!held) return false;
    held();
    return true;
}

void DfuBootloader::release_all() {
    std::vector<uint8_t> slaves;
    {
        // release() locks mutex_ itself, so the slaves are collected first and released after the
        // lock is gone.
        std::lock_guard lock(mutex_);
        for (auto &[slave, hand] : hands_)
            slaves.push_back(slave);
    }
    for (uint8_t s : slaves)
        release(s);
}

// Without a rate, serial input is accepted at whatever rate it arrives.
void DfuBootloader::set_serial_rate(std::optional<uint32_t> rate) {
    std::lock_guard lock(mutex_);
    serial_rate_ = rate;
}

bool DfuBootloader::active(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    auto it = hands_.find(slave);
    return it != hands_.end() && it->second.active;
}

std::vector<uint8_t> DfuBootloader::image(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    auto it = hands_.find(slave);
    return it == hands_.end() ? std::vector<uint8_t>{} : it->second.image;
}

uint8_t DfuBootloader::announced_max_len(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    auto it = hands_.find(slave);
    return it == hands_.end() ? 0 : it->second.max_len;
}

size_t DfuBootloader::finished(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    auto it = hands_.find(slave);
    return it == hands_.end() ? 0 : it->second.finished;
}

std::vector<DfuCommandRecord> DfuBootloader::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

size_t DfuBootloader::out_of_order() const {
    std::lock_guard lock(mutex_);
    return out_of_order_;
}

bool DfuBootloader::wait_for_commands(size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

// The count runs over all sessions of the hand, as enter() does not reset it. To wait for a second
// update, pass 2 or the earlier count plus one.
bool DfuBootloader::wait_finished(uint8_t slave, size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto it = hands_.find(slave);
        return it != hands_.end() && it->second.finished >= n;
    });
}

void DfuBootloader::observe(const LoggedRequest &request) {
    // Only a write that starts at the register counts; a multi-register write that merely covers
    // it from a lower address does not enter the bootloader.
    const bool enter_write = (request.function == 6 || request.function == 16) &&
                             request.address == kEnterOtaRegister && !request.values.empty() && request.values[0] == 1;
    if (enter_write) enter(request.slave);
}

void DfuBootloader::enter(uint8_t slave) {
    if (!model_.has_slave(slave)) return;
    std::lock_guard lock(mutex_);
    Hand &hand = hands_[slave];
    hand.active = true;
    // Restarting the count makes the hold and release positions relative to this entry. With no
    // asks left over, the first command of the session is not checked for order.
    hand.commands = 0;
    hand.upgrading = false;
    hand.asks.clear();
    changed_.notify_all();
}

bool DfuBootloader::serial_active() const {
    std::lock_guard lock(mutex_);
    return std::any_of(hands_.begin(), hands_.end(), [](const auto &h) { return h.second.active; });
}

// Call with mutex_ held. A use is spent only on a matching command, and the last one clears the
// faults.
DfuFaults DfuBootloader::take_faults(uint8_t code) {
    if (fault_uses_ == 0 || (fault_code_ != 0 && fault_code_ != code)) return {};
    DfuFaults now = faults_;
    if (fault_uses_ > 0 && --fault_uses_ == 0) faults_ = {};
    return now;
}

// Queues the command a host should send after this reply: F0 leads to F1, an accepted F1 to F2 at
// offset 0, a refused one to F4. For a 300-byte image, an F2 reply wanting 256 queues F2 at 256,
// and one wanting 300 queues F3. It is a queue because a joined reply asks twice.
void DfuBootloader::ask(Hand &hand, const std::vector<uint8_t> &reply) {
    if (reply.size() < 2) return;
    switch (reply[0]) {
    case 0xF0: hand.asks.emplace_back(0xF1, 0); break;
    case 0xF1: hand.asks.emplace_back(reply[1] == 0 ? 0xF2 : 0xF4, 0); break;
    case 0xF2: {
        const uint32_t next = reply.size() >= 4 ? be24(&reply[1]) : 0;
        if (next < hand.size)
            hand.asks.emplace_back(0xF2, next);
        else
            hand.asks.emplace_back(0xF3, 0);
        break;
    }
    default: break;
    }
}

// Call with mutex_ held and non-empty data. No value means the hand stays quiet, as for unknown
// codes, short commands or chunks outside an upgrade.
std::optional<std::vector<uint8_t>> DfuBootloader::answer(Hand &hand, std::span<const uint8_t> data,
                                                          const DfuFaults &faults) {
    std::vector<uint8_t> reply;
    switch (data[0]) {
    case 0xF0:
        reply.assign({0xF0});
        reply.insert(reply.end(), std::begin(kBootloaderInfo), std::end(kBootloaderInfo));
        break;
    case 0xF1: {
        if (data.size() < 7) return std::nullopt;
        const bool guard_ok = (data[4] << 8 | data[5]) == kBootloaderGuard;
        const uint8_t status = faults.start_status.value_or(guard_ok ? 0 : 1);
        hand.max_len = data[6];
        // Only an accepted start resets the transfer; a refused one leaves size, image and
        // progress untouched.
        if (status == 0) {
            hand.upgrading = true;
            hand.size = be24(&data[1]);
            hand.image.assign(hand.size, 0);
            hand.expected = 0;
        }
        reply = {0xF1, status};
        break;
    }
    case 0xF2: {
        if (!hand.upgrading || data.size() < 4) return std::nullopt;
        const uint32_t offset = be24(&data[1]);
        const auto bytes = data.subspan(4);
        // Chunks are taken only in order; anything else is answered with the offset wanted.
        if (offset == hand.expected && offset + bytes.size() <= hand.size) {
            std::copy(bytes.begin(), bytes.end(), hand.image.begin() + offset);
            hand.expected += static_cast<uint32_t>(bytes.size());
        }
        // If 48 bytes have arrived and a chunk for offset 0 comes again, the image stays as it is
        // and the reply names 48. The repeat fault names the chunk's own offset instead, even when
        // the chunk was stored.
        const uint32_t next = faults.repeat_offset ? offset : hand.expected;
        reply = {0xF2, static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
        break;
    }
    case 0xF3: {
        if (data.size() < 5) return std::nullopt;
        const uint32_t crc = static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                             static_cast<uint32_t>(data[3]) << 8 | data[4];
        // Success needs an open upgrade, every byte received and a matching CRC; otherwise the
        // status is 2 unless a fault dictates one.
        const bool ok = hand.upgrading && hand.expected == hand.size && crc == bootloader_image_crc(hand.image);
        reply = {0xF3, faults.done_status.value_or(ok ? 0 : 2)};
        break;
    }
    case 0xF4: reply = {0xF4, data.size() > 1 ? data[1] : uint8_t{0}}; break;
    default: return std::nullopt;
    }
    if (faults.reply_code) reply[0] = *faults.reply_code;
    return reply;
}

void DfuBootloader::command(uint8_t slave, std::span<const uint8_t> data, uint32_t rate, const Send &send) {
    if (data.empty()) return;
    std::vector<uint8_t> reply, previous;
    DfuFaults faults;
    bool hold = false;
    std::function<void()> released; // a held reply that goes out first
    {
        std::lock_guard lock(mutex_);
        auto it = hands_.find(slave);
        if (it == hands_.end() || !it->second.active) return;
        Hand &hand = it->second;
        // Logged before faults are applied, so commands that get no reply are recorded too.
        DfuCommandRecord rec{slave, data[0], 0, 0, rate, {data.begin(), data.end()}};
        if (data[0] == 0xF2 && data.size() >= 4) {
            rec.offset = be24(&data[1]);
            rec.length = data.size() - 4;
        }
        // Was this what the replies asked for, in that order?
        if (!hand.asks.empty()) {
            const auto want = hand.asks.front();
            hand.asks.pop_front();
            if (want.first != rec.code || (rec.code == 0xF2 && want.second != rec.offset)) ++out_of_order_;
        }
        log_.push_back(std::move(rec));
        hold = ++hand.commands == hand.hold_at;
        if (hand.commands == hand.release_at) released = std::exchange(hand.held, nullptr);
        faults = take_faults(static_cast<uint8_t>(data[0]));
        auto answered = faults.silent ? std::nullopt : answer(hand, data, faults);
        if (answered) {
            reply = std::move(*answered);
            previous = hand.last_reply;
            // With joined replies the previous one goes out again ahead of the new one, so the
            // host is expected to act on both, in that order.
            if (faults.joined && !previous.empty()) ask(hand, previous);
            ask(hand, reply);
            hand.last_reply = reply;
            if (reply[0] == 0xF3 || reply[0] == 0xF4) {
                // A TransferDone that failed leaves the hand in its bootloader.
                hand.active = reply[0] == 0xF3 && reply.size() > 1 && reply[1] != 0;
                hand.upgrading = false;
                // Failed and aborted transfers count as finished too. After a failed one the hand
                // stays active but needs a new F1 before it takes chunks.
                ++hand.finished;
            }
        }
        changed_.notify_all();
        if (answered && hold) {
            // Everything is captured by value because the closure outlives this call.
            hand.held = [send, reply, faults, previous] { send(reply, faults, previous); };
            return;
        }
    }
    if (released) released();
    if (!reply.empty()) send(reply, faults, previous);
}

void DfuBootloader::write_serial(PtyLine &line, uint8_t slave, const std::vector<uint8_t> &reply,
                                 const DfuFaults &faults, const std::vector<uint8_t> &previous) {
    const auto frame = frame_of(slave, reply);
    // A lock of its own keeps the halves of a split reply together without blocking mutex_ during
    // the wait. It also guards the stray counter.
    std::lock_guard lock(write_mutex_);
    std::vector<uint8_t> out = faults.garbage;
    if (faults.stray_headers) out.insert(out.end(), {kHeader, static_cast<uint8_t>(strays_++)});
    if (faults.bad_sum) {
        auto bad = frame;
        bad.back() = static_cast<uint8_t>(bad.back() + 1);
        out.insert(out.end(), bad.begin(), bad.end());
    }
    if (faults.joined && !previous.empty()) {
        const auto again = frame_of(slave, previous);
        out.insert(out.end(), again.begin(), again.end());
    }
    out.insert(out.end(), frame.begin(), frame.end());
    if (faults.stray_headers) out.insert(out.end(), {kHeader, static_cast<uint8_t>(strays_++)});
    if (!faults.split) {
        put(line, out);
        return;
    }
    // The cut falls in the middle of the real frame, past whatever precedes it. With stray headers
    // around a 5-byte frame, 9 bytes are written and the cut is at 9 - 2 - 5 + 2 = 4.
    const size_t first = out.size() - (faults.stray_headers ? 2 : 0) - frame.size() + frame.size() / 2;
    put(line, std::span(out).first(first));
    wait_read(line);
    put(line, std::span(out).subspan(first));
}

void DfuBootloader::serial_input(std::span<const uint8_t> bytes, PtyLine &line, uint32_t rate) {
    {
        std::lock_guard lock(mutex_);
        if (serial_rate_ && *serial_rate_ != rate) return; // garbage at this rate
    }
    // Bytes are kept between calls, since a frame may arrive in pieces. The buffer is used outside
    // mutex_, so calls must not overlap.
    serial_in_.insert(serial_in_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (serial_in_.size() - at >= 4) {
        if (serial_in_[at] != kHeader) {
            ++at;
            continue;
        }
        const size_t n = serial_in_[at + 2];
        if (serial_in_.size() - at < n + 4) break;
        std::span<const uint8_t> f(serial_in_.data() + at, n + 4);
        // A bad frame costs one byte, not its claimed length, so a real header inside it is still
        // found. Empty frames are refused because they carry no command code.
        if (n == 0 || sum_of(f.first(n + 3)) != f[n + 3]) {
            ++at;
            continue;
        }
        const uint8_t slave = f[1];
        std::vector<uint8_t> data(f.begin() + 3, f.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        at += n + 4;
        // The line is captured by reference and must stay alive for as long as a held reply may
        // still be released.
        command(slave, data, rate,
                [this, &line, slave](const std::vector<uint8_t> &reply, const DfuFaults &faults,
                                     const std::vector<uint8_t> &previous) {
                    write_serial(line, slave, reply, faults, previous);
                });
    }
    serial_in_.erase(serial_in_.begin(), serial_in_.begin() + static_cast<std::ptrdiff_t>(at));
}

// CAN commands are logged with rate 0. Faults that shape the serial byte stream, such as garbage
// or splitting, are ignored here, while those that change or suppress the reply still apply.
void DfuBootloader::can_input(uint8_t slave, std::span<const uint8_t> data, CanPost post) {
    command(slave, data, 0,
            [post = std::move(post)](const std::vector<uint8_t> &reply, const DfuFaults &,
                                     const std::vector<uint8_t> &) { post(reply); });
}

} // namespace torva::sim
