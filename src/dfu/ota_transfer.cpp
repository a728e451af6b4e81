/*
 * Answers the hand's OTA responses one at a time: run() takes a message from the stream, handle()
 * sorts it by status first and by command second, and the method for that command builds the next
 * request and writes it to the port. The hand sets the pace, since firmware bytes go out only in
 * reply to a response and from the offset it asks for. The session's state and last_offset are
 * shared with other threads, so they are used under the session lock, and the abort token is
 * checked again under that lock before the state changes or a request is written.
 */
#include "dfu/ota_transfer.h"

#include <string>
#include <string_view>
#include <variant>

#include "core/log.h"
#include "core/pause.h"
#include "core/text.h"
#include "proto/json.h"
#include "proto/requests.h"
#include "proto/schema.h"

namespace torva {
namespace {

namespace pb = proto::pb;
using log::Level;

constexpr auto T = kDfuTarget;
// Requests go from the app to the motor board (module 2), whatever the slave id.
constexpr uint8_t kToMotorBoard = proto::kModuleApp;

using Cmd = pb::OtaCmdEnum;
using Status = pb::OtaStatusEnum;

// The debug name of an OtaCmd value, or its number when it names none.
std::string cmd_name(int value) {
    const auto *v = pb::OtaCmdEnum_OtaCmd_descriptor()->FindValueByNumber(value);
    return v ? std::string(proto::enum_debug_text(*v)) : std::to_string(value);
}

std::string status_name(int value) {
    const auto *v = pb::OtaStatusEnum_OtaStatus_descriptor()->FindValueByNumber(value);
    return v ? std::string(proto::enum_debug_text(*v)) : std::to_string(value);
}

std::string json_or_err(const proto::gpb::Message &message) { return proto::to_json(message).value_or("err"); }

// The offset a response asks for: next_offset_expected when it carries one, else 0.
uint32_t requested_offset(const pb::MtrOtaResp &resp) {
    if (resp.has_cmd_extra_info() && resp.cmd_extra_info().extra_case() == pb::ExtraInfo::kNextOffsetExpected)
        return resp.cmd_extra_info().next_offset_expected();
    // Zero is also the start of the image, so a response without an offset makes send_chunk read
    // from the first byte.
    return 0;
}

// Which kind of response asked for the chunk. It selects the log lines and the pause: FirmwareInfo
// pauses before its chunk at whatever offset, FirmwareData only at offset 0. The chunk size is
// passed separately.
enum class ChunkManner : uint8_t { FirmwareInfo, FirmwareData };

class OtaTransfer {
  public:
    explicit OtaTransfer(OtaTransferInputs in) : in_(std::move(in)) {}

    void run() {
        for (;;) {
            // A cancellation wins over messages still waiting.
            if (in_.abort.stop_requested()) return log_aborted();
            // There is no deadline: a silent hand keeps the task here until the abort token is
            // stopped or the stream ends.
            auto got = in_.stream.recv(std::chrono::steady_clock::time_point::max(), in_.abort);
            if (!got) {
                // A stop also ends the reader, and with it the stream: the stop is what ended the task.
                if (got.error() == RecvEnd::Closed && !in_.abort.stop_requested()) {
                    TLOG_DEBUG(T, "Stream ended");
                    return end_unfinished("the hand's replies stopped (its port failed)");
                }
                return log_aborted();
            }
            // A lost reply may be the one that asked for the next chunk. It would stay unanswered
            // and both sides would wait, so the update ends here.
            if (const auto *lag = std::get_if<Lagged>(&*got)) {
                TLOG_WARN(T, "Stream error: Lagged({})", lag->missed);
                return end_unfinished("replies were lost");
            }
            handle(std::get<proto::ParsedMessage>(*got).envelope);
        }
    }

  private:
    static void log_aborted() { TLOG_DEBUG(T, "收到 abort 信号，listen_serial_stream exiting..."); }

    // With full chunks asked for in order, a 100,000-byte image takes one chunk of 500 bytes and
    // 200 more of up to 499. The acknowledgements are that frequent, so handle() logs them at
    // Debug and other messages at Info.
    static bool is_data_ack(const proto::MessageEnvelope &envelope) {
        const auto *m = envelope.torva.get_if<pb::UMtrToApp>();
        return m && m->has_ota_resp() && m->ota_resp().cmd_code() == Cmd::OTACMD_SEND_FW_DATA &&
               m->ota_resp().cmd_status() == Status::OK_FW_DATA_ACCEPTED;
    }

