// The two CAN adapters' transports on a world's virtual clock
// (sim/world_record.h), under the adapter drivers' own read-out: a scripted
// hand's replies travel on an AdapterLine, each whole at its time, and the
// drivers read them through
// - VirtualZqwlLink, the ZQWL adapter's serial line (can/zqwl_adapter.h,
//   ZqwlLink): what the driver writes reaches the hand (configuration
//   commands are echoed at once, as the adapter does), and a read returns
//   the bytes that have arrived by now, or waits up to its deadline for the
//   first, moving the clock on;
// - VirtualUsbAdapter, the maker's USB adapter behind UsbApi
//   (can/usb_api.h): bulk OUT takes the request records to the hand (and,
//   when asked, echoes them as the adapter does), bulk IN returns the
//   records of the frames that have arrived by now, or waits up to its
//   time-out for the first, moving the clock on; every other call is
//   answered as sim::UsbCanSim answers it.
// The drivers' clock (can/adapter_clock.h) is the world's while a way uses
// them, and the frames they drop unread are told to the line, which knows
// the request each frame answers: frames of one identifier leave a driver
// in the order they entered it, so identical frames are told apart by their
// order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "can/adapter_clock.h"
#include "can/can_slots.h"
#include "can/canfd_dlc.h"
#include "can/usb_api.h"
#include "can/zqwl_adapter.h"
#include "sim/usb_can_sim.h"
#include "sim/world_record.h"
#include "sim/zqwl_sim.h"

namespace torva::world {

inline constexpr size_t kNoRequest = std::numeric_limits<size_t>::max();

// The time the adapter drivers read while a way drives them: the world's,
// or a scratch clock of the way's while it sets the adapter up or closes it.
inline Clock::time_point *g_adapter_time = nullptr;
inline const AdapterClock kWorldAdapterClock{[] { return *g_adapter_time; },
                                             [](Clock::duration d) { *g_adapter_time += d; }};

// Frames on their way from the hand to an adapter driver, in the order they
// arrive, and those the driver holds (taken in, not yet handed out).
class AdapterLine {
  public:
    struct Frame {
        Clock::time_point at;         // whole at the driver's side
        CanFrame frame;               // as the driver hands it out
        size_t sent = kNoRequest;     // the hand's request it answers (none: the adapter's own)
        std::vector<uint8_t> bytes;   // as it travels
        size_t taken = 0;             // bytes the driver has read
    };

    WorldLog *w = nullptr;
    // Where a request the driver sent goes (the hand).
    std::function<void(uint32_t can_id, std::span<const uint8_t> data)> request;
    // Called before the driver reads the first byte of a frame (it may
    // change the frame and its bytes).
    std::function<void(Frame &)> first_read;

    static Clock::time_point &now() { return *g_adapter_time; }

    void clear() {
        queue_.clear();
        in_driver_.clear();
    }

