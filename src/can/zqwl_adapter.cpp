#include "can/zqwl_adapter.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "can/adapter_clock.h"
#include "can/can_slots.h"
#include "can/dfu_in_progress.h"
#include "core/enums.h"
#include "core/log.h"
#include "core/text.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using Kind = ZqwlError::Kind;

constexpr auto T = kZqwlTarget;
constexpr uint32_t kLineRate = 6'000'000;
constexpr auto kReadTimeout = 10ms; // one port read, and the whole wait for a configuration reply
constexpr auto kWriteStall = 1s;    // a port that accepts no byte for this long has failed
constexpr size_t kReadChunk = 1024;
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint8_t kMultiReadCommand = static_cast<uint8_t>(CanCommand::MultiRead);
constexpr uint8_t kTouchReadCommand = static_cast<uint8_t>(CanCommand::TouchSensorRead);

// The rates and mode the open channel was configured with.
struct ChannelSettings {
    uint32_t arb_rate = 0;
    uint32_t data_rate = 0;
    bool canfd = false;
    bool operator==(const ChannelSettings &) const = default;
};

// A CAN FD reply belongs to its request by slave (bits 16-23) and master
// (bits 8-15); its low byte is its own length.
uint8_t fd_slave(uint32_t id) { return static_cast<uint8_t>(id >> 16); }
uint8_t fd_master(uint32_t id) { return static_cast<uint8_t>(id >> 8); }
bool same_fd_pair(uint32_t a, uint32_t b) { return ((a ^ b) & 0xFFFF00) == 0; }

// Which queued frames a read may return.
enum class Match : uint8_t {
    Any,
    Id,     // this identifier
    FdPair, // a CAN FD reply to this request: the same slave and master
};

// The adapter's serial port as the driver uses it.
class SerialLink final : public ZqwlLink {
  public:
    explicit SerialLink(std::shared_ptr<SerialPort> port) : port_(std::move(port)) {}
    Result<void> write_all(std::span<const uint8_t> data, Deadline deadline) override {
        return port_->write_all(data, deadline);
    }
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        return port_->read_some(buffer, deadline);
    }
    bool hung_up() const override { return port_->hung_up(); }
    Result<void> discard_input_and_output() override { return port_->discard_input_and_output(); }

  private:
    std::shared_ptr<SerialPort> port_;
};

class ZqwlAdapter {
  public:
    ZqwlResult<void> open_port(std::string_view name, uint32_t baud) {
        auto opened = SerialPort::open_low_latency(name, baud);
        if (!opened) return zqwl_io_fail(opened.error().message);
        adopt(std::make_unique<SerialLink>(std::move(*opened)), name);
        TLOG_DEBUG(T, "ZQWL device opened: {} @ {}bps", name, baud);
        return {};
    }

    // Takes `link` as the adapter's port, named `name`.
    void adopt(std::unique_ptr<ZqwlLink> link, std::string_view name) {
        close_port_only();
        port_ = std::move(link);
        port_name_ = std::string(name);
    }

    // Returns whether a port was open.
    bool close() {
        if (!port_) return false;
        close_port_only();
        rx.clear_bytes_and_frames();
        TLOG_DEBUG(T, "ZQWL device closed");
        return true;
    }

    bool is_open() const { return port_ != nullptr; }
    bool is_open_on(std::string_view name) const { return port_ && port_name_ == name; }

    ZqwlResult<void> send_config_frame(const ZqwlConfigFrame &frame) {
        if (!port_) return zqwl_fail(Kind::DeviceNotOpen);
        const auto bytes = frame.encode();
        TLOG_DEBUG(T, "Sending config frame: {}", hex_byte_list(bytes));
        return write(bytes);
    }

