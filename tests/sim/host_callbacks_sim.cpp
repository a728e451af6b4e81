/*
 * Answers the library's Modbus callbacks from a HandModel. The static callbacks find their object
 * through a global pointer to the most recently created one. Register callbacks return their
 * result at once, while a raw operation is served by the engine, its reply altered as the test
 * asked, and its completion called inline, from a worker thread or on release_held. The object's
 * mutex guards the settings, queues and completion count, and is never held while a completion
 * runs.
 */
#include "sim/host_callbacks_sim.h"

#include <shared_mutex>

namespace torva::sim {

namespace {

constexpr auto kLaterDelay = 5ms; // a later completion comes this long after the callback

// The object the C callbacks serve; callbacks hold the shared lock while they run,
// so an object is never destroyed under a running callback.
std::shared_mutex current_mutex;
HostCallbacks *current = nullptr;

// Gives -1 when no object exists. The shared lock is still held during an inline completion, so
// that completion must not create or destroy a HostCallbacks, which needs the lock exclusively.
template <class F> int with_current(F &&f) {
    std::shared_lock lock(current_mutex);
    return current ? f(*current) : -1;
}

} // namespace

HostCallbacks::HostCallbacks(HandModel &model) : model_(model) {
    {
        std::unique_lock lock(current_mutex);
        // Objects nest: the newest serves and hands back to the one before it when destroyed, so
        // they must be destroyed newest first.
        previous_ = current;
        current = this;
    }
    later_thread_ = std::jthread([this](std::stop_token stop) { run_later(stop); });
}

HostCallbacks::~HostCallbacks() {
    if (installed_registers_) {
        set_modbus_read_holding_callback(nullptr);
        set_modbus_read_input_callback(nullptr);
        set_modbus_write_callback(nullptr);
    }
    if (installed_operation_) set_modbus_operation_callback(nullptr);
    {
        // Taking the lock exclusively waits for running callbacks to leave, after which none can
        // reach this object or queue more work.
        std::unique_lock lock(current_mutex);
        if (current == this) current = previous_;
    }
    // The worker delivers what is still queued before it ends, so the join must come while the
    // members it uses are alive.
    later_thread_.request_stop();
    later_thread_.join();
}

void HostCallbacks::install_register_callbacks() {
    set_modbus_read_holding_callback(&read_holding);
    set_modbus_read_input_callback(&read_input);
    set_modbus_write_callback(&write);
    installed_registers_ = true;
}

void HostCallbacks::install_operation_callback() {
    set_modbus_operation_callback(&operation);
    installed_operation_ = true;
}

int HostCallbacks::read_holding(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    return with_current([&](HostCallbacks &h) { return h.read(Bank::Holding, slave, address, out, count); });
}

int HostCallbacks::read_input(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    return with_current([&](HostCallbacks &h) { return h.read(Bank::Input, slave, address, out, count); });
}

int HostCallbacks::write(uint8_t slave, uint16_t address, const uint16_t *values, uint16_t count) {
    return with_current([&](HostCallbacks &h) { return h.write_registers(slave, address, values, count); });
}

int HostCallbacks::operation(const uint8_t *frame, int frame_len, ModbusOperationCompletion completion, void *context) {
    return with_current([&](HostCallbacks &h) { return h.operate(frame, frame_len, completion, context); });
}

void HostCallbacks::set_completion(When when, Reply reply, int times) {
    std::lock_guard lock(mutex_);
    when_ = when;
    reply_ = reply;
    completion_uses_ = times;
}

void HostCallbacks::set_register_result(int result, int times) {
    std::lock_guard lock(mutex_);
    register_result_ = result;
    register_result_uses_ = times;
}

std::optional<int> HostCallbacks::forced_register_result() {
    std::lock_guard lock(mutex_);
    // A result of 0 means nothing is forced. A negative use count passes the check and is never
    // decremented, so it lasts until changed.
    if (register_result_ == 0 || register_result_uses_ == 0) return std::nullopt;
    if (register_result_uses_ > 0) --register_result_uses_;
    return register_result_;
}

int HostCallbacks::read(Bank bank, uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    LoggedRequest r{.time = Clock::now(),
                    .carrier = Carrier::ReadCallback,
                    .rate = 0,
                    .slave = slave,
                    .function = static_cast<uint8_t>(bank == Bank::Holding ? 3 : 4),
                    .address = address,
                    .count = count};
    model_.log().add(r);
    // A forced result comes before the model is asked, so it uses up none of the hand's armed
    // faults.
    if (auto forced = forced_register_result()) return *forced;
    // has_slave must be tested first, because take_faults throws for a hand that is not on the
    // bus.
    if (!model_.has_slave(slave) || model_.take_faults(slave).silent) return -1;
    if (auto code = model_.exception_for(slave, address, count)) return *code;
    auto values = model_.get(slave, bank, address, count);
    std::copy(values.begin(), values.end(), out);
    return 0;
}

int HostCallbacks::write_registers(uint8_t slave, uint16_t address, const uint16_t *values, uint16_t count) {
    LoggedRequest r{.time = Clock::now(),
                    .carrier = Carrier::WriteCallback,
                    .rate = 0,
                    .slave = slave,
                    .function = 16,
                    .address = address,
                    .count = count,
                    .values = {values, values + count}};
    // The lambda gathers the early exits into one result, so a refused write reaches the log entry
    // below too.
    int rc = [&] {
        if (auto forced = forced_register_result()) return *forced;
        if (!model_.has_slave(slave) || model_.take_faults(slave).silent) return -1;
        if (auto code = model_.exception_for(slave, address, count)) return int{*code};
        model_.bus_write(slave, address, r.values);
        return 0;
    }();
    model_.log().add(std::move(r)); // after the write, so a test that sees the entry sees the registers
    return rc;
}

int HostCallbacks::operate(const uint8_t *frame, int frame_len, ModbusOperationCompletion completion, void *context) {
    // A call rejected here is not logged and does not use up a completion setting.
    if (!frame || frame_len < 2 || !completion) return -1;
    std::span<const uint8_t> request(frame, static_cast<size_t>(frame_len));
    When when;
    Reply shape;
    {
        std::lock_guard lock(mutex_);
        when = when_;
        shape = reply_;
        // The setting was copied above, so the last counted request still gets it and the next one
        // is back to a good inline reply.
        if (completion_uses_ > 0 && --completion_uses_ == 0) {
            when_ = When::Inline;
            reply_ = Reply::Good;
        }
    }
    if (when == When::Refused) {
        // Logged here because a refused frame never reaches the engine. Its completion is not
        // called.
        model_.log().add(describe_request(request, Carrier::OperationCallback, 0));
        return -1;
    }

    // These starting values, no bytes and status -1, are what the completion gets when the hand
    // gives no reply.
    Delivery d{completion, context, {}, 0, -1, false};
    auto ex = engine_.serve(model_, request, Carrier::OperationCallback, 0);
    if (ex && !ex->reply.empty()) {
        d.bytes = std::move(ex->reply);
        d.status = 0;
        // Replaces the two CRC bytes after a change to the body, so the reply is wrong only in the
        // field that was changed.
        auto recrc = [&] {
            d.bytes.resize(d.bytes.size() - 2);
            append_crc(d.bytes);
        };
        switch (shape) {
        case Reply::Good: break;
        case Reply::BadCrc: d.bytes.back() ^= 0xFF; break;
        case Reply::WrongSlave: d.bytes[0] = static_cast<uint8_t>(d.bytes[0] + 1), recrc(); break;
        // Sets the top bit of the function code, 0x03 becoming 0x83, and leaves the rest of the
        // body as it was.
        case Reply::ExceptionFunction: d.bytes[1] |= 0x80, recrc(); break;
        case Reply::FailedStatus: d.status = 7; break;
        // A one-register read reply of 7 bytes loses its CRC this way; a reply of 5 bytes or fewer
        // is unchanged.
        case Reply::Short: d.bytes.resize(std::min<size_t>(d.bytes.size(), 5)); break;
        case Reply::NegativeLength: break;
        case Reply::NullReply: d.null_reply = true; break;
        }
        // Taken after the reply was altered, so a short reply reports its cut length. A null reply
        // keeps the length of the bytes it withholds.
        d.length = shape == Reply::NegativeLength ? -1 : static_cast<int>(d.bytes.size());
    }

    switch (when) {
    case When::Inline: deliver(d); break;
    // deliver leaves `d` intact, so the same reply can be queued for the second completion.
    case When::Twice: deliver(d); [[fallthrough]];
    case When::Later: {
        std::lock_guard lock(mutex_);
        later_.emplace(Clock::now() + kLaterDelay, std::move(d));
        changed_.notify_all();
        break;
    }
    case When::Held: {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(d));
        break;
    }
    case When::Refused: break;
    }
    return 0;
}

