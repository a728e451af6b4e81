#include "dfu/device_registry.h"

#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "dfu/firmware_file.h"

namespace torva {
namespace {

constexpr auto T = kDfuTarget;

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint8_t, std::shared_ptr<SharedTorvaDevice>> devices;
};

Registry &registry() {
    static auto *r = new Registry; // process-wide, never destroyed
    return *r;
}

} // namespace

std::shared_ptr<SharedTorvaDevice> device_registry_get_or_create(uint8_t slave) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    auto &entry = r.devices[slave];
    if (!entry) entry = std::make_shared<SharedTorvaDevice>(slave);
    return entry;
}

TorvaDeviceHold::TorvaDeviceHold(std::shared_ptr<SharedTorvaDevice> shared) : shared_(std::move(shared)) {
    shared_->lock.wait_turn(shared_->lock.take_ticket());
}

TorvaDeviceHold::~TorvaDeviceHold() {
    if (shared_) shared_->lock.release();
}

Result<DfuBegin> begin_dfu(uint8_t slave, DfuStateHook state_hook, DfuProgressHook progress_hook, DfuFlow flow) {
    TorvaDeviceHold hold(device_registry_get_or_create(slave));
    auto session = hold.device().dfu_session;
    {
        std::lock_guard lock(session->mutex);
        if (dfu_running(session->state)) {
            TLOG_WARN(T, "[{}] start_dfu, while dfu is not available, state: {}", slave, to_text(session->state));
            return fail("dfu is not available");
        }
        if (flow == DfuFlow::Vorn1) TLOG_DEBUG(T, "[{}] start_dfu", slave);
        session->state_hook = std::make_shared<const DfuStateHook>(std::move(state_hook));
        session->progress_hook = std::make_shared<const DfuProgressHook>(std::move(progress_hook));
        if (flow == DfuFlow::Vorn1) session->triggered = false;
        session->start_stop = std::stop_source{};
        session->set_state(DfuState::Starting);
    }
    return DfuBegin{std::move(hold), std::move(session)};
}

void stop_dfu_operation(uint8_t slave) {
    if (dfu_call_refused_in_callback(slave, "stop_dfu")) return;
    auto shared = device_registry_get_or_create(slave);
    auto &session = *shared->device.dfu_session;
    {
        std::lock_guard lock(session.mutex);
        if (dfu_running(session.state)) session.start_stop.request_stop();
        TLOG_INFO(T, "[{}] stop_dfu", slave);
    }
    TorvaDeviceHold hold(shared); // the start flow, if one runs, returns at its next step
    std::lock_guard lock(session.mutex);
    // A finished update stays finished: the host was told Completed or Aborted once.
    if (session.state == DfuState::Completed || session.state == DfuState::Aborted) return;
    session.set_state(DfuState::Aborted);
}

} // namespace torva