    ZqwlResult<ZqwlConfigFrame> read_config_frame() {
        if (auto f = rx.pop_config_reply()) {
            TLOG_DEBUG(T, "Returning buffered config frame");
            return *f;
        }
        const auto deadline = adapter_now() + kReadTimeout;
        while (adapter_now() < deadline) {
            if (!port_) return zqwl_fail(Kind::DeviceNotOpen);
            auto n = read(deadline);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                adapter_sleep_for(1ms);
                continue;
            }
            TLOG_DEBUG(T, "Read {} bytes for config: {}", *n, hex_byte_list(std::span(buf_).first(*n)));
            rx.feed(std::span(buf_).first(*n));
            if (auto f = rx.pop_config_reply()) {
                TLOG_DEBUG(T, "Returning parsed config frame");
                return *f;
            }
        }
        return zqwl_fail(Kind::Timeout);
    }

    ZqwlResult<void> config_can_channel(uint8_t channel, uint8_t arb_code, uint8_t data_code) {
        ZqwlConfigFrame f{true, kZqwlSetBitRates, {}};
        f.data[0] = channel;
        f.data[2] = static_cast<uint8_t>(arb_code | data_code);
        return configure(f, 10ms, "config_can_channel");
    }

    ZqwlResult<void> start_can(bool can0, bool can1) {
        ZqwlConfigFrame f{true, kZqwlEnableChannels, {}};
        f.data[0] = 1;
        f.data[2] = can0 ? 1 : 0;
        f.data[3] = can1 ? 1 : 0;
        if (auto r = configure(f, 50ms, "start_can"); !r) return r;
        TLOG_INFO(T, "✅ CAN channels enabled (CAN0={}, CAN1={})", can0, can1);
        return {};
    }

    ZqwlResult<void> send_can_frame(const ZqwlCanFrame &frame) {
        if (!port_) return zqwl_fail(Kind::DeviceNotOpen);
        auto bytes = frame.encode();
        if (!bytes) return std::unexpected(bytes.error());
        TLOG_DEBUG(T, "Sending CAN frame - ID: 0x{:X}, Data: {}", frame.can_id, hex_byte_list(frame.data));
        return write(*bytes);
    }

    // One queued frame that `match`es `can_id`, else what arrives within
    // 10 ms; nothing when no such frame is complete by then. The attempt
    // reads on until its time is up, so a frame that comes in pieces, or
    // behind frames for others, is not lost to it. Frames that do not match
    // stay queued for their own callers.
    ZqwlResult<std::optional<ZqwlCanFrame>> read_can_frame(Match match, uint32_t can_id) {
        auto pick = [&]() -> std::optional<ZqwlCanFrame> {
            switch (match) {
            case Match::Id: return rx.pop_frame(can_id);
            case Match::FdPair: return rx.pop_oldest_if([&](uint32_t id) { return same_fd_pair(id, can_id); });
            case Match::Any: break;
            }
            return rx.pop_any_frame();
        };
        if (auto f = pick()) {
            TLOG_DEBUG(T, "Returning buffered frame - ID: 0x{:X}", f->can_id);
            return f;
        }
        if (!port_) return zqwl_fail(Kind::DeviceNotOpen);
        const auto deadline = adapter_now() + kReadTimeout;
        for (;;) {
            auto n = read(deadline);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                TLOG_TRACE(T, "Read timeout");
                return std::nullopt;
            }
            rx.feed(std::span(buf_).first(*n));
            if (auto f = pick()) {
                log::logf(match == Match::Id ? log::Level::Trace : log::Level::Debug, T,
                          "Returning parsed frame - ID: 0x{:X}", f->can_id);
                return f;
            }
        }
    }

    // Forgets everything received so far, also what the driver still holds.
    void clear() {
        rx.clear_bytes_and_frames();
        rx.clear_config_replies();
        if (port_) (void)port_->discard_input_and_output(); // a failed discard changes nothing that matters
    }

    // An adapter unplugged while nothing was sent or read is found gone here.
    void close_if_gone() {
        if (port_ && port_->hung_up()) (void)port_failed(Error(std::string(kEndOfStream)));
    }

    // Takes in what the port has received by now, without waiting.
    void drain() {
        for (int i = 0; port_ && i < 64; ++i) {
            auto n = read(adapter_now());
            if (!n || *n == 0) return;
            rx.feed(std::span(buf_).first(*n));
        }
    }

    ZqwlRxState rx;
    std::optional<ChannelSettings> settings; // what the open channel was set up with

  private:
    void close_port_only() {
        port_.reset();
        port_name_.reset();
        settings.reset();
    }

    ZqwlResult<void> write(std::span<const uint8_t> bytes) {
        if (auto w = port_->write_all(bytes, adapter_now() + kWriteStall); !w) return port_failed(w.error());
        return {};
    }

    // 0 when the deadline passed with nothing read.
    ZqwlResult<size_t> read(Deadline deadline) {
        auto n = port_->read_some(buf_, deadline);
        if (!n) return port_failed(n.error());
        return *n;
    }

    // A port that hung up or failed is closed on the spot: the adapter was
    // unplugged (or died), and the next set-up under its name opens and
    // configures whatever adapter is there by then.
    std::unexpected<ZqwlError> port_failed(const Error &e) {
        TLOG_WARN(T, "ZQWL device on {} failed ({}): closing it", *port_name_, e.message);
        close();
        return zqwl_io_fail(e.message);
    }

    // Sends a command, pauses, and takes the reply when one comes; the
    // adapter may answer late or not at all, which is not a failure.
    ZqwlResult<void> configure(const ZqwlConfigFrame &f, std::chrono::milliseconds pause, std::string_view what) {
        if (auto sent = send_config_frame(f); !sent) return sent;
        adapter_sleep_for(pause);
        if (read_config_frame())
            TLOG_DEBUG(T, "{}: consumed config response", what);
        else
            TLOG_DEBUG(T, "{}: no config response (OK, may arrive later)", what);
        return {};
    }

    std::unique_ptr<ZqwlLink> port_;
    std::optional<std::string> port_name_;
    std::array<uint8_t, kReadChunk> buf_{};
};