void HostCallbacks::deliver(const Delivery &d) {
    // Called without mutex_, so the completion may use this object. The bytes belong to the
    // delivery and last only for the call. Counting comes afterwards, so wait_completions sees
    // only completions that have returned.
    d.completion(d.null_reply ? nullptr : d.bytes.data(), d.length, d.status, d.context);
    std::lock_guard lock(mutex_);
    ++completions_;
    changed_.notify_all();
}

size_t HostCallbacks::release_held() {
    std::vector<Delivery> held;
    {
        std::lock_guard lock(mutex_);
        // The queue is emptied under the lock and delivered outside it, since deliver locks the
        // mutex itself. Replies held meanwhile wait for the next release.
        held.swap(held_);
    }
    for (const auto &d : held)
        deliver(d);
    return held.size();
}

size_t HostCallbacks::completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

bool HostCallbacks::wait_completions(size_t count, Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return completions_ >= count; });
}

void HostCallbacks::run_later(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Once a stop is requested, queued deliveries go out at once instead of at their due time,
        // and the thread ends when the queue is empty.
        bool stopping = stop.stop_requested();
        if (later_.empty()) {
            if (stopping) return;
            changed_.wait(lock, stop, [&] { return !later_.empty(); });
            continue;
        }
        auto due = later_.begin()->first;
        if (!stopping && Clock::now() < due) {
            // The predicate is always false, so only the due time or a stop ends this wait. A new
            // entry need not wake it: with one fixed delay it is never due earlier.
            changed_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        // Taken out of the queue before unlocking, because operate may add entries while the
        // completion runs.
        Delivery d = std::move(later_.begin()->second);
        later_.erase(later_.begin());
        lock.unlock();
        deliver(d);
        lock.lock();
    }
}

} // namespace torva::sim
