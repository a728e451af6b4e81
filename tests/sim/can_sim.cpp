/*
 * Simulates the bus between the library and a hand, with or without CAN FD. The library comes in
 * through the host callbacks or through the send and receive backends, and both lead to transmit
 * and receive. transmit lets a bootloader or the model answer, and post puts the reply on bus_
 * with the time at which it becomes visible; receive waits until take_reply finds a complete match
 * or the time-out passes. mutex_ guards the bus, the request log and the settings, and is released
 * before the model or a bootloader is called, because their answers go through post, which locks
 * it again.
 */
#include "sim/can_sim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "can/can_slots.h"
#include "sim/dfu_bootloader.h"
#include "qv_torva_sdk.h"

namespace torva::sim {
namespace {

constexpr uint8_t kParamConfig = 9;
constexpr uint8_t kParamRead = 10;
constexpr uint8_t kMultiRead = 11;
constexpr uint8_t kTouchSensorRead = 13;
constexpr uint8_t kSkuParam = 1;
constexpr uint8_t kDeviceIdParam = 2;
constexpr uint8_t kUnitModeParam = 13;
constexpr uint8_t kEnterOtaParam = 14;

// The host callbacks are plain functions without a context argument, so they find the simulator
// here; the one installed last is the one they reach.
std::atomic<CanSim *> g_host_sim{nullptr};
// Host callbacks running now: a library worker may still be inside one when
// a test ends, so the simulator waits for them before it goes away.
std::atomic<int> g_host_calls{0};

// The count is raised before the pointer is read, while the destructor clears the pointer before
// it waits for the count. A callback therefore either finds null and returns -1, or is counted
// until it is done with the simulator. Reading the pointer first would leave a gap in which the
// simulator could be destroyed.
template <typename Fn> int with_host_sim(Fn fn) {
    ++g_host_calls;
    CanSim *sim = g_host_sim.load();
    const int r = sim ? fn(*sim) : -1;
    --g_host_calls;
    return r;
}

int host_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    return with_host_sim([&](CanSim &sim) { return sim.transmit(slave, can_id, {data, len}); });
}

int host_rx(uint8_t slave, uint32_t expected_id, uint8_t expected_frames, uint32_t *out_id, uint8_t *buffer,
            size_t *out_len) {
    return with_host_sim(
        [&](CanSim &sim) { return sim.receive(slave, expected_id, expected_frames, out_id, buffer, out_len); });
}

// CAN FD data lengths above 8 bytes.
size_t fd_length(size_t n) {
    // Rounds up to the next length a CAN FD frame can have: 9 becomes 12 and 33 becomes 48.
    // Anything below 8 becomes 8, and lengths above 64 are returned unchanged.
    for (size_t len : {8, 12, 16, 20, 24, 32, 48, 64})
        if (n <= len) return len;
    return n;
}

// Splits a text into 8-byte frames: the address, a count whose top bit marks the last frame, and
// up to six characters filled up with zeros. Eight characters give two frames with the count bytes
// 06 and 82.
std::vector<std::vector<uint8_t>> chunk_text(uint8_t address, const std::string &text) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    // The body runs at least once, so an empty text still gives a frame, with count byte 80;
    // without one the reader would never see an end mark.
    do {
        size_t n = std::min<size_t>(6, text.size() - at);
        std::vector<uint8_t> f(8, 0);
        f[0] = address;
        f[1] = static_cast<uint8_t>(n | (at + n >= text.size() ? 0x80 : 0));
        std::memcpy(&f[2], text.data() + at, n);
        frames.push_back(std::move(f));
        at += n;
    } while (at < text.size());
    return frames;
}

} // namespace

CanSim::CanSim(HandModel &model, Personality personality) : model_(model), personality_(personality) {}

CanSim::~CanSim() {
    if (host_installed_) {
        set_can_tx_callback(nullptr);
        set_can_rx_callback(nullptr);
        CanSim *self = this;
        // Clears the pointer only while it still names this simulator.
        g_host_sim.compare_exchange_strong(self, nullptr);
        while (g_host_calls.load() > 0)
            std::this_thread::yield();
    }
    if (backend_installed_) {
        set_can_send_backend({});
        set_can_receive_backend({});
    }
}