struct Driver {
    std::mutex mutex;
    ZqwlAdapter adapter;
};

Driver &driver() {
    static auto *d = new Driver; // process-wide, never destroyed
    return *d;
}

template <typename Fn> auto with_adapter(Fn &&fn) {
    auto &d = driver();
    std::lock_guard lock(d.mutex);
    return std::forward<Fn>(fn)(d.adapter);
}

// ---- CAN send and receive backends ---------------------------------------

Result<void> send_frame(uint32_t can_id, std::vector<uint8_t> data, bool fd, std::string_view failure) {
    ZqwlCanFrame f;
    f.can_id = can_id;
    f.data = std::move(data);
    f.extended = can_id > kMaxStandardId;
    f.fd_flag = fd;
    f.fd_id_flag = fd;
    auto sent = with_adapter([&](ZqwlAdapter &a) { return a.send_can_frame(f); });
    if (!sent) return failf("{}: {}", failure, sent.error().display());
    return {};
}

Result<void> zqwl_can_send(uint8_t, uint32_t can_id, std::vector<uint8_t> data) {
    return send_frame(can_id, std::move(data), false, "ZQWL send error");
}

Result<void> zqwl_canfd_send(uint8_t slave, uint32_t can_id, std::vector<uint8_t> data) {
    TLOG_DEBUG(T, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave, can_id, hex_byte_list(data));
    return send_frame(can_id, std::move(data), true, "ZQWL CANFD send error");
}

enum class Joining : uint8_t { None, MultiRead, Touch };

// Multi-frame CAN 2.0 replies, joined frame by frame as they are read.
struct JoinedReply {
    std::vector<uint8_t> data;
    unsigned frames = 0;

    void add(std::span<const uint8_t> frame) {
        data.insert(data.end(), frame.begin(), frame.end());
        ++frames;
    }
};

// How a CAN 2.0 receive for `can_id` reads: how many read windows it tries
// and whether it joins frames.
struct Can2Receive {
    Joining joining = Joining::None;
    int attempts = 2;
};

Can2Receive can2_receive_plan(uint32_t can_id, uint8_t expected_frames) {
    const uint8_t command = can_id >> 3 & 0xF;
    if (can_id == 0) return {Joining::None, 200};
    if (command == kMultiReadCommand) return {Joining::MultiRead, 5};
    if (command == kTouchReadCommand) return {Joining::Touch, 5};
    return {Joining::None, expected_frames >= 2 ? 5 : 2};
}

// The pause after an empty read window of a CAN 2.0 receive, and of a CAN FD one.
std::chrono::milliseconds can2_pause(int attempt) { return attempt <= 5 ? 2ms : 5ms; }
std::chrono::milliseconds canfd_pause(int attempt) { return attempt <= 5 ? 1ms : attempt <= 10 ? 2ms : 3ms; }