    // In time order; frames of equal times keep the order they were put in.
    void put(Frame f) {
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), f.at,
                                         [](Clock::time_point t, const Frame &x) { return t < x.at; });
        queue_.insert(at, std::move(f));
    }

    bool arrived() const { return !queue_.empty() && queue_.front().at <= now(); }
    // Waits at most until `deadline` for the first frame; whether one has arrived.
    bool wait_until(Clock::time_point deadline) {
        ++looks_;
        if (arrived()) return true;
        if (!queue_.empty() && queue_.front().at <= deadline) {
            now() = std::max(now(), queue_.front().at);
            return true;
        }
        now() = std::max(now(), deadline);
        return false;
    }

    // Reads the bytes that have arrived, at most `buffer.size()`.
    size_t read(std::span<uint8_t> buffer) {
        size_t n = 0;
        while (n < buffer.size() && arrived()) {
            Frame &f = queue_.front();
            if (f.taken == 0 && first_read) first_read(f);
            const size_t k = std::min(buffer.size() - n, f.bytes.size() - f.taken);
            std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.taken), k, buffer.begin() + static_cast<std::ptrdiff_t>(n));
            f.taken += k;
            n += k;
            if (f.taken == f.bytes.size()) {
                into_driver(f);
                queue_.pop_front();
            }
        }
        return n;
    }
    // Hands over the first frame that has arrived whole; false when none has.
    bool take_whole(std::vector<uint8_t> &to) {
        if (!arrived()) return false;
        Frame &f = queue_.front();
        if (f.taken == 0 && first_read) first_read(f);
        to.insert(to.end(), f.bytes.begin(), f.bytes.end());
        into_driver(f);
        queue_.pop_front();
        return true;
    }
    size_t next_bytes() {
        if (!arrived()) return 0;
        if (queue_.front().taken == 0 && first_read) first_read(queue_.front());
        return queue_.front().bytes.size();
    }
    // How many times the driver has read (or waited to read) its transport.
    size_t looks() const { return looks_; }

    // The driver handed `f` out to the program (a receive or a discard).
    void handed_out(const CanFrame &f) { (void)leave_driver(f.can_id, f.data); }
    // The driver dropped a frame unread.
    void dropped(uint32_t can_id, std::span<const uint8_t> data) {
        const auto sent = leave_driver(can_id, data);
        if (!sent) {
            ADD_FAILURE() << fmt::format("the driver dropped a frame nobody put on the line: {:X}: {:02X}", can_id,
                                         fmt::join(data, " "));
            return;
        }
        w->note("the driver dropped {:X} unread (the reply to request #{})", can_id, *sent);
        w->hand.drop(*sent, now());
    }
    // The input that has arrived is thrown away before the driver read it.
    void drop_arrived() {
        while (arrived()) {
            if (queue_.front().sent != kNoRequest) w->hand.drop(queue_.front().sent, now());
            queue_.pop_front();
        }
    }

    // Whether a reply of the hand whose identifier passes `which` has
    // arrived and the driver has not yet read all of it.
    template <typename Which> bool waits(Which which) const {
        return std::any_of(queue_.begin(), queue_.end(), [&](const Frame &f) {
            return f.at <= now() && f.sent != kNoRequest && which(f.frame.can_id);
        });
    }

    // Whether the driver holds a reply of the hand whose identifier passes
    // `which`: taken in, neither handed out nor dropped.
    template <typename Which> bool held(Which which) const {
        return std::any_of(in_driver_.begin(), in_driver_.end(),
                           [&](const auto &e) { return !e.second.empty() && which(e.first.first); });
    }

  private:
    using Content = std::pair<uint32_t, std::vector<uint8_t>>;
    void into_driver(const Frame &f) {
        if (f.sent != kNoRequest) in_driver_[Content{f.frame.can_id, f.frame.data}].push_back(f.sent);
    }
    std::optional<size_t> leave_driver(uint32_t can_id, std::span<const uint8_t> data) {
        const auto it = in_driver_.find(Content{can_id, std::vector<uint8_t>(data.begin(), data.end())});
        if (it == in_driver_.end()) return std::nullopt;
        const size_t sent = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) in_driver_.erase(it);
        return sent;
    }

    std::deque<Frame> queue_;
    std::map<Content, std::deque<size_t>> in_driver_; // by content, in the order they went in
    size_t looks_ = 0;
};

// The ZQWL adapter's serial line.
class VirtualZqwlLink final : public ZqwlLink {
  public:
    explicit VirtualZqwlLink(AdapterLine &line) : line_(line) {}

    // The adapter's CAN frame on the line (written apart from the library's codec).
    static std::vector<uint8_t> frame_bytes(const CanFrame &f, bool fd) {
        return sim::ZqwlSim::can_frame(f.can_id, f.data, fd);
    }

    Result<void> write_all(std::span<const uint8_t> data, Deadline) override {
        in_.insert(in_.end(), data.begin(), data.end());
        size_t at = 0;
        while (at < in_.size()) {
            const auto rest = std::span<const uint8_t>(in_).subspan(at);
            if (rest[0] == 'I' && (rest.size() < 2 || rest[1] == ';')) {
                if (rest.size() < kZqwlConfigFrameLength) break;
                // The adapter repeats a configuration command as its reply.
                const auto command = rest.first(kZqwlConfigFrameLength);
                line_.put({line_.now(), {}, kNoRequest, std::vector<uint8_t>(command.begin(), command.end())});
                at += kZqwlConfigFrameLength;
            } else if (rest[0] == 0x5A) {
                if (rest.size() < 2 || rest.size() < (rest[1] & 0x7Fu) + 8) break;
                const size_t n = rest[1] & 0x7Fu;
                const uint32_t id = static_cast<uint32_t>(rest[3] & 0x7F) << 24 | uint32_t{rest[4]} << 16 |
                                    uint32_t{rest[5]} << 8 | rest[6];
                at += n + 8;
                line_.request(id, rest.subspan(7, n));
            } else {
                ADD_FAILURE() << fmt::format("the ZQWL driver wrote a byte that begins no message: {:02X}", rest[0]);
                ++at;
            }
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
    }

    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        if (!line_.wait_until(deadline)) return size_t{0};
        return line_.read(buffer);
    }
    bool hung_up() const override { return false; }
    Result<void> discard_input_and_output() override {
        line_.drop_arrived();
        return {};
    }