void CanSim::install_host_callbacks() {
    // Stored before the callbacks are registered, so that the first call already finds the
    // simulator.
    g_host_sim.store(this);
    host_installed_ = true;
    set_can_tx_callback(&host_tx);
    set_can_rx_callback(&host_rx);
}

// The lambdas capture this, which is why the destructor replaces both backends with empty ones.
void CanSim::install_as_backend() {
    backend_installed_ = true;
    set_can_send_backend([this](uint8_t slave, uint32_t id, std::vector<uint8_t> data) -> Result<void> {
        if (transmit(slave, id, data) != 0) return fail("simulated adapter send failed");
        return {};
    });
    set_can_receive_backend(
        [this](uint8_t slave, uint32_t expected, uint8_t frames) -> Result<CanFrame> {
            std::vector<uint8_t> buffer(512);
            uint32_t id = 0;
            size_t len = 0;
            if (receive(slave, expected, frames, &id, buffer.data(), &len) != 0)
                return fail("simulated adapter receive failed");
            // A host fault can report a length beyond the buffer, hence the cap: a reported 600
            // keeps 512 bytes.
            buffer.resize(std::min(len, buffer.size()));
            return CanFrame{id, std::move(buffer)};
        },
        [this](uint32_t id, bool) {
            std::vector<CanFrame> dropped;
            for (auto &[frame_id, data] : discard(id)) dropped.push_back(CanFrame{frame_id, std::move(data)});
            return dropped;
        });
}

void CanSim::set_param(uint8_t slave, uint8_t param, std::vector<uint8_t> value) {
    std::lock_guard lock(mutex_);
    params_[{slave, param}] = std::move(value);
}

// A value that a test or a configure request has stored wins over the one derived from the model.
// A parameter known to neither reads as one zero byte.
std::vector<uint8_t> CanSim::param(uint8_t slave, uint8_t param) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = params_.find({slave, param}); it != params_.end()) return it->second;
    }
    if (param == kSkuParam) return {model_.identity(slave).sku};
    if (param == kDeviceIdParam) return {slave};
    if (param == kUnitModeParam) return {static_cast<uint8_t>(model_.get(slave, Bank::Holding, kUnitModeRegister))};
    return {0};
}

void CanSim::set_command_reply(uint8_t slave, uint8_t command, std::vector<std::vector<uint8_t>> frames) {
    std::lock_guard lock(mutex_);
    command_replies_[{slave, command}] = std::move(frames);
}

void CanSim::set_receive_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    timeout_ = timeout;
}

void CanSim::set_data_rate(uint32_t rate) {
    std::lock_guard lock(mutex_);
    data_rate_ = rate;
}

void CanSim::set_padding(bool on) {
    std::lock_guard lock(mutex_);
    padding_ = on;
}

void CanSim::set_host_faults(HostFaults faults) {
    std::lock_guard lock(mutex_);
    host_faults_ = faults;
}

void CanSim::set_bootloader(DfuBootloader *bootloader) {
    std::lock_guard lock(mutex_);
    bootloader_ = bootloader;
}

// Hands out the pointer and releases the lock, so the caller can run the bootloader while its
// replies lock the mutex in post.
DfuBootloader *CanSim::bootloader() const {
    std::lock_guard lock(mutex_);
    return bootloader_;
}

std::vector<CanRequest> CanSim::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CanSim::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Counts everything logged since the last clear_requests, not just new requests; false means that
// fewer than n were there in time.
bool CanSim::wait_for_requests(size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t CanSim::pending() const {
    std::lock_guard lock(mutex_);
    return bus_.size();
}

// Takes the frames that are visible and not held, in bus order, and leaves the others queued in
// the same order.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> CanSim::take_ready() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ready;
    std::deque<Frame> kept;
    for (Frame &f : bus_) {
        if (f.held || f.visible > now)
            kept.push_back(std::move(f));
        else
            ready.emplace_back(f.can_id, std::move(f.data));
    }
    bus_.swap(kept);
    return ready;
}

// Goes by time alone: unlike take_ready it also returns held frames once their time has come.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> CanSim::take_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> due;
    for (auto it = bus_.begin(); it != bus_.end();) {
        if (it->visible > now) {
            ++it;
            continue;
        }
        due.emplace_back(it->can_id, std::move(it->data));
        it = bus_.erase(it);
    }
    return due;
}

