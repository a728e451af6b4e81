#include "dfu/vorn1_update.h"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/pause.h"
#include "core/runtime.h"
#include "core/text.h"
#include "dfu/device_registry.h"
#include "dfu/ota_transfer.h"
#include "dfu/timings_slot.h"
#include "dfu/vorn2_update.h"
#include "proto/requests.h"

namespace torva {
namespace {

namespace pb = proto::pb;

constexpr auto T = kDfuTarget;
constexpr uint32_t kBootloaderRate = 115200;
constexpr int kTriggerAttempts = 5;
// The identity reader ends at once when stopped (its read wakes on the stop);
// this only bounds the wait for it.
constexpr auto kReaderEndWait = std::chrono::seconds(2);

// `n` times `unit`, held below what a sleep can take.
std::chrono::milliseconds times(std::chrono::milliseconds unit, uint64_t n) {
    constexpr uint64_t kMaxMs = uint64_t{1} << 50; // about 35,000 years
    const auto per = static_cast<uint64_t>(std::max<int64_t>(unit.count(), 0));
    if (per != 0 && n > kMaxMs / per) return std::chrono::milliseconds(kMaxMs);
    return std::chrono::milliseconds(static_cast<int64_t>(n * per));
}

// Runs listen_serial_stream on the main pool. The future is ready once the
// task has let go of the port and of what the sink holds.
std::future<void> spawn_serial_reader(SerialReader reader, std::stop_token stop, SerialDataSink sink) {
    std::promise<void> done;
    auto ended = done.get_future();
    spawn_detached([reader = std::move(reader), stop = std::move(stop), sink = std::move(sink),
                    done = std::move(done)]() mutable {
        listen_serial_stream(reader, stop, sink);
        reader.reset();
        sink = nullptr;
        done.set_value();
    });
    return ended;
}

// Logs what the hand says while the protobuf link is reopened for the update.
void log_received_messages(proto::MessageStream &messages, const std::stop_token &stop) {
    while (!stop.stop_requested()) {
        auto got = messages.recv(std::chrono::steady_clock::time_point::max(), stop);
        if (!got) return;
        if (const auto *lag = std::get_if<Lagged>(&*got)) {
            TLOG_ERROR(T, "Error receiving message: channel lagged by {}", lag->missed);
            continue;
        }
        const auto &envelope = std::get<proto::ParsedMessage>(*got).envelope;
        TLOG_DEBUG(T, "Received message: {}", envelope);
        const auto *msg = envelope.torva.get_if<pb::UMtrToApp>();
        if (msg && msg->has_hand_info_resp())
            TLOG_INFO(T, "SN: {}, fwVersion: {}", msg->hand_info_resp().board_sn(), msg->hand_info_resp().fw_version());
    }
}

// The reader's sink during the update: bytes that arrive before the trigger
// (the reboot, the bootloader wait) are stale and dropped; later ones go to
// the transfer's parser.
class TriggeredSink {
  public:
    TriggeredSink(std::shared_ptr<DfuSession> session, uint8_t slave)
        : session_(std::move(session)), slave_(slave), label_(std::to_string(slave)),
          parser_(std::make_unique<proto::MsgParser>(label_, proto::ParserType::Torva)) {}

    proto::MessageStream subscribe() { return parser_->subscribe(); }

    // forward_triggered_serial_data
    void operator()(std::vector<uint8_t> bytes) {
        bool triggered = false;
        {
            std::lock_guard lock(session_->mutex);
            triggered = session_->triggered;
        }
        if (!triggered) {
            TLOG_DEBUG(T, "[{}] Discarding pre-trigger stale raw serial data: {}", slave_, hex_byte_list(bytes));
            return;
        }
        TLOG_DEBUG(T, "[{}] Received raw serial data, {} bytes: {}", slave_, bytes.size(), hex_byte_list(bytes));
        parser_->push_data(label_, bytes);
    }

