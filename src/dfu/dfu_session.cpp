#include "dfu/dfu_session.h"

#include "can/dfu_in_progress.h"
#include "can/zqwl_adapter.h"
#include "core/log.h"
#include "dfu/firmware_file.h"
#include "link/host_callbacks.h"

namespace torva {

bool dfu_running(DfuState state) {
    return state == DfuState::Starting || state == DfuState::Started || state == DfuState::Transfer;
}

void DfuSession::set_state(DfuState next) {
    if (next == state) return;
    state = next;
    if (next == DfuState::Completed || next == DfuState::Aborted) {
        if (counted_as_can_update) {
            counted_as_can_update = false;
            dfu_can_update_ended();
        }
        if (abort_token) abort_token->request_stop();
        if (listen_token) listen_token->request_stop();
        if (next == DfuState::Completed) zqwl_close();
    }
    if (state_hook) (*state_hook)(next);
}

void DfuSession::notify_progress(float progress) {
    if (progress_hook) (*progress_hook)(progress);
}

DfuSessionGuard::~DfuSessionGuard() {
    if (!armed_) return;
    std::lock_guard lock(session_->mutex);
    if (dfu_running(session_->state)) session_->set_state(DfuState::Aborted);
}

DfuStateHook make_dfu_state_hook(std::chrono::steady_clock::time_point started_at, uint8_t slave) {
    return [started_at, slave](DfuState state) {
        TLOG_INFO(kDfuTarget, "DFU state: {}", to_text(state));
        if (state == DfuState::Completed) {
            const auto elapsed = std::chrono::steady_clock::now() - started_at;
            const auto seconds =
                elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() : 0;
            TLOG_INFO(kDfuTarget, "DFU completed successfully, {} seconds elapsed", seconds);
        }
        notify_dfu_state(slave, static_cast<uint8_t>(state));
    };
}

DfuProgressHook make_dfu_progress_hook(uint8_t slave) {
    return [slave](float progress) { notify_dfu_progress(slave, progress); };
}

} // namespace torva