// How long `attempts` empty read windows (attempt 1 first) and their pauses take.
std::chrono::milliseconds receive_time(int attempts, std::chrono::milliseconds (*pause)(int)) {
    return polled_receive_time(1, attempts, kReadTimeout, pause);
}

Result<CanFrame> zqwl_can_receive(uint8_t, uint32_t can_id, uint8_t expected_frames) {
    const auto [joining, attempts] = can2_receive_plan(can_id, expected_frames);
    JoinedReply joined;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto read = with_adapter(
            [&](ZqwlAdapter &a) { return a.read_can_frame(can_id != 0 ? Match::Id : Match::Any, can_id); });
        if (!read) {
            TLOG_WARN(T, "ZQWL receive error: {}", read.error().display());
            return CanFrame{};
        }
        if (!*read) {
            adapter_sleep_for(can2_pause(attempt));
            continue;
        }
        ZqwlCanFrame &f = **read;
        const std::span<const uint8_t> d = f.data;
        TLOG_DEBUG(T, "ZQWL CAN received frame - ID: 0x{:X}, Data: {}", f.can_id, hex_byte_list(d));
        if (joining == Joining::None || d.empty()) return CanFrame{f.can_id, std::move(f.data)};
        if (d.size() == 1) return CanFrame{};
        if (joining == Joining::MultiRead) {
            joined.add(d);
            const bool last = (d[1] & 0x80) != 0;
            TLOG_DEBUG(T, "MultiRead frame {}: addr=0x{:X}, len={}, is_last={}", joined.frames, d[0], d[1] & 0x7F,
                       last);
            if (last) {
                TLOG_DEBUG(T, "All MultiRead frames received, total data: {} bytes", joined.data.size());
                return CanFrame{can_id, std::move(joined.data)};
            }
            continue;
        }
        const unsigned total = d[0] >> 4, seq = d[0] & 0xF;
        if (total == 0 || seq == 0) return CanFrame{f.can_id, std::move(f.data)};
        if (joined.frames == 0) TLOG_DEBUG(T, "Multi-frame data detected: total={} frames", total);
        joined.add(d);
        TLOG_DEBUG(T, "Received frame {}/{}, seq={}", joined.frames, total, seq);
        if (joined.frames >= total) {
            TLOG_DEBUG(T, "All {} frames received, total data: {} bytes", total, joined.data.size());
            return CanFrame{can_id, std::move(joined.data)};
        }
    }
    if (joined.frames > 0) {
        TLOG_WARN(T, "ZQWL receive incomplete: got {} frames for CAN ID: 0x{:X}", joined.frames, can_id);
        return CanFrame{can_id, std::move(joined.data)};
    }
    if (can_id != 0)
        TLOG_DEBUG(T, "ZQWL receive timeout after {} attempts for CAN ID: 0x{:X}", attempts, can_id);
    else
        TLOG_DEBUG(T, "ZQWL DFU receive timeout after {} attempts (~{}ms)", attempts, attempts * 10);
    return CanFrame{};
}

// Takes the oldest reply of the request's slave and master pair. Frames of
// other pairs stay queued for the exchanges they answer: handlers of several
// hands may share the adapter, and a reply must not be lost to another
// handler's receive.
Result<CanFrame> zqwl_canfd_receive(uint8_t slave, uint32_t can_id, uint8_t) {
    const bool dfu = dfu_in_progress();
    TLOG_DEBUG(T,
               "ZQWL CANFD RX: waiting for response, slave_id=0x{:02X}, expected_can_id=0x{:08X}, "
               "expected_slave=0x{:02X}, expected_master=0x{:02X}, is_dfu={}",
               slave, can_id, fd_slave(can_id), fd_master(can_id), dfu);
    const int attempts = canfd_receive_attempts(dfu);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto read = with_adapter([&](ZqwlAdapter &a) { return a.read_can_frame(Match::FdPair, can_id); });
        if (!read) {
            TLOG_WARN(T, "ZQWL CANFD receive error: {}", read.error().display());
            return CanFrame{};
        }
        if (!*read) {
            adapter_sleep_for(canfd_pause(attempt));
            continue;
        }
        ZqwlCanFrame &f = **read;
        TLOG_DEBUG(T,
                   "ZQWL CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, master_id=0x{:02X}, "
                   "payload_len={}, data={}",
                   f.can_id, fd_slave(f.can_id), fd_master(f.can_id), f.can_id & 0xFF, hex_byte_list(f.data));
        TLOG_DEBUG(T, "ZQWL CANFD RX: matched response for slave_id=0x{:02X}", slave);
        return CanFrame{f.can_id, std::move(f.data)};
    }
    TLOG_DEBUG(T,
               "ZQWL CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, "
               "expected_can_id=0x{:08X}",
               attempts, attempts * 2, slave, can_id);
    return CanFrame{};
}