    void handle(const proto::MessageEnvelope &envelope) {
        const Level level = is_data_ack(envelope) ? Level::Debug : Level::Info;
        TLOG_AT(level, T, "[{}] Parsed a message from stream: {}", in_.slave, envelope);
        const auto *msg = envelope.torva.get_if<pb::UMtrToApp>();
        if (msg == nullptr) return;
        TLOG_AT(level, T, "[{}] handle_protobuf_dfu_resp: mtr_msg: {}", in_.slave, json_or_err(*msg));
        if (!msg->has_ota_resp()) return;
        const pb::MtrOtaResp &resp = msg->ota_resp();
        const int cmd = resp.cmd_code();
        const int status = resp.cmd_status();

        // The final statuses are tested before the command, so they end the update whatever
        // cmd_code they arrive with. Ending it also stops the abort token, which makes run() leave
        // at its next turn.
        if (status == Status::OK_FW_UPDATED) {
            TLOG_INFO(T, "OTA finished");
            end(DfuState::Completed);
            return;
        }
        // The hand has given up on this image: waiting for more would leave
        // the update in Transfer for good.
        if (status == Status::ERR_FW_CRC_CHECK || status == Status::FATAL_OTA_DISABLED) {
            TLOG_ERROR(T, "[{}] OTA failed, cmd_code: {}, status: {}", in_.slave, cmd_name(cmd), status_name(status));
            end(DfuState::Aborted);
            return;
        }
        if (!pb::OtaCmdEnum_OtaCmd_IsValid(cmd)) {
            TLOG_INFO(T, "[{}] Received unknown ota cmd_code: {}", in_.slave, cmd);
            return;
        }
        TLOG_AT(level, T, "[{}] Processing OTA cmd: {}, status: {}", in_.slave, cmd_name(cmd), status);
        switch (cmd) {
        case Cmd::OTACMD_ENTER_OTA: return on_entered(status);
        case Cmd::OTACMD_SEND_FW_INFO: return on_firmware_info(resp, status);
        case Cmd::OTACMD_SEND_FW_DATA: return on_firmware_data(resp, status);
        default: TLOG_INFO(T, "OTA response, cmd_code: {}", cmd);
        }
    }

    // Nobody handles the hand's replies once this task has left: an update
    // still running could never finish, and a new start would be refused
    // until the host stops it. It ends in Aborted, as any failure after the
    // start does.
    void end_unfinished(std::string_view why) {
        // The check and the change share one hold of the lock. Otherwise a stop_dfu or another end
        // could fall between them and have its state overwritten with Aborted.
        in_.session->locked([&] {
            if (in_.abort.stop_requested() || !dfu_running(in_.session->state)) return;
            TLOG_ERROR(T, "[{}] OTA transfer ended before the update finished: {}", in_.slave, why);
            in_.session->set_state(DfuState::Aborted);
        });
    }

    // Completed or Aborted, unless the update has ended already.
    void end(DfuState state) {
        in_.session->locked([&] {
            if (!in_.abort.stop_requested()) in_.session->set_state(state);
        });
    }

    void on_entered(int status) {
        if (status != Status::OK_ENTER_OTA_PREP && status != Status::OK_REBOOT_EXECUTED &&
            status != Status::OK_OTA_STARTED) {
            TLOG_INFO(T, "Device failed to enter OTA mode, status: {}", status);
            return;
        }
        const bool started = in_.session->locked([&] {
            if (in_.abort.stop_requested()) return false;
            const DfuState state = in_.session->state;
            TLOG_INFO(T, "[{}] Device entered OTA mode/prep, state: {}, status: {}", in_.slave, to_text(state), status);
            // The start flow may send its trigger several times, so several of these responses can
            // arrive. The first moves Starting to Started; later ones stop here, and the firmware
            // information is not sent again.
            if (state != DfuState::Starting) {
                TLOG_WARN(T, "Device entered OTA mode, while dfu_state: {}", to_text(state));
                return false;
            }
            // No chunk is being sent yet: -1 equals no offset, so the first request for offset 0
            // is not taken for a duplicate.
            in_.session->last_offset = -1;
            in_.session->set_state(DfuState::Started);
            return true;
        });
        // The pause runs after the lock is let go, so a stop_dfu can take the lock meanwhile and
        // cut the pause short.
        if (!started || !pause_unless_stopped(in_.pause, in_.abort)) return;

        const OtaImageFile &image = in_.image;
        TLOG_INFO(T, "[{}] Sending dfu_validate_info: version={}, size={}, crc32=0x{:X}", in_.slave, image.version(),
                  image.image_size(), image.crc32());
        pb::UAppToMtr request;
        auto *op = request.mutable_ota_operation_request();
        op->set_cmd_code(Cmd::OTACMD_SEND_FW_INFO);
        auto *info = op->mutable_firmware_info();
        info->set_ota_version(image.version());
        info->set_image_size(image.image_size());
        info->set_crc32(image.crc32());
        auto frame = proto::encode_app_to_mtr(request, kToMotorBoard);
        if (!frame) {
            TLOG_ERROR(T, "[{}] dfu_validate_info not built: {}", in_.slave, frame.error().message);
            return;
        }
        TLOG_INFO(T, "[{}] Generated dfu_validate_info cmd bytes ({} bytes): {}", in_.slave, frame->size(),
                  hex_byte_list(*frame));
        if (write_while_running(*frame)) TLOG_INFO(T, "[{}] dfu_validate_info cmd sent to serial writer task", in_.slave);
    }