  private:
    const std::shared_ptr<DfuSession> session_;
    const uint8_t slave_;
    const std::string label_;
    const std::unique_ptr<proto::MsgParser> parser_;
};

// Starts the reader and the OTA transfer on the reopened port, which becomes
// the session's: it is released when the update ends.
void start_listen_dfu_resp(const std::shared_ptr<DfuSession> &session, const std::shared_ptr<TransferPort> &port,
                           OtaImageFile image, uint8_t slave, std::chrono::milliseconds request_pause) {
    TLOG_DEBUG(T, "[{}] start_listen_dfu_resp, file_size: {}, crc32: 0x{:x}, version: {}", slave, image.image_size(),
               image.crc32(), image.version());
    std::stop_source abort, listen;
    {
        std::lock_guard lock(session->mutex);
        session->abort_token = abort;
        session->listen_token = listen;
        session->port = port;
    }
    auto sink = std::make_shared<TriggeredSink>(session, slave);
    TLOG_DEBUG(T, "[{}] Start listening for parse resp stream", slave);
    spawn_detached([inputs = OtaTransferInputs{sink->subscribe(), std::move(image), abort.get_token(), session, port,
                                               slave, request_pause}]() mutable {
        handle_protobuf_dfu_resp(std::move(inputs));
    });
    TLOG_DEBUG(T, "[{}] Start listening for serial stream", slave);
    spawn_detached([port, token = listen.get_token(), sink = std::move(sink)] {
        listen_transfer_port(port, token, [&sink](std::vector<uint8_t> bytes) { (*sink)(std::move(bytes)); });
    });
}

// A stop_dfu of the slave ends the start's waits: the start returns with this.
std::unexpected<Error> stopped_by_stop_dfu(uint8_t slave) {
    TLOG_INFO(T, "[{}] start_dfu stopped by stop_dfu", slave);
    return fail("Stopped by stop_dfu");
}

// A protobuf start that ends before the hand was sent into its bootloader
// leaves the handler as it found it: the start's halves go (its hold of the
// port with them), then the handler's link is opened again.
void give_link_back(Vorn1Start &s) {
    DeviceContext *owner = std::exchange(s.link_owner, nullptr);
    if (owner == nullptr) return;
    s.reader.reset();
    s.writer.reset();
    if (auto opened = owner->open_protobuf_link(); !opened) {
        TLOG_ERROR(T,
                   "[{}] start_dfu could not open the handler's link on {} again: {}; the handler has no connection "
                   "left",
                   s.slave, s.port_name, opened.error().message);
        return;
    }
    TLOG_DEBUG(T,
               "[{}] start_dfu ended before the hand was sent into its bootloader: the handler's link on {} is "
               "open again",
               s.slave, s.port_name);
}

// The protobuf way in: the hand reboots into its bootloader and its port
// goes away for a while.
Result<std::shared_ptr<TransferPort>> reboot_over_protobuf(Vorn1Start &s, const Vorn1Timings &timings,
                                                           const std::stop_token &stop) {
    if (!s.reader || !s.writer) return fail("error route");
    // Stopped since the begin: the hand has been told nothing yet.
    if (stop.stop_requested()) {
        give_link_back(s);
        return stopped_by_stop_dfu(s.slave);
    }
    TLOG_INFO(T, "[{}] send enter OTA mode command via legacy Protobuf connection", s.slave);
    if (auto frame = proto::build_enter_ota_frame(s.slave); frame) (void)serial_write_and_pause(s.writer, *frame);
    TLOG_DEBUG(T, "drop protobuf legacy serial handles");
    s.reader.reset();
    s.writer.reset();
    // The hand reboots: the handler's link cannot be opened again.
    const bool handler_link_lost = std::exchange(s.link_owner, nullptr) != nullptr;
    const auto ended = [&](std::unexpected<Error> why) {
        if (handler_link_lost)
            TLOG_WARN(T,
                      "[{}] start_dfu ended after the hand was sent into its bootloader: the handler has no "
                      "connection left",
                      s.slave);
        return why;
    };
    TLOG_INFO(T, "waiting for device to reboot and virtual port to re-mount (up to {}s)...", s.wait_secs);
    const uint64_t tries = vorn1_reopen_tries(s.wait_secs);
    for (uint64_t attempt = 1;; ++attempt) {
        auto port = TransferPort::open(s.port_name, kBootloaderRate);
        if (port) return port;
        if (attempt >= tries) return ended(failf("Failed to re-open serial port {} after device reboot", s.port_name));
        if (!pause_unless_stopped(timings.reopen_pause, stop)) return ended(stopped_by_stop_dfu(s.slave));
    }
}

// The Modbus way in: holding register 900 := 1, then the port is reopened once.
Result<std::shared_ptr<TransferPort>> reboot_over_modbus(Vorn1Start &s, const Vorn1Timings &timings,
                                                         const std::stop_token &stop) {
    DeviceContext &ctx = *s.ctx;
    if (!ctx.rtu) return fail("not a Modbus device");
    (void)ctx.write_single_register(s.slave, kEnterOtaRegister, 1, false);
    TLOG_DEBUG(T, "close modbus serial port");
    if (auto closed = ctx.close_modbus(); !closed) return std::unexpected(closed.error());
    TLOG_INFO(T, "wait {}s for device to enter OTA mode", s.wait_secs);
    if (!pause_unless_stopped(times(timings.wait_unit, s.wait_secs), stop))
        return stopped_by_stop_dfu(s.slave);
    TLOG_DEBUG(T, "re-open serial port: {:?}", s.port_name);
    return TransferPort::open(s.port_name, kBootloaderRate);
}

} // namespace

Vorn1Timings vorn1_timings() { return TimingsSlot<Vorn1Timings>::get().load(); }

void set_vorn1_timings(const Vorn1Timings &timings) { TimingsSlot<Vorn1Timings>::get().store(timings); }

uint64_t vorn1_reopen_tries(uint64_t wait_secs) {
    const uint64_t tries = wait_secs > std::numeric_limits<uint64_t>::max() / 5 ? std::numeric_limits<uint64_t>::max()
                                                                                 : wait_secs * 5;
    return tries < 16 ? 15 : tries;
}

Result<OtaImageFile> load_vorn1_image(std::string_view path) {
    if (auto ok = check_firmware_path(path); !ok) return std::unexpected(ok.error());
    auto image = load_ota_file(path);
    if (!image) TLOG_ERROR(T, "Error loading ota file: {}", image.error().message);
    return image;
}

Result<void> start_dfu_vorn1(DfuStartCall &call, Vorn1Start s) {
    const Vorn1Timings timings = vorn1_timings();
    auto begun = begin_dfu(call, std::move(s.state_hook), std::move(s.progress_hook), DfuFlow::Vorn1);
    if (!begun) {
        give_link_back(s);
        return std::unexpected(begun.error());
    }
    const std::shared_ptr<DfuSession> &session = begun->session;
    DfuSessionGuard guard(session);
    // A stop_dfu asks the start to end: its waits end at once (the stop then
    // ends the transfer already handed to its tasks).
    std::stop_token stop;
    {
        std::lock_guard lock(session->mutex);
        stop = session->start_stop.get_token();
    }

    auto port = s.ctx ? reboot_over_modbus(s, timings, stop) : reboot_over_protobuf(s, timings, stop);
    if (!port) return std::unexpected(port.error());
    start_listen_dfu_resp(session, *port, std::move(s.image), s.slave, timings.request_pause);
    guard.disarm(); // the transfer's tasks carry the update from here on

    TLOG_INFO(T, "waiting {:.1f}s for Bootloader to get ready...",
              std::chrono::duration<double>(timings.bootloader_wait).count());
    if (!pause_unless_stopped(timings.bootloader_wait, stop)) return stopped_by_stop_dfu(s.slave);
    TLOG_INFO(T, "[{}] send enter OTA mode command (trigger/awaken)", s.slave);
    {
        std::lock_guard lock(session->mutex);
        session->triggered = true;
    }
    // The same request as before the reboot, to the motor board whatever the slave id.
    auto trigger = proto::build_enter_ota_frame(proto::kModuleApp);
    if (!trigger) return std::unexpected(trigger.error());
    for (int attempt = 1; attempt <= kTriggerAttempts; ++attempt) {
        DfuState state;
        {
            std::lock_guard lock(session->mutex);
            state = session->state;
        }
        if (state != DfuState::Starting) {
            TLOG_INFO(T, "[{}] DFU state transitioned to {}, stopping trigger retries", s.slave, to_text(state));
            break;
        }
        TLOG_INFO(T, "[{}] Sending trigger/awaken attempt {}/{}", s.slave, attempt, kTriggerAttempts);
        (void)(*port)->write_and_pause(*trigger);
        if (!pause_unless_stopped(timings.trigger_pause, stop)) return stopped_by_stop_dfu(s.slave);
    }
    return {};
}

Result<void> start_dfu_protobuf_device(DeviceContext &ctx, DfuStartCall &call, std::string_view path,
                                       uint64_t wait_secs, DfuStateHook state_hook, DfuProgressHook progress_hook) {
    const uint8_t slave = call.slave();
    // A bad file changes nothing: the link stays as it is.
    auto image = load_vorn1_image(path);
    if (!image) return std::unexpected(image.error());
    // Held before the link is let go: a stop_dfu made from here on waits
    // until this start has put back what it took.
    if (auto held = call.hold_record(); !held) return held;
    const Vorn1Timings timings = vorn1_timings();
    const std::stop_token stop = call.stop_token();
    Vorn1Start s{.port_name = ctx.port_name,
                 .image = std::move(*image),
                 .state_hook = std::move(state_hook),
                 .progress_hook = std::move(progress_hook),
                 .ctx = nullptr,
                 .reader = {},
                 .writer = {},
                 .wait_secs = wait_secs,
                 .slave = slave,
                 .link_owner = &ctx};
    // Stopped before the begin: the link back, then the start's Info line.
    const auto stopped = [&] {
        give_link_back(s);
        (void)call.stopped();
        return fail("Stopped by stop_dfu");
    };
    (void)ctx.close_modbus(stop);
    if (stop.stop_requested()) return stopped();
    auto halves = open_serial_port(ctx.port_name, ctx.serial_baudrate);
    if (!halves) {
        give_link_back(s);
        return std::unexpected(halves.error());
    }
    std::tie(s.reader, s.writer) = std::move(*halves);

    const std::string label = std::to_string(slave);
    auto parser = std::make_shared<proto::MsgParser>(label, proto::ParserType::Torva);
    std::stop_source log_stop;
    spawn_detached([messages = parser->subscribe(), stop = log_stop.get_token()]() mutable {
        log_received_messages(messages, stop);
    });
    std::stop_source reader_stop;
    auto reader_ended = spawn_serial_reader(s.reader, reader_stop.get_token(),
                                            [parser = std::move(parser), label](std::vector<uint8_t> bytes) {
                                                parser->push_data(label, bytes); // forward_serial_data
                                            });

    // Written here, not by a task of its own: once this start returns, or
    // a stop has been reported, nothing of it writes to the port.
    pb::UAppToMtr request;
    request.mutable_hand_info_req()->set_req(true);
    if (!stop.stop_requested())
        if (auto frame = proto::encode_app_to_mtr(request, slave); frame)
            if (auto sent = serial_write(s.writer, *frame); !sent)
                TLOG_ERROR(T, "serial_write failed: {}", sent.error().message);
    (void)pause_unless_stopped(timings.hand_info_wait, stop);
    reader_stop.request_stop();
    log_stop.request_stop();
    // The start reopens this port: the reader lets it go first.
    (void)reader_ended.wait_for(kReaderEndWait);
    if (stop.stop_requested()) return stopped();

    return start_dfu_vorn1(call, std::move(s));
}

} // namespace torva