// Counts held frames too, in step with take_due; an empty bus gives no time.
std::optional<Clock::time_point> CanSim::next_due() const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const Frame &f : bus_)
        if (!next || f.visible < *next) next = f.visible;
    return next;
}

// A request that nobody answers still returns 0, and the silence shows only in the later receive.
// A nonzero result comes from the injected tx_result.
int CanSim::transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        // Logged before a fault can act, so tests also see the requests that tx_result refuses.
        requests_.push_back({Clock::now(), slave, can_id, {data.begin(), data.end()}});
        changed_.notify_all();
        if (host_faults_.tx_result != 0) return host_faults_.tx_result;
        if (host_faults_.drop_before_send) drop_delivered_locked(can_id);
    }
    DfuBootloader *boot = bootloader();
    if (personality_ == Personality::CanFd) {
        // The slave is bits 16 to 23 of the identifier and the data length its low byte: 0x010208
        // is slave 1 with 8 bytes. The identifier decides here, not the argument that this name
        // hides.
        const auto slave = static_cast<uint8_t>(can_id >> 16 & 0xFF);
        const size_t len = can_id & 0xFF;
        // A frame with a stated length of 0, or one longer than its data, goes on to answer_canfd,
        // which drops it.
        if (boot && boot->active(slave) && len > 0 && len <= data.size()) {
            boot->can_input(slave, data.first(len), [this, can_id, slave](std::vector<uint8_t> reply) {
                // Taken before padding, so the identifier states the true length: a reply of 10
                // bytes is padded to 12 but carries 0A. The lock ends before post, which takes it
                // again.
                const size_t n = reply.size();
                {
                    std::lock_guard lock(mutex_);
                    if (padding_) reply.resize(fd_length(n), 0);
                }
                post(slave, uint32_t{slave} << 16 | (can_id & 0xFF00) | static_cast<uint32_t>(n), {std::move(reply)},
                     {});
            });
            return 0;
        }
        answer_canfd(can_id, data);
        return 0;
    }
    // Only four bits of the identifier name the hand.
    const auto hand = static_cast<uint8_t>(can_id >> 7 & 0xF);
    if (boot && boot->active(hand)) {
        boot->can_input(hand, data, [this, hand](std::vector<uint8_t> reply) {
            // The reply identifier carries only the hand; its command and channel bits are 0.
            post(hand, uint32_t{hand} << 7, {std::move(reply)}, {});
        });
        return 0;
    }
    if (!model_.has_slave(hand)) return 0;
    // A fault source sees the request as the command (function), its first
    // byte (address) and its bytes (values).
    LoggedRequest logged{Clock::now(), kCan2Carrier, 0, hand, static_cast<uint8_t>(can_id >> 3 & 0xF),
                         static_cast<uint16_t>(data.empty() ? 0 : data[0]), 0, {data.begin(), data.end()}};
    Faults faults = model_.take_faults(hand, &logged);
    if (faults.silent) return 0;
    // The command is bits 3 to 6 and the channel bits 0 to 2, below the hand's four bits: 0xD1 is
    // hand 1, command 10, channel 1.
    auto frames = answer_can2(hand, static_cast<uint8_t>(can_id >> 3 & 0xF), static_cast<uint8_t>(can_id & 7), data);
    if (frames.empty()) return 0;
    // Cut short: bytes dropped from the end of the reply, whole frames once emptied.
    for (size_t cut = faults.cut; cut > 0 && !frames.empty();) {
        // With two frames of 8 bytes and a cut of 10, the second frame goes whole and the first
        // keeps 6 bytes.
        size_t n = std::min(cut, frames.back().size());
        frames.back().resize(frames.back().size() - n);
        cut -= n;
        if (frames.back().empty()) frames.pop_back();
    }
    // Damaged: the first frame's bytes changed (another parameter byte, ...).
    if (faults.rewrite && !frames.empty()) faults.rewrite(frames.front());
    // The mask clears the hand's four bits and the next hand's number takes their place, with 15
    // wrapping to 0: 0xD1 becomes 0x151.
    uint32_t reply_id = faults.wrong_slave ? (can_id & ~0x780u) | ((hand + 1u) & 0xF) << 7 : can_id;
    post(hand, reply_id, std::move(frames), faults);
    return 0;
}