  private:
    AdapterLine &line_;
    std::vector<uint8_t> in_; // written, not yet a whole message
};

// The maker's USB adapter.
class VirtualUsbAdapter final : public UsbApi {
  public:
    explicit VirtualUsbAdapter(AdapterLine &line, bool echo) : line_(line), echo_(echo) {}

    // A frame from the bus as the adapter hands it over.
    static std::vector<uint8_t> record_bytes(const CanFrame &f, bool fd) {
        return sim::BulkRecord::received(0, fd ? f.can_id | 0x80000000u : f.can_id, f.data, fd ? 0x06 : 0).bytes();
    }

    int bulk_transfer(libusb_device_handle *, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeout_ms) override {
        *transferred = 0;
        if (endpoint & LIBUSB_ENDPOINT_IN) {
            if (!line_.wait_until(line_.now() + std::chrono::milliseconds(timeout_ms))) return LIBUSB_ERROR_TIMEOUT;
            std::vector<uint8_t> records;
            while (line_.next_bytes() > 0 && records.size() + line_.next_bytes() <= static_cast<size_t>(length))
                line_.take_whole(records);
            std::copy(records.begin(), records.end(), data);
            *transferred = static_cast<int>(records.size());
            return 0;
        }
        const std::span<const uint8_t> bytes(data, static_cast<size_t>(length));
        for (size_t at = 0; at + kUsbCanFdRecordBytes <= bytes.size(); at += kUsbCanFdRecordBytes) {
            const auto r = sim::BulkRecord::parse(bytes.subspan(at, kUsbCanFdRecordBytes));
            if (echo_) line_.put({line_.now(), {}, kNoRequest, r.bytes()});
            const uint32_t id = r.id_word & 0x80000000u ? r.id_word & 0x1FFFFFFF : r.id_word & 0x7FF;
            line_.request(id, std::span<const uint8_t>(r.data).first(canfd_dlc_bytes(r.dlc)));
        }
        *transferred = length;
        return 0;
    }

    int init(libusb_context **c) override { return usb_.init(c); }
    void exit(libusb_context *c) override { usb_.exit(c); }
    ssize_t get_device_list(libusb_context *c, libusb_device ***l) override { return usb_.get_device_list(c, l); }
    void free_device_list(libusb_device **l, int u) override { usb_.free_device_list(l, u); }
    int get_device_descriptor(libusb_device *d, libusb_device_descriptor *o) override {
        return usb_.get_device_descriptor(d, o);
    }
    int get_active_config_descriptor(libusb_device *d, libusb_config_descriptor **c) override {
        return usb_.get_active_config_descriptor(d, c);
    }
    void free_config_descriptor(libusb_config_descriptor *c) override { usb_.free_config_descriptor(c); }
    uint8_t get_bus_number(libusb_device *d) override { return usb_.get_bus_number(d); }
    uint8_t get_device_address(libusb_device *d) override { return usb_.get_device_address(d); }
    int open(libusb_device *d, libusb_device_handle **h) override { return usb_.open(d, h); }
    void close(libusb_device_handle *h) override { usb_.close(h); }
    int reset_device(libusb_device_handle *h) override { return usb_.reset_device(h); }
    int set_auto_detach_kernel_driver(libusb_device_handle *h, int e) override {
        return usb_.set_auto_detach_kernel_driver(h, e);
    }
    int claim_interface(libusb_device_handle *h, int i) override { return usb_.claim_interface(h, i); }
    int release_interface(libusb_device_handle *h, int i) override { return usb_.release_interface(h, i); }
    int control_transfer(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         unsigned char *data, uint16_t length, unsigned int timeout_ms) override {
        return usb_.control_transfer(h, type, request, value, index, data, length, timeout_ms);
    }
    int get_string_descriptor_ascii(libusb_device_handle *h, uint8_t i, unsigned char *d, int n) override {
        return usb_.get_string_descriptor_ascii(h, i, d, n);
    }

  private:
    AdapterLine &line_;
    const bool echo_;
    sim::UsbCanSim usb_{sim::UsbCanSim::Install::None}; // the device, its descriptors and control requests
};

} // namespace torva::world