// Before a request: a reply to an earlier one that gave up may still be on
// its way in; take in what has arrived and drop (and hand back) what would
// answer this one. The port is read without waiting before every request.
template <typename Match> std::vector<CanFrame> discard_matching(Match match) {
    std::vector<CanFrame> dropped;
    with_adapter([&](ZqwlAdapter &a) {
        a.drain();
        while (auto f = a.rx.pop_oldest_if(match)) dropped.push_back(CanFrame{f->can_id, std::move(f->data)});
    });
    return dropped;
}

std::vector<CanFrame> zqwl_can_discard(uint32_t can_id, bool) {
    return discard_matching([&](uint32_t id) { return id == can_id; });
}

std::vector<CanFrame> zqwl_canfd_discard(uint32_t can_id, bool) {
    return discard_matching([&](uint32_t id) { return same_fd_pair(id, can_id); });
}

// Sets the bit rates, enables CAN0 and lets the channel settle, clearing what
// arrived meanwhile. A failure closes the port: an open port is always a
// configured one.
ZqwlResult<void> set_up_channel(ZqwlAdapter &a, uint8_t arb_code, uint8_t data_code, ChannelSettings wanted) {
    auto configured = a.config_can_channel(0, arb_code, data_code);
    if (configured) configured = a.start_can(true, false);
    if (!configured) {
        a.close();
        return configured;
    }
    TLOG_INFO(T, "⏳ Waiting for CAN to start...");
    adapter_sleep_for(100ms);
    a.clear();
    adapter_sleep_for(50ms);
    a.clear();
    TLOG_DEBUG(T, "✅ Buffer cleared, ready to communicate");
    a.settings = wanted;
    return {};
}

struct ModelCapabilities {
    uint16_t product_id;
    uint8_t channels;
    bool canfd;
};

constexpr ModelCapabilities kModels[] = {
    {0x0100, 2, true}, {0x0101, 1, true}, {0x0102, 2, false}, {0x0103, 1, false}, {0x0104, 4, false}, {0x0105, 4, true},
};

const ModelCapabilities *model(uint16_t product_id) {
    for (const auto &m : kModels)
        if (m.product_id == product_id) return &m;
    return nullptr;
}

// The adapter's one channel: its exchanges take turns. A CAN FD receive
// takes only its own slave and master's frames, but the CAN 2.0 replies of
// one hand share their identifiers.
const std::shared_ptr<FifoMutex> &exchange_lock() {
    static auto *lock = new std::shared_ptr<FifoMutex>(std::make_shared<FifoMutex>()); // never destroyed
    return *lock;
}

// The end of a set-up: its log line, and the channel's functions.
ZqwlResult<CanBackend> initialized(std::string_view port_name, uint32_t arb_rate, uint32_t data_rate, bool canfd) {
    TLOG_INFO(T, "ZQWL {} device initialized: port={}, arb_baud={}, data_baud={}", canfd ? "CANFD" : "CAN", port_name,
              arb_rate, data_rate);
    if (canfd)
        return CanBackend{zqwl_canfd_send, zqwl_canfd_receive, zqwl_canfd_discard, exchange_lock(),
                          [](uint32_t, uint8_t) { return receive_time(canfd_receive_attempts(dfu_in_progress()), canfd_pause); }};
    return CanBackend{zqwl_can_send, zqwl_can_receive, zqwl_can_discard, exchange_lock(),
                      [](uint32_t can_id, uint8_t frames) {
                          return receive_time(can2_receive_plan(can_id, frames).attempts, can2_pause);
                      }};
}

} // namespace

