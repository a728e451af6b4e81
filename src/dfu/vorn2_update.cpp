/*
 * Takes a hand through its bootloader update, from the checks on link and image to the transfer.
 * start_dfu_vorn2 refuses bad input first, then begins a session, reads the serial rate while the
 * hand still answers, sends the switch and parts by protocol. On CAN the calling thread runs the
 * command and reply loop to its end. On a serial line the Modbus connection is closed, the port
 * reopened and a detached reader left to answer the hand after the start has returned. The session
 * is shared with other threads, so its fields and hooks are touched under its lock, and a guard
 * covers it until a path succeeds.
 */
#include "dfu/vorn2_update.h"

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "device/settings.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_replies.h"
#include "dfu/firmware_file.h"
#include "dfu/timings_slot.h"
#include "dfu/transfer_port.h"

namespace torva {
namespace {

constexpr auto T = kDfuTarget;
constexpr Baudrate kFallbackRate = Baudrate::Baud460800;

bool is_can(ProtocolType p) { return p == ProtocolType::Can || p == ProtocolType::CanFd; }

// The rate the hand's bootloader speaks on its RS-485 line, read before it
// enters the bootloader.
Baudrate bootloader_rate(DeviceContext &ctx, uint8_t slave, ProtocolType protocol) {
    if (protocol != ProtocolType::Modbus) return kFallbackRate;
    // The read needs the Modbus connection, which start_serial_transfer closes later. A failure is
    // no reason to stop: a hand already in its bootloader may not answer, and the fallback rate is
    // then the first one tried.
    auto code = get_serial_port_baudrate(ctx, slave);
    if (!code) {
        TLOG_WARN(T, "[{}] Failed to get device baudrate: {}, using default 460800", slave, code.error().message);
        return kFallbackRate;
    }
    TLOG_INFO(T, "[{}] Device baudrate: {}", slave, to_text(*code));
    return *code;
}

// One opening of the port for the bootloader, with its reader task.
struct SerialAttempt {
    std::shared_ptr<TransferPort> port;
    std::stop_source listen;
    std::shared_ptr<DfuReplySink> sink;
};

// Opens the port at `bps`, makes it the session's and starts the reader that
// answers the replies.
Result<SerialAttempt> open_for_bootloader(const std::shared_ptr<DfuSession> &session, const std::string &port_name,
                                          uint32_t bps, uint8_t slave,
                                          const std::shared_ptr<const std::vector<uint8_t>> &image) {
    auto port = TransferPort::open(port_name, bps);
    if (!port) return std::unexpected(port.error());
    SerialAttempt a{std::move(*port), {}, nullptr};
    {
        // Port and stop source are published under one lock, so a thread that takes the mutex sees
        // both from the same opening. Copies of a stop source share one stop state: a stop
        // requested through the session's copy also reaches the reader's token.
        std::lock_guard lock(session->mutex);
        session->listen_token = a.listen;
        session->port = a.port;
    }
    a.sink = std::make_shared<DfuReplySink>(image, a.port, session, slave, a.listen.get_token());
    // The task holds its own shared pointers to port and sink, because the SerialAttempt is gone
    // once the start returns while the reader goes on.
    spawn_detached([port = a.port, token = a.listen.get_token(), sink = a.sink] { listen_dfu_replies(port, token, sink); });
    return a;
}

// An opening that got no answer: its reader ends and the port is let go; the
// update goes on.
void give_up(DfuSession &session, SerialAttempt &a) {
    // The reader is told to stop before its port is released, so the release finds it already
    // asked to end.
    a.listen.request_stop();
    {
        std::lock_guard lock(session.mutex);
        // The session forgets the port only if it still holds this opening's; a port set by
        // someone else stays.
        if (session.port == a.port) session.port.reset();
    }
    a.port->release();
}

void log_get_info(uint8_t slave, std::span<const uint8_t> get_info) {
    TLOG_DEBUG(T, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave, get_info.size(),
               hex_byte_list(get_info));
}

// GetInfo to a hand that may be in its bootloader already: true once it has
// answered with DeviceInfo (the sink carries the update on from there).
bool bootloader_answers(SerialAttempt &a, uint8_t slave, std::span<const uint8_t> get_info,
                        const Vorn2Timings &timings, const std::stop_token &stop) {
    // With the default timings this is at most three sends and about three seconds of waiting per
    // rate. A stop is looked at before each send, and the wait gets the token too.
    for (int attempt = 1; attempt <= timings.get_info_tries && !stop.stop_requested(); ++attempt) {
        // The sink hears of the repeat before the bytes go out, so it knows of it before an answer
        // can arrive.
        if (attempt > 1) a.sink->repeating_get_info();
        log_get_info(slave, get_info);
        // A failed write is only logged. The wait still runs and the next try sends again, so one
        // bad write does not end the update.
        if (auto w = a.port->write(get_info); !w) TLOG_ERROR(T, "serial_write failed: {}", w.error().message);
        if (a.sink->wait_device_info(timings.get_info_wait, stop)) return true;
        TLOG_WARN(T, "[{}] No DeviceInfo reply within {} ms ({}/{})", slave, timings.get_info_wait.count(), attempt,
                  timings.get_info_tries);
    }
    return false;
}

// Closes the Modbus connection and reopens the port for the bootloader. A
// hand that took the switch gets GetInfo once and answers in its own time;
// one that did not answer the switch must answer GetInfo here, at the
// bootloader's rate or else at the handler's own.
Result<void> start_serial_transfer(DeviceContext &ctx, const std::shared_ptr<DfuSession> &session, uint8_t slave,
                                   Baudrate rate, bool switched, std::shared_ptr<const std::vector<uint8_t>> image,
                                   std::span<const uint8_t> get_info, const std::stop_token &stop) {
    // Copied before the close, so the second rate does not depend on what the close leaves in the
    // context.
    const uint32_t own_rate = ctx.serial_baudrate;
    TLOG_DEBUG(T, "close modbus serial port");
    if (auto closed = ctx.close_modbus(); !closed) return closed;
    const std::string port_name = ctx.port_name;
    std::vector<uint32_t> rates{baudrate_to_bps(rate)};
    // Example: the rate read went unanswered, so the list starts with 460800; a handler at 115200
    // gives {460800, 115200}, one at 460800 or with rate 0 leaves a single entry. After a switch
    // that was taken only the first rate is used.
    if (!switched && own_rate != 0 && own_rate != rates.front()) rates.push_back(own_rate);
    const Vorn2Timings timings = vorn2_timings();
    for (size_t i = 0; i < rates.size(); ++i) {
        if (i == 0)
            TLOG_INFO(T, "[{}] re-opening serial port: {:?} with baudrate: {}", slave, port_name, to_text(rate));
        else
            TLOG_INFO(T, "[{}] re-opening serial port: {:?} at the handler's baudrate: {}", slave, port_name, rates[i]);
        auto attempt = open_for_bootloader(session, port_name, rates[i], slave, image);
        if (!attempt) return std::unexpected(attempt.error());
        if (switched) {
            log_get_info(slave, get_info);
            // Success here means only that GetInfo was written. Port and sink live on in the
            // reader, which handles the replies.
            return attempt->port->write(get_info);
        }
        if (bootloader_answers(*attempt, slave, get_info, timings, stop)) return {};
        // The port must be let go before the next round opens the same one at another rate. It
        // also comes before the stop check, so a stopped start leaves no opening behind.
        give_up(*session, *attempt);
        if (stop.stop_requested()) return fail("Stopped by stop_dfu");
    }
    TLOG_ERROR(T, "[{}] The hand answered neither the bootloader switch nor GetInfo", slave);
    return fail("No response from the bootloader");
}

} // namespace

// An error means only that the switch was not confirmed; start_dfu_vorn2 logs it and goes on to
// GetInfo. CAN 2.0 has its own parameter frame, while Modbus and CAN FD share the register write.
Result<void> enter_ota_mode(DeviceContext &ctx, uint8_t slave) {
    TLOG_WARN(T, "send EnterOta command, slave_id: {}, protocol: {}", slave, to_text(ctx.protocol));
    if (ctx.protocol == ProtocolType::Can) {
        auto id = can2_identifier(slave, CanCommand::ParamConfig, kCanChannelAll);
        if (!id) return std::unexpected(id.error());
        const std::array<uint8_t, 2> data{static_cast<uint8_t>(CanParam::EnterOta), 1};
        auto reply = can2_request(Can2Reply::Acknowledge, slave, *id, data, 1);
        if (!reply) return std::unexpected(reply.error());
        TLOG_DEBUG(T, "enter_ota_mode, resp_can_id: {:02X}, data: {}", reply->can_id, dec_byte_list(reply->data));
        return {};
    }
    if (ctx.rtu || ctx.use_canfd) {
        TLOG_DEBUG(T, "Sending Modbus EnterOta command to register: 0x{:04X}", kEnterOtaRegister);
        return ctx.write_single_register(slave, kEnterOtaRegister, 1, false);
    }
    return fail("Operation requires Modbus or CAN FD protocol");
}

Vorn2Timings vorn2_timings() { return TimingsSlot<Vorn2Timings>::get().load(); }

void set_vorn2_timings(const Vorn2Timings &timings) { TimingsSlot<Vorn2Timings>::get().store(timings); }

Result<void> run_can_dfu_transfer(DeviceContext &ctx, DfuSession &session, uint8_t slave, ProtocolType protocol,
                                  std::span<const uint8_t> image, std::span<const uint8_t> get_info,
                                  int get_info_tries, const std::stop_token &stop) {
    const DfuTransfer transfer{image, dfu_image_crc32(image), slave, protocol, DfuLink::Can};
    auto reply = ctx.can_transfer(slave, get_info);
    int get_info_sent = 1;
    // Counting starts at 2 because the first GetInfo has gone out above. With three tries the loop
    // sends at most two more; with one it is skipped. If all fail, the last error is returned at
    // the top of the exchange loop.
    for (int attempt = 2; !reply && attempt <= get_info_tries && !stop.stop_requested(); ++attempt) {
        TLOG_WARN(T, "[{}] No DeviceInfo reply: {} ({}/{})", slave, reply.error().message, attempt - 1,
                  get_info_tries);
        reply = ctx.can_transfer(slave, get_info);
        ++get_info_sent;
    }
    // GetInfo goes out only until the first DeviceInfo: a DeviceInfo after
    // that answers a GetInfo sent earlier (late, or one an earlier update
    // gave up on) and would start the upgrade over. Each exchange drops at
    // most as many as GetInfos went out, and waits on for its own reply.
    const auto late_device_info = [slave, get_info_sent] {
        // True drops the frame, false takes it as the command's reply. Each call of the outer
        // lambda makes a filter with a fresh count: after two GetInfos, a command may drop two
        // DeviceInfos and a third is taken as its reply. Data that does not decode is let through,
        // so the loop reports the error.
        return [slave, left = get_info_sent](std::span<const uint8_t> data) mutable {
            if (left == 0) return false;
            auto decoded = decode_dfu_response(slave, data);
            if (!decoded || !std::holds_alternative<DfuDeviceInfo>(*decoded)) return false;
            --left;
            TLOG_DEBUG(T, "[{}] DeviceInfo again, the answer to a repeated GetInfo: ignored", slave);
            return true;
        };
    };
    std::optional<uint32_t> asked; // the offset the last TransferData replies asked for
    int asks = 0;                  // how many of them in a row
    for (;;) {
        if (!reply) return std::unexpected(reply.error());
        auto decoded = decode_dfu_response(slave, *reply);
        if (!decoded) return std::unexpected(decoded.error());
        if (const auto *data = std::get_if<DfuTransferDataReply>(&*decoded)) {
            // An empty `asked` equals no offset, so the first request counts 1. If offset 4096 is
            // asked for again and again, five requests are answered and the sixth ends the
            // transfer. Another offset sets the count back to 1; replies of other kinds leave it
            // as it is.
            asks = asked == data->next_offset ? asks + 1 : 1;
            asked = data->next_offset;
            if (asks > kMaxSameOffsetAsks) {
                TLOG_ERROR(T, "[{}] The bootloader asked for offset {} {} times in a row; giving up", slave,
                           data->next_offset, asks);
                return fail("The bootloader keeps asking for the same offset");
            }
        }
        auto action = dfu_reply_action(transfer, *decoded);
        if (!action) return std::unexpected(action.error());
        if (action->state || action->end) {
            // The states are set before a failure is returned, so the session shows them even when
            // the exchange ends in an error.
            session.locked([&] {
                if (action->state) session.set_state(*action->state);
                if (action->end) session.set_state(*action->end);
            });
        }
        if (action->failure) return std::unexpected(*action->failure);
        if (action->end) return {};
        // Checked after the end, so an update that has just finished counts as done even if a stop
        // came in meanwhile.
        if (stop.stop_requested()) {
            TLOG_INFO(T, "[{}] DFU transfer stopped by stop_dfu", slave);
            return fail("Stopped by stop_dfu");
        }
        reply = ctx.can_transfer(slave, action->command, late_device_info());
        // Progress is reported only once the hand has answered the command. A failed exchange
        // reports none and ends at the top of the loop.
        if (reply && action->progress) {
            session.locked([&] {
                session.set_state(DfuState::Transfer);
                session.notify_progress(*action->progress);
            });
        }
    }
}

Result<void> start_dfu_vorn2(DeviceContext &ctx, DfuStartCall &call, std::string_view path, DfuStateHook state_hook,
                             DfuProgressHook progress_hook) {
    const uint8_t slave = call.slave();
    if (!ctx.rtu && !ctx.use_canfd && ctx.protocol != ProtocolType::Can) {
        TLOG_DEBUG(T, "start_dfu_vorn2, but is not Modbus or CAN device");
        return fail("invalid protocol type");
    }
    // Only four bits of a CAN 2.0 identifier carry the slave id: refused
    // before a bootloader switch could reach another hand.
    if (!ctx.use_canfd && ctx.protocol == ProtocolType::Can && slave > 15) {
        TLOG_ERROR(T, "[{}] start_dfu: a CAN 2.0 slave id must be 0-15", slave);
        return fail("Invalid slave ID");
    }
    if (auto ok = check_firmware_path(path, "start_dfu_vorn2"); !ok) return ok;
    auto loaded = load_dfu_file(path);
    if (!loaded) return std::unexpected(loaded.error());
    // Shared, because on a serial line the image is still needed after this function has returned.
    auto image = std::make_shared<const std::vector<uint8_t>>(std::move(*loaded));

    TLOG_INFO(T, "[{}] start_dfu", slave);
    auto begun = begin_dfu(call, std::move(state_hook), std::move(progress_hook), DfuFlow::Vorn2);
    if (!begun) return std::unexpected(begun.error());
    DfuSession &session = *begun->session;
    // From here on, a return without disarm leaves the session to the guard, so a new early exit
    // needs no cleanup of its own.
    DfuSessionGuard guard(begun->session);

    const ProtocolType protocol = ctx.protocol;
    TLOG_INFO(T, "[{}] enter OTA mode, protocol type: {}", slave, to_text(protocol));
    Baudrate rate = kFallbackRate;
    std::stop_token stop;
    {
        std::lock_guard lock(session.mutex);
        // A default stop token can never report a stop, so the session's own is fetched before the
        // first wait.
        stop = session.start_stop.get_token();
        if (is_can(protocol)) count_can_update(session);
    }
    if (!is_can(protocol)) rate = bootloader_rate(ctx, slave, protocol);
    auto entered = enter_ota_mode(ctx, slave);
    if (!entered)
        TLOG_WARN(T, "[{}] No answer to the bootloader switch ({}); asking whether the hand is in its bootloader",
                  slave, entered.error().message);

    auto get_info = build_get_info_cmd(slave, protocol);
    if (!get_info) return std::unexpected(get_info.error());
    if (is_can(protocol)) {
        // A hand that took the switch is asked once; otherwise the configured number of tries
        // applies, three by default.
        const int tries = entered ? 1 : vorn2_timings().get_info_tries;
        auto done = run_can_dfu_transfer(ctx, session, slave, protocol, *image, *get_info, tries, stop);
        if (done) guard.disarm();
        return done;
    }
    auto started =
        start_serial_transfer(ctx, begun->session, slave, rate, entered.has_value(), std::move(image), *get_info, stop);
    // On a serial line this means the transfer is under way, not finished: the session now belongs
    // to the reader's side, and the guard must not end it.
    if (started) guard.disarm();
    return started;
}

} // namespace torva
