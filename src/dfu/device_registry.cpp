#include "dfu/device_registry.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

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

TorvaDeviceHold::TorvaDeviceHold(std::shared_ptr<SharedTorvaDevice> shared, bool nested) {
    if (shared->lock.wait_turn_nested_bounded(shared->lock.take_ticket(), nested)) shared_ = std::move(shared);
}

TorvaDeviceHold::~TorvaDeviceHold() {
    if (shared_) shared_->lock.release();
}

DfuStartCall::DfuStartCall(uint8_t slave)
    : slave_(slave), nested_(thread_holds_library_lock()),
      session_(device_registry_get_or_create(slave)->device.dfu_session) {
    std::lock_guard lock(session_->mutex);
    ++session_->starts_waiting;
    stops_seen_ = session_->stops;
    stop_token_ = session_->unbegun_stop.get_token();
}

DfuStartCall::~DfuStartCall() {
    std::lock_guard lock(session_->mutex);
    stop_waiting_locked();
}

void DfuStartCall::stop_waiting_locked() {
    // A stop since the call has taken it out of the count already.
    if (std::exchange(waiting_, false) && session_->stops == stops_seen_) --session_->starts_waiting;
}

bool DfuStartCall::stopped_locked() {
    if (!waiting_ || session_->stops == stops_seen_) return false;
    stop_waiting_locked();
    TLOG_INFO(T, "[{}] start_dfu stopped by stop_dfu before the update began", slave_);
    return true;
}

bool DfuStartCall::stopped() {
    std::lock_guard lock(session_->mutex);
    return stopped_locked();
}

namespace {

// The slave's record for a start: bounded only for a call from inside a host
// callback, not for the handler's lock this very call took.
Result<TorvaDeviceHold> hold_record_for(const DfuStartCall &call) {
    TorvaDeviceHold hold(device_registry_get_or_create(call.slave()), call.nested());
    if (!hold.held()) {
        TLOG_ERROR(T,
                   "[{}] start_dfu from inside a host callback: the slave's update record stayed busy for {} ms, "
                   "and what holds it may be waiting for this thread",
                   call.slave(), kNestedDeviceWait.count());
        return fail("dfu record busy");
    }
    return hold;
}

} // namespace

Result<void> DfuStartCall::hold_record() {
    if (record_) return {};
    auto hold = hold_record_for(*this);
    if (!hold) return std::unexpected(hold.error());
    record_.emplace(std::move(*hold));
    return {};
}

Result<DfuBegin> begin_dfu(DfuStartCall &call, DfuStateHook state_hook, DfuProgressHook progress_hook, DfuFlow flow) {
    const uint8_t slave = call.slave();
    std::optional<TorvaDeviceHold> hold;
    if (!call.record_) {
        auto taken = hold_record_for(call);
        if (!taken) return std::unexpected(taken.error());
        hold.emplace(std::move(*taken));
    }
    auto session = device_registry_get_or_create(slave)->device.dfu_session;
    {
        std::lock_guard lock(session->mutex);
        if (call.stopped_locked()) return fail("Stopped by stop_dfu");
        call.stop_waiting_locked();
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
    session->deliver_reports();
    return DfuBegin{std::move(hold), std::move(session)};
}

namespace {

// What a stop does with the session once it has waited for the record (or,
// from inside a host callback, given up on it: `held` false), given the
// starts it ended before they began. The lock is held.
void abort_for_stop(DfuSession &session, uint8_t slave, bool held, int ended_starts) {
    // An ended start reports nothing itself: its Aborted is told here, one
    // for each, through the hooks a start installs when none has run before.
    const auto abort_ended_starts = [&] {
        if (ended_starts == 0) return;
        if (!session.state_hook) {
            session.state_hook =
                std::make_shared<const DfuStateHook>(make_dfu_state_hook(std::chrono::steady_clock::now(), slave));
            session.progress_hook = std::make_shared<const DfuProgressHook>(make_dfu_progress_hook(slave));
        }
        for (int i = 0; i < ended_starts; ++i)
            session.abort_unbegun_start();
    };
    if (!held) {
        // From inside a host callback, beside a start flow that may wait for
        // what this thread holds: the flow ends at its next step (Aborted)
        // once this callback has returned, and that Aborted is the ended
        // starts' too.
        TLOG_ERROR(T,
                   "[{}] stop_dfu from inside a host callback: the update's record stayed busy for {} ms, and what "
                   "holds it may be waiting for this thread; the update ends at its next step",
                   slave, kNestedDeviceWait.count());
        if (!dfu_running(session.state)) abort_ended_starts();
        return;
    }
    // A finished update stays finished: the host was told Completed or
    // Aborted once. One that still runs (or never ran) ends here.
    if (session.state != DfuState::Completed && session.state != DfuState::Aborted)
        session.set_state(DfuState::Aborted);
    abort_ended_starts();
}

} // namespace

void stop_dfu_operation(uint8_t slave) {
    if (dfu_call_refused_in_callback(slave, "stop_dfu")) return;
    const bool nested = thread_holds_library_lock(); // called from inside another host callback
    auto shared = device_registry_get_or_create(slave);
    auto &session = *shared->device.dfu_session;
    int ended_starts = 0;
    {
        std::lock_guard lock(session.mutex);
        if (dfu_running(session.state)) session.start_stop.request_stop();
        // The starts called but not begun yet end when they come to begin
        // (their waits before it end now).
        ended_starts = std::exchange(session.starts_waiting, 0);
        ++session.stops;
        session.unbegun_stop.request_stop();
        session.unbegun_stop = std::stop_source{};
        TLOG_INFO(T, "[{}] stop_dfu", slave);
    }
    {
        TorvaDeviceHold hold(shared, nested); // the start flow, if one runs, returns at its next step
        std::lock_guard lock(session.mutex);
        abort_for_stop(session, slave, hold.held(), ended_starts);
    }
    // Reported with the record released.
    session.deliver_reports();
    session.wait_reported(nested);
}

} // namespace torva
