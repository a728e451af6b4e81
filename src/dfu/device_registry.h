// The process-wide registry of per-slave device records.
//
// A firmware update outlives the call that starts it, and stop_dfu names only
// a slave id, so what an update keeps lives in one TorvaDevice per slave id,
// whatever port or handler the update runs on. Records are created on first
// use and never removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/result.h"
#include "dfu/dfu_session.h"
#include "link/device_handler.h"
#include "proto/msg_parser.h"

namespace torva {

// What the library keeps per slave id across calls.
struct TorvaDevice {
    explicit TorvaDevice(uint8_t slave)
        : parser(std::make_unique<proto::MsgParser>("torva-device", proto::ParserType::Torva)), slave_id(slave),
          dfu_session(std::make_shared<DfuSession>()) {}

    // The slave's own stream parser. The firmware update makes a parser of
    // its own for each transfer and leaves this one alone.
    const std::unique_ptr<proto::MsgParser> parser;
    const uint8_t slave_id;
    const std::shared_ptr<DfuSession> dfu_session;
};

// A record behind its own FIFO lock: a start flow holds it from its begin
// until it returns, stop_dfu for its few steps.
struct SharedTorvaDevice {
    explicit SharedTorvaDevice(uint8_t slave) : device(slave) {}
    DeviceLock lock;
    TorvaDevice device;
};

// The record of `slave`, created when missing. Never fails.
std::shared_ptr<SharedTorvaDevice> device_registry_get_or_create(uint8_t slave);

// Holds a record's lock; released when destroyed. For a call the host made
// from inside a host callback (`nested`: the thread held a handler's or a CAN
// exchange's lock when the host called in) it waits at most
// kNestedDeviceWait, since the start flow that holds the record may be
// waiting for what that thread holds: held() tells. Any other call waits for
// its turn as long as it takes, whatever locks the call itself took since.
class TorvaDeviceHold {
  public:
    TorvaDeviceHold(std::shared_ptr<SharedTorvaDevice> shared, bool nested);
    bool held() const { return shared_ != nullptr; }
    TorvaDeviceHold(TorvaDeviceHold &&other) noexcept = default;
    TorvaDeviceHold &operator=(TorvaDeviceHold &&) = delete;
    TorvaDeviceHold(const TorvaDeviceHold &) = delete;
    ~TorvaDeviceHold();

    TorvaDevice &device() const { return shared_->device; }

  private:
    std::shared_ptr<SharedTorvaDevice> shared_;
};

// Where a begin comes from: the Vorn1 start logs and clears the trigger flag itself.
enum class DfuFlow : uint8_t { Vorn1, Vorn2 };

struct DfuBegin {
    // The slave's record, locked until the start flow returns (empty when the
    // call holds it: DfuStartCall::hold_record).
    std::optional<TorvaDeviceHold> hold;
    std::shared_ptr<DfuSession> session;
};

// One start_dfu call of a slave, from its entry (before it waits for the
// handler) until it returns. A stop_dfu of the slave made in between, before
// the start has begun, ends the start: it begins nothing and touches no hand
// (stop_dfu reports Aborted). A stop_dfu that returned before the call was
// made leaves it alone.
class DfuStartCall {
  public:
    // Made as the host's call is entered: it also notes whether the thread
    // held a library lock then (a call from inside a host callback).
    explicit DfuStartCall(uint8_t slave);
    ~DfuStartCall();
    DfuStartCall(const DfuStartCall &) = delete;
    DfuStartCall &operator=(const DfuStartCall &) = delete;

    uint8_t slave() const { return slave_; }
    bool nested() const { return nested_; }
    // Once the call has let go of the handler: lets go of the slave's record
    // and returns when what it reported has reached the host
    // (DfuSession::wait_reported).
    void wait_reported() {
        record_.reset();
        session_->wait_reported(nested_);
    }
    // True, with an Info line, when a stop_dfu has ended this call; the
    // caller then returns without beginning. (Once begun, the update
    // answers a stop itself.)
    bool stopped();
    // Requested by a stop_dfu made since the call: the waits of a start
    // before its begin end on it.
    const std::stop_token &stop_token() const { return stop_token_; }
    // Takes the slave's record for the rest of the call, before the start
    // changes what it must put back if a stop ends it before its begin (the
    // protobuf link's identity exchange): a stop_dfu then waits for the
    // start to put it back before it reports Aborted. The record is let go
    // by wait_reported (or the end of the call). Fails, with an Error line,
    // where a call from inside a host callback found the record busy.
    Result<void> hold_record();

  private:
    friend Result<DfuBegin> begin_dfu(DfuStartCall &call, DfuStateHook state_hook, DfuProgressHook progress_hook,
                                      DfuFlow flow);
    // stopped() with the session lock held.
    bool stopped_locked();
    // With the session lock held: the call no longer waits to begin.
    void stop_waiting_locked();

    const uint8_t slave_;
    const bool nested_;
    const std::shared_ptr<DfuSession> session_;
    uint64_t stops_seen_ = 0;
    std::stop_token stop_token_;
    bool waiting_ = true;
    std::optional<TorvaDeviceHold> record_;
};

// The begin of both start flows: takes the slave's record and its lock,
// ends a call that a stop_dfu has ended ("Stopped by stop_dfu", no state
// change), refuses while an update of the slave runs ("dfu is not
// available"), installs the start's hooks, makes a new stop request
// (start_stop) and sets Starting.
Result<DfuBegin> begin_dfu(DfuStartCall &call, DfuStateHook state_hook, DfuProgressHook progress_hook, DfuFlow flow);

// The body of stop_dfu: ends the start_dfu calls of the slave that have not
// begun yet (DfuStartCall), asks a start flow of the slave that still runs to
// end at its next step, waits for it to return, then sets Aborted for an
// update that is still running or a start it ended before its begin. A slave
// whose update already ended, with no start waiting, keeps its state.
// Refused from inside a firmware-update callback. Called from outside every
// host callback it returns once Aborted has reached the host.
void stop_dfu_operation(uint8_t slave);

} // namespace torva