// Returns the reply frames, where an empty list means that the hand stays silent.
std::vector<std::vector<uint8_t>> CanSim::answer_can2(uint8_t hand, uint8_t command, uint8_t channel,
                                                      std::span<const uint8_t> data) {
    const uint8_t first = data.empty() ? 0 : data[0];
    switch (command) {
    case kParamRead: {
        std::vector<uint8_t> reply{first};
        auto value = param(hand, first);
        reply.insert(reply.end(), value.begin(), value.end());
        // The parameter number takes the first byte, which leaves at most seven for the value.
        reply.resize(std::min<size_t>(reply.size(), 8));
        return {reply};
    }
    case kParamConfig: {
        // Without a value byte nothing is stored, but the request is still echoed.
        if (data.size() > 1) set_param(hand, first, {data.begin() + 1, data.end()});
        // One unit mode, whether this parameter or the Modbus register sets it.
        if (first == kUnitModeParam && data.size() > 1) model_.set(hand, Bank::Holding, kUnitModeRegister, data[1]);
        // The request is echoed as usual; later frames go to the bootloader for as long as it is
        // active.
        if (first == kEnterOtaParam && data.size() > 1 && data[1] == 1)
            if (DfuBootloader *boot = bootloader(); boot) boot->enter(hand);
        return {{data.begin(), data.end()}};
    }
    case kMultiRead: {
        Identity id = model_.identity(hand);
        // Address 1 reads the firmware text, and other addresses the serial number.
        return chunk_text(first, first == 1 ? id.firmware : id.serial_number);
    }
    default: {
        {
            std::lock_guard lock(mutex_);
            if (auto it = command_replies_.find({hand, command}); it != command_replies_.end()) return it->second;
        }
        // What the hand itself does with it (moves, status reads), when a test set no reply.
        return model_.bus_can_command(hand, command, channel, data);
    }
    }
}

void CanSim::answer_canfd(uint32_t can_id, std::span<const uint8_t> data) {
    const size_t len = can_id & 0xFF;
    if (len == 0 || len > data.size()) return;
    uint32_t rate;
    {
        std::lock_guard lock(mutex_);
        rate = data_rate_;
    }
    // Only the stated length is served, so padding behind it does not reach the engine.
    auto ex = engine_.serve(model_, data.first(len), kCanFdCarrier, rate);
    if (!ex || ex->reply.empty()) return;
    // The bootloader is shown only requests that got a reply.
    if (DfuBootloader *boot = bootloader(); boot) boot->observe(ex->request);
    std::vector<uint8_t> reply = std::move(ex->reply);
    const size_t n = reply.size();
    {
        std::lock_guard lock(mutex_);
        if (padding_) reply.resize(fd_length(n), 0);
    }
    uint32_t slave = can_id >> 16 & 0xFF;
    if (ex->faults.wrong_slave) slave = (slave + 1) & 0xFF;
    // The first argument stays the true slave even when the identifier names the next one, since
    // post uses it only to keep that hand's replies in order.
    post(static_cast<uint8_t>(can_id >> 16), slave << 16 | (can_id & 0xFF00) | static_cast<uint32_t>(n),
         {std::move(reply)}, ex->faults);
}

void CanSim::post(uint8_t hand, uint32_t can_id, std::vector<std::vector<uint8_t>> frames, const Faults &faults) {
    std::lock_guard lock(mutex_);
    // A late reply is held until the receive that waits for it gives up,
    // which is before the hand's next request.
    auto &last = answered_[hand];
    // A reply never becomes visible before the hand's previous one: if that is due in 50 ms, an
    // answer ready in 20 ms also waits the 50. Late replies stay out of this, or they would hold
    // back the answers after them.
    const auto visible = faults.late ? Clock::now() + kLateReply : std::max(Clock::now() + faults.delay, last);
    if (!faults.late) last = visible;
    for (auto &f : frames)
        bus_.push_back({can_id, std::move(f), visible, faults.late});
    changed_.notify_all();
}

bool CanSim::matches(uint32_t expected, uint32_t id) const {
    // An expected identifier of 0 accepts any frame.
    if (expected == 0) return true;
    // A CAN FD reply belongs to its request by slave and master; its low byte is its length.
    if (personality_ == Personality::CanFd) return ((expected ^ id) & 0xFFFF00) == 0;
    return expected == id;
}

