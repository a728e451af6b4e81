#include "dfu/vorn2_update.h"

#include <array>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "can/dfu_in_progress.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "device/settings.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_replies.h"
#include "dfu/firmware_file.h"
#include "link/serial_link.h"

namespace torva {
namespace {

constexpr auto T = kDfuTarget;
constexpr Baudrate kFallbackRate = Baudrate::Baud460800;

bool is_can(ProtocolType p) { return p == ProtocolType::Can || p == ProtocolType::CanFd; }

// The rate the hand's bootloader speaks on its RS-485 line, read before it
// enters the bootloader.
Baudrate bootloader_rate(DeviceContext &ctx, uint8_t slave, ProtocolType protocol) {
    if (protocol != ProtocolType::Modbus) return kFallbackRate;
    auto code = get_serial_port_baudrate(ctx, slave);
    if (!code) {
        TLOG_WARN(T, "[{}] Failed to get device baudrate: {}, using default 460800", slave, code.error().message);
        return kFallbackRate;
    }
    TLOG_INFO(T, "[{}] Device baudrate: {}", slave, to_text(*code));
    return *code;
}

// Reopens the port for the bootloader, starts the reader that answers the
// replies and writes GetInfo.
Result<void> start_serial_transfer(DeviceContext &ctx, DfuSession &session, std::shared_ptr<DfuSession> shared,
                                   uint8_t slave, Baudrate rate, std::vector<uint8_t> image,
                                   std::span<const uint8_t> get_info) {
    TLOG_DEBUG(T, "close modbus serial port");
    if (auto closed = ctx.close_modbus(); !closed) return closed;
    const std::string port_name = ctx.port_name;
    TLOG_INFO(T, "[{}] re-opening serial port: {:?} with baudrate: {}", slave, port_name, to_text(rate));
    auto halves = open_serial_port(port_name, baudrate_to_bps(rate));
    if (!halves) return std::unexpected(halves.error());
    auto [reader, writer] = std::move(*halves);

    std::stop_source listen;
    {
        std::lock_guard lock(session.mutex);
        session.listen_token = listen;
    }
    auto sink = std::make_shared<DfuReplySink>(std::move(image), writer, std::move(shared), slave, listen.get_token());
    spawn_detached([reader, token = listen.get_token(), sink] { listen_dfu_replies(reader, token, sink); });

    TLOG_DEBUG(T, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave, get_info.size(),
               hex_byte_list(get_info));
    return serial_write(writer, get_info);
}

} // namespace

Result<void> enter_ota_mode(DeviceContext &ctx, uint8_t slave) {
    TLOG_WARN(T, "send EnterOta command, slave_id: {}, protocol: {}", slave, to_text(ctx.protocol));
    if (ctx.protocol == ProtocolType::Can) {
        auto id = can2_identifier(slave, CanCommand::ParamConfig, kCanChannelAll);
        if (!id) return std::unexpected(id.error());
        const std::array<uint8_t, 2> data{static_cast<uint8_t>(CanParam::EnterOta), 1};
        auto reply = can_request(CanReplyKey::identifier(*id), slave, *id, data, *id, 1);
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

Result<void> run_can_dfu_transfer(DeviceContext &ctx, DfuSession &session, uint8_t slave, ProtocolType protocol,
                                  std::span<const uint8_t> image, std::span<const uint8_t> get_info) {
    const DfuTransfer transfer{image, dfu_image_crc32(image), slave, protocol, DfuLink::Can};
    auto reply = ctx.can_transfer(slave, get_info);
    for (;;) {
        if (!reply) return std::unexpected(reply.error());
        auto decoded = decode_dfu_response(slave, *reply);
        if (!decoded) return std::unexpected(decoded.error());
        auto action = dfu_reply_action(transfer, *decoded);
        if (!action) return std::unexpected(action.error());
        if (action->state || action->end) {
            std::lock_guard lock(session.mutex);
            if (action->state) session.set_state(*action->state);
            if (action->end) session.set_state(*action->end);
        }
        if (action->failure) return std::unexpected(*action->failure);
        if (action->end) return {};
        reply = ctx.can_transfer(slave, action->command);
        if (reply && action->progress) {
            std::lock_guard lock(session.mutex);
            session.set_state(DfuState::Transfer);
            session.notify_progress(*action->progress);
        }
    }
}

Result<void> start_dfu_vorn2(DeviceContext &ctx, uint8_t slave, std::string_view path, DfuStateHook state_hook,
                             DfuProgressHook progress_hook) {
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
    auto image = load_dfu_file(path);
    if (!image) return std::unexpected(image.error());

    TLOG_INFO(T, "[{}] start_dfu", slave);
    auto begun = begin_dfu(slave, std::move(state_hook), std::move(progress_hook), DfuFlow::Vorn2);
    if (!begun) return std::unexpected(begun.error());
    DfuSession &session = *begun->session;
    DfuSessionGuard guard(begun->session);

    const ProtocolType protocol = ctx.protocol;
    TLOG_INFO(T, "[{}] enter OTA mode, protocol type: {}", slave, to_text(protocol));
    Baudrate rate = kFallbackRate;
    if (is_can(protocol)) {
        std::lock_guard lock(session.mutex);
        session.counted_as_can_update = true;
        dfu_can_update_started();
    } else {
        rate = bootloader_rate(ctx, slave, protocol);
    }
    if (auto entered = enter_ota_mode(ctx, slave); !entered) return entered;

    auto get_info = build_get_info_cmd(slave, protocol);
    if (!get_info) return std::unexpected(get_info.error());
    if (is_can(protocol)) {
        auto done = run_can_dfu_transfer(ctx, session, slave, protocol, *image, *get_info);
        if (done) guard.disarm();
        return done;
    }
    auto started = start_serial_transfer(ctx, session, begun->session, slave, rate, std::move(*image), *get_info);
    if (started) guard.disarm();
    return started;
}

} // namespace torva