    void on_firmware_info(const pb::MtrOtaResp &resp, int status) {
        if (status != Status::OK_FW_INFO) {
            TLOG_INFO(T, "Device failed to validate FW info, {}", json_or_err(resp));
            return;
        }
        TLOG_DEBUG(T, "Device validated FW info");
        send_chunk(requested_offset(resp), kOtaInfoChunk, ChunkManner::FirmwareInfo);
    }

    void on_firmware_data(const pb::MtrOtaResp &resp, int status) {
        // Another status does not end the transfer; the offset in the response decides what is
        // sent. A hand that asks for 999 a second time gets the chunk at 999 again, because
        // last_offset was reset after the first sending.
        if (status != Status::OK_FW_DATA_ACCEPTED) TLOG_INFO(T, "Device send FW data, cmd_status, {}", status);
        send_chunk(requested_offset(resp), kOtaDataChunk, ChunkManner::FirmwareData);
    }

    // Reads the chunk, claims its offset in last_offset, writes the request and lets the claim go.
    // For a 1,200-byte image read in order, offset 0 gives up to 500 bytes, offset 500 up to 499,
    // and offset 999 leaves the last 201.
    void send_chunk(uint32_t offset, uint64_t max_len, ChunkManner manner) {
        const bool info_manner = manner == ChunkManner::FirmwareInfo;
        const uint32_t size = in_.image.image_size();
        auto chunk = read_ota_chunk(in_.image, size, offset, max_len);
        if (!chunk) {
            TLOG_ERROR(T, "Failed to read OTA data: {}", chunk.error().message);
            end(DfuState::Aborted);
            return;
        }
        // Nothing is left to send, but the update is not complete yet: the state stays as it is
        // until the hand reports OK_FW_UPDATED or a failure.
        if (chunk->empty()) {
            TLOG_DEBUG(T, "All OTA data sent, waiting for completion at offset {}", offset);
            return;
        }
        const bool sending = in_.session->locked([&] {
            if (in_.abort.stop_requested()) return false;
            DfuSession &s = *in_.session;
            // Compared as int64_t so that the idle value -1 matches no offset; in 32 unsigned bits
            // it would equal 0xFFFFFFFF.
            if (s.last_offset == static_cast<int64_t>(offset)) {
                TLOG_AT(info_manner ? Level::Debug : Level::Info, T, "in queue, ignore message, offset: {}", offset);
                return false;
            }
            s.last_offset = static_cast<int32_t>(offset);
            s.set_state(DfuState::Transfer);
            // Progress is reported before the chunk is written, and a chunk at offset 0 reports
            // none.
            if (offset != 0) s.notify_progress(dfu_progress(offset, chunk->size(), size));
            return true;
        });
        if (!sending) return;
        if (info_manner)
            TLOG_DEBUG(T, "Device validated FW info, send data, offset: {}", offset);
        else
            TLOG_DEBUG(T, "Device send FW data, offset: {}", offset);
        // A stop during the pause leaves the offset claimed. That has no effect, since the stopped
        // token already turns away every later chunk of this transfer.
        if ((info_manner || offset == 0) && !pause_unless_stopped(in_.pause, in_.abort)) return;

        pb::UAppToMtr request;
        auto *op = request.mutable_ota_operation_request();
        op->set_cmd_code(Cmd::OTACMD_SEND_FW_DATA);
        op->mutable_firmware_data()->set_offset(offset);
        op->mutable_firmware_data()->set_data(chunk->data(), chunk->size());
        if (auto frame = proto::encode_app_to_mtr(request, kToMotorBoard); frame)
            write_while_running(*frame);
        else
            TLOG_ERROR(T, "[{}] firmware data not built: {}", in_.slave, frame.error().message);
        // The claim is dropped even when the request could not be built or written, so the hand
        // can ask for the same offset again.
        std::lock_guard lock(in_.session->mutex);
        in_.session->last_offset = -1;
    }

    // Writes one request, under the session lock and only while the update
    // runs: nothing goes out once stop_dfu (or the end) has taken the lock.
    bool write_while_running(std::span<const uint8_t> frame) {
        // Callers must not hold the session lock, as it is taken here. It stays held for the whole
        // write, so a stop_dfu that needs it waits until the write has ended.
        std::lock_guard lock(in_.session->mutex);
        if (in_.abort.stop_requested()) return false;
        if (auto w = in_.port->write(frame); !w) {
            TLOG_ERROR(T, "serial_write failed: {}", w.error().message);
            return false;
        }
        return true;
    }

    OtaTransferInputs in_;
};

} // namespace

// The temporary lives until run() returns; the image, the stream and this task's shares of the
// session and the port are let go with it.
void handle_protobuf_dfu_resp(OtaTransferInputs inputs) { OtaTransfer(std::move(inputs)).run(); }

} // namespace torva