// Needs mutex_ held. Gathers matching visible frames in bus order and removes them only once the
// reply is complete; until then it returns nothing and leaves the bus alone. With give_up it
// returns whatever is there, possibly no data and identifier 0.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> CanSim::take_reply(uint32_t expected, uint8_t frames,
                                                                            bool give_up) {
    const auto now = Clock::now();
    std::vector<size_t> picked;
    std::vector<uint8_t> joined;
    uint32_t id = 0;
    const uint8_t command = expected >> 3 & 0xF;
    bool complete = false;
    for (size_t i = 0; i < bus_.size() && !complete; ++i) {
        const Frame &f = bus_[i];
        if (f.held || f.visible > now || !matches(expected, f.can_id)) continue;
        picked.push_back(i);
        id = f.can_id;
        joined.insert(joined.end(), f.data.begin(), f.data.end());
        // Any nonzero count ends the reply at its first frame. With 0 the data decides: a text
        // ends at the frame whose second byte has its top bit set, and a touch read once it has as
        // many frames as the upper four bits of its first byte say, so 0x31 means three.
        if (frames != 0)
            complete = true;
        else if (command == kMultiRead)
            complete = f.data.size() > 1 && (f.data[1] & 0x80);
        else if (command == kTouchSensorRead)
            complete = picked.size() >= size_t{joined[0]} >> 4;
        else
            complete = true;
    }
    if (!complete && !give_up) return std::nullopt;
    // Erasing from the back keeps the remaining indexes right.
    for (auto it = picked.rbegin(); it != picked.rend(); ++it)
        bus_.erase(bus_.begin() + static_cast<long>(*it));
    return std::make_pair(id, std::move(joined));
}

int CanSim::receive(uint8_t, uint32_t expected_id, uint8_t expected_frames, uint32_t *out_id, uint8_t *buffer,
                    size_t *out_len) {
    std::unique_lock lock(mutex_);
    // Copied once, so faults changed during the wait do not affect this call.
    const HostFaults host = host_faults_;
    if (host.rx_result != 0) return host.rx_result;
    const auto deadline = Clock::now() + timeout_;
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> reply;
    while (!(reply = take_reply(expected_id, expected_frames, false))) {
        // Wakes at the deadline or when the next frame becomes visible, whichever is sooner. A
        // delayed frame was announced when it was posted, not when it falls due, so without this
        // it would be noticed only at the deadline.
        auto wake = deadline;
        for (const Frame &f : bus_)
            if (!f.held && f.visible > Clock::now()) wake = std::min(wake, f.visible);
        if (Clock::now() >= deadline) {
            // With give_up the result always holds a value, so it can be dereferenced after the
            // loop.
            reply = take_reply(expected_id, expected_frames, true);
            // Replies that come after their receive gave up reach the bus now.
            for (Frame &f : bus_)
                if (f.held && matches(expected_id, f.can_id)) f.held = false, f.visible = Clock::now();
            break;
        }
        changed_.wait_until(lock, wake);
    }
    auto &[id, data] = *reply;
    // Finding nothing counts as success with length 0, unless the fault turns it into an error.
    if (data.empty() && host.rx_nothing_fails) return -1;
    // The caller's buffer must have room for 512 bytes; a longer reply is cut there.
    const size_t n = std::min<size_t>(data.size(), 512);
    if (n > 0) std::memcpy(buffer, data.data(), n);
    *out_id = data.empty() ? 0 : id;
    *out_len = host.rx_length.value_or(n);
    return 0;
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> CanSim::discard(uint32_t can_id) {
    std::lock_guard lock(mutex_);
    return drop_delivered_locked(can_id);
}

// Needs mutex_ held, so transmit can call it under its own lock where discard would lock again.
// Held frames and those not yet visible stay on the bus and can still turn up after a drop.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> CanSim::drop_delivered_locked(uint32_t can_id) {
    const auto now = Clock::now();
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> dropped;
    std::erase_if(bus_, [&](Frame &f) {
        if (f.held || f.visible > now || !matches(can_id, f.can_id)) return false;
        dropped.emplace_back(f.can_id, std::move(f.data));
        return true;
    });
    return dropped;
}

} // namespace torva::sim