ZqwlResult<CanBackend> zqwl_setup(std::string_view port_name, uint32_t arb_rate, uint32_t data_rate, bool canfd) {
    auto arb_code = zqwl_arbitration_code(arb_rate);
    if (!arb_code) return std::unexpected(arb_code.error());
    auto data_code = zqwl_data_code(data_rate);
    if (!data_code) return std::unexpected(data_code.error());
    const ChannelSettings wanted{arb_rate, data_rate, canfd};

    auto ready = with_adapter([&](ZqwlAdapter &a) -> ZqwlResult<void> {
        a.close_if_gone();
        if (a.is_open_on(port_name)) {
            if (a.settings == wanted) {
                TLOG_INFO(T, "ZQWL device already open on {}, reusing connection", port_name);
                a.clear();
                return {};
            }
            TLOG_INFO(T, "ZQWL device already open on {}, reconfiguring the channel", port_name);
            return set_up_channel(a, *arb_code, *data_code, wanted);
        }
        a.close();
        if (auto opened = a.open_port(port_name, kLineRate); !opened) return opened;
        return set_up_channel(a, *arb_code, *data_code, wanted);
    });
    if (!ready) return std::unexpected(ready.error());
    return initialized(port_name, arb_rate, data_rate, canfd);
}

ZqwlResult<CanBackend> zqwl_setup_over(std::unique_ptr<ZqwlLink> link, std::string_view name, uint32_t arb_rate,
                                       uint32_t data_rate, bool canfd) {
    auto arb_code = zqwl_arbitration_code(arb_rate);
    if (!arb_code) return std::unexpected(arb_code.error());
    auto data_code = zqwl_data_code(data_rate);
    if (!data_code) return std::unexpected(data_code.error());
    auto ready = with_adapter([&](ZqwlAdapter &a) -> ZqwlResult<void> {
        a.close();
        a.adopt(std::move(link), name);
        return set_up_channel(a, *arb_code, *data_code, ChannelSettings{arb_rate, data_rate, canfd});
    });
    if (!ready) return std::unexpected(ready.error());
    return initialized(name, arb_rate, data_rate, canfd);
}

size_t zqwl_frames_held(const std::function<bool(uint32_t can_id)> &which) {
    return with_adapter([&](const ZqwlAdapter &a) { return a.rx.count_frames_if(which); });
}

ZqwlResult<void> zqwl_init(std::string_view port_name, uint32_t arb_rate, uint32_t data_rate, bool canfd) {
    auto backend = zqwl_setup(port_name, arb_rate, data_rate, canfd);
    if (!backend) return std::unexpected(backend.error());
    set_can_backend(std::move(*backend));
    return {};
}

bool zqwl_in_use() { return can_handler_open() && can_slots_hold(exchange_lock()); }

bool zqwl_is_open() {
    return with_adapter([](const ZqwlAdapter &a) { return a.is_open(); });
}

void zqwl_close() {
    with_adapter([](ZqwlAdapter &a) {
        if (!a.close()) return;
        TLOG_INFO(T, "ZQWL CAN device closed");
        adapter_sleep_for(100ms); // the adapter settles before anyone opens it again
    });
}

ZqwlResult<std::vector<ZqwlDeviceInfo>> list_zqwl_ports() {
    auto ports = enumerate_serial_ports();
    if (!ports) return zqwl_io_fail(fmt::format("Failed to list ports: {}", ports.error().message));
    std::vector<ZqwlDeviceInfo> found;
    for (auto &p : *ports) {
        if (p.kind != SerialPortEntry::Kind::Usb || p.vid != kZqwlVendorId || model(p.pid) == nullptr) continue;
        found.push_back({std::move(p.name), std::move(p.serial_number), p.pid, p.vid, p.pid});
    }
    return found;
}

bool zqwl_supports_canfd(uint16_t product_id) {
    const auto *m = model(product_id);
    return m != nullptr && m->canfd;
}

uint8_t zqwl_channel_count(uint16_t product_id) {
    const auto *m = model(product_id);
    return m != nullptr ? m->channels : 0;
}

} // namespace torva
