/*
 * Keeps the host's callbacks in process-wide slots and turns their plain return codes into Result
 * values. Register reads and writes are finished when the host's function returns, while a raw
 * operation blocks its caller until the host reports a reply through the completion function. For
 * that, the caller files a shared state under a fresh id, hands the id to the host as the context,
 * and sleeps on the state's condition variable. The completion looks the id up, checks the reply
 * against the request and wakes the caller. The lock on the table of ids and the lock on a single
 * state are not held together, so they need no order between them.
 */
#include "link/host_callbacks.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/callback_slot.h"
#include "core/crc.h"
#include "core/log.h"
#include "core/text.h"

namespace torva {
namespace {

struct Slots {
    CallbackSlot<ModbusReadCallback> read_holding;
    CallbackSlot<ModbusReadCallback> read_input;
    CallbackSlot<ModbusWriteCallback> write;
    CallbackSlot<ModbusOperationCallback> operation;
    CallbackSlot<DfuStateCallback> dfu_state;
    CallbackSlot<DfuProgressCallback> dfu_progress;
};

Slots &slots() {
    // A function-local static is initialised once even when several threads arrive together.
    // Leaving it on the heap keeps the slots usable by host threads that still run while the
    // process exits.
    static Slots *s = new Slots; // process-wide, never destroyed
    return *s;
}

Result<std::vector<uint16_t>> invoke_read(CallbackSlot<ModbusReadCallback> &slot, const char *what, uint8_t slave,
                                          uint16_t start, uint16_t count) {
    auto fn = slot.get();
    if (fn == nullptr) return failf("Modbus read {} callback not set", what);
    // The host writes straight into this buffer, which has room for exactly `count` registers.
    // Those it leaves untouched read as 0 when it reports success.
    std::vector<uint16_t> out(count, 0);
    int r = fn(slave, start, out.data(), count);
    if (r != 0) return failf("Modbus read {} callback error: {}", what, r);
    return out;
}

// The state shared by one raw operation and the host's completion.
struct ModbusOperationState {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty until a completion stores the checked reply, and set before `completed` under the same
    // lock, so a woken waiter finds it filled.
    std::optional<Result<std::vector<uint16_t>>> result;
    bool completed = false;
    // Set once the waiter has its result. It stops a completion that found the entry before it was
    // removed from storing into a finished operation.
    bool taken = false;
    // The request's identity, written before the state enters the table and only read after that,
    // so the reply check needs no lock for it.
    uint8_t slave = 0;
    uint8_t function = 0;
    uint8_t echo[4] = {};
};

// Pending operations by id. The host gets the id as its context, never a
// pointer: a late, repeated or unexpected completion finds no entry and is
// ignored, and no state has to outlive its operation.
struct PendingOperations {
    std::mutex mutex;
    // Starts at 1, so a null context matches no entry.
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, std::shared_ptr<ModbusOperationState>> by_id;
};

PendingOperations &pending() {
    static PendingOperations *p = new PendingOperations;
    return *p;
}

// Returns a shared reference, so the state stays alive through the completion even if the waiter
// removes the entry meanwhile.
std::shared_ptr<ModbusOperationState> find_pending(void *context) {
    auto &p = pending();
    std::lock_guard lock(p.mutex);
    auto it = p.by_id.find(reinterpret_cast<uintptr_t>(context));
    return it == p.by_id.end() ? nullptr : it->second;
}

void forget_pending(uint64_t id) {
    auto &p = pending();
    std::lock_guard lock(p.mutex);
    p.by_id.erase(id);
}

Result<std::vector<uint16_t>> check_reply(ModbusOperationState &st, const uint8_t *reply, int reply_len,
                                          int status) {
    if (status != 0) return failf("Modbus operation failed with status: {}", status);
    // Must come before the copy below, where a negative length would make a reversed range. A null
    // reply of length 0 passes here and is refused as too short.
    if (reply_len < 0) return fail("Received data length is negative");
    if (reply == nullptr && reply_len > 0) return fail("Received data is missing");
    std::vector<uint8_t> data(reply, reply + reply_len);
    TLOG_DEBUG(log::kDeviceCtxTarget, "Received data: {}", short_hex_byte_list(data));
    if (data.size() < 6) {
        TLOG_WARN(log::kDeviceCtxTarget,
                  "Received data length is less than 6 bytes, expected at least 6 bytes, data: {}",
                  short_hex_byte_list(data));
        return fail("Received data length is less than 6 bytes");
    }
    TLOG_DEBUG(log::kDeviceCtxTarget, "Response slave ID: {}, function code: {}, byte count: {}", data[0], data[1],
               data[2]);
    if (data[0] != st.slave) {
        TLOG_WARN(log::kDeviceCtxTarget, "Received data slave ID {} does not match expected slave ID {}", data[0],
                  st.slave);
        return failf("Slave ID mismatch: expected {}, got {}", st.slave, data[0]);
    }
    if (data[1] != st.function) {
        TLOG_WARN(log::kDeviceCtxTarget, "Received data function code {} does not match expected function code {}",
                  data[1], st.function);
        return failf("Function code mismatch: expected {}, got {}", st.function, data[1]);
    }
    const uint8_t fc = data[1];
    const size_t n = data.size();
    if (fc == 6 || fc == 16) {
        // A write reply is 8 bytes: slave, function, the four echoed bytes and the CRC. For a
        // request starting 01 06 00 10 00 2A, bytes 2 to 5 must again be 00 10 00 2A.
        if (n != 8 || std::memcmp(&data[2], st.echo, 4) != 0)
            return fail("Modbus write response does not echo the request");
    } else if (fc == 3 || fc == 4) {
        // Five bytes are not register data: slave, function, the count itself and two of CRC. A
        // 9-byte reply must therefore state a count of 4.
        if (data[2] != n - 5) {
            TLOG_WARN(log::kDeviceCtxTarget, "Received data byte count {} does not match expected length {}", data[2],
                      n - 5);
            return failf("Byte count mismatch: expected {}, got {}", n - 5, data[2]);
        }
    }
    const uint16_t computed = crc16_modbus(data.data(), n - 2);
    // The CRC travels low byte first, unlike the registers, which are high byte first.
    const uint16_t received = static_cast<uint16_t>(data[n - 2] | data[n - 1] << 8);
    if (computed != received) {
        TLOG_WARN(log::kDeviceCtxTarget, "CRC mismatch: expected {}, got {}", computed, received);
        return fail("CRC mismatch");
    }
    if (fc == 6 || fc == 16) return std::vector<uint16_t>{};
    if (fc == 3 || fc == 4) {
        // An odd byte count makes the whole frame even: a count of 3 gives 8 bytes, which cannot
        // be split into registers.
        if (n % 2 == 0) {
            TLOG_WARN(log::kDeviceCtxTarget, "Received data length is not even: {}", short_hex_byte_list(data));
            return fail("Received data length is not even");
        }
        std::vector<uint16_t> regs;
        regs.reserve((n - 5) / 2);
        // Stops before the CRC. With 9 bytes, `i` takes 3 and 5 and yields two registers; at 7 the
        // test 8 < 7 fails.
        for (size_t i = 3; i + 1 < n - 2; i += 2) regs.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
        return regs;
    }
    return failf("Unknown function code: {}", fc);
}

} // namespace

void set_read_holding_callback(ModbusReadCallback cb) { slots().read_holding.set(cb); }
void set_read_input_callback(ModbusReadCallback cb) { slots().read_input.set(cb); }
void set_write_callback(ModbusWriteCallback cb) { slots().write.set(cb); }
void set_operation_callback(ModbusOperationCallback cb) { slots().operation.set(cb); }
void set_dfu_state_callback_slot(DfuStateCallback cb) { slots().dfu_state.set(cb); }
void set_dfu_progress_callback_slot(DfuProgressCallback cb) { slots().dfu_progress.set(cb); }

// A presence test holds only for the moment it is made, so the invoking functions test their slot
// again.
bool has_read_holding_callback() { return slots().read_holding.present(); }
bool has_read_input_callback() { return slots().read_input.present(); }
bool has_write_callback() { return slots().write.present(); }
bool has_operation_callback() { return slots().operation.present(); }

Result<std::vector<uint16_t>> invoke_modbus_read_holding_callback(uint8_t slave, uint16_t start, uint16_t count) {
    return invoke_read(slots().read_holding, "holding", slave, start, count);
}

Result<std::vector<uint16_t>> invoke_modbus_read_input_callback(uint8_t slave, uint16_t start, uint16_t count) {
    return invoke_read(slots().read_input, "input", slave, start, count);
}

Result<void> invoke_modbus_write_callback(uint8_t slave, uint16_t start, std::span<const uint16_t> values) {
    auto &slot = slots().write;
    // Fetched once into a local, so the null test and the call use the same pointer.
    auto fn = slot.get();
    if (fn == nullptr) return fail("Modbus write callback not set");
    if (fn(slave, start, values.data(), static_cast<uint16_t>(values.size())) != 0)
        return fail("Modbus write callback error");
    return {};
}

void notify_dfu_state(uint8_t slave, uint8_t state) {
    if (auto fn = slots().dfu_state.get()) fn(slave, state);
}

void notify_dfu_progress(uint8_t slave, float progress) {
    if (auto fn = slots().dfu_progress.get()) fn(slave, progress);
}

Result<std::vector<uint16_t>> callback_modbus_operation(std::vector<uint8_t> frame) {
    // The slave, the function and the four echo bytes are copied from the frame without further
    // checks, so indexes 0 to 5 must exist.
    if (frame.size() < 6) return fail("Modbus operation values must have at least 6 elements");
    ModbusOperationCallback fn = slots().operation.get();
    if (fn == nullptr) return fail("Modbus write callback not set");
    auto state = std::make_shared<ModbusOperationState>();
    state->slave = frame[0];
    state->function = frame[1];
    std::memcpy(state->echo, &frame[2], 4);
    uint64_t id;
    {
        auto &p = pending();
        std::lock_guard lock(p.mutex);
        id = p.next_id++;
        // Filed before the host is called, because the host may complete from inside that call.
        // The table's lock is released first, or such a completion would deadlock on it.
        p.by_id.emplace(id, state);
    }
    void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    // `frame` belongs to this function, so its bytes stay valid for the host until the completion
    // has been taken.
    int r = fn(frame.data(), static_cast<int>(frame.size()), &on_modbus_operation_complete, context);
    if (r != 0) {
        forget_pending(id); // a completion the host sends anyway finds nothing
        return failf("Modbus write operation failed with code: {}", r);
    }
    Result<std::vector<uint16_t>> out = fail("Result not available");
    {
        std::unique_lock lock(state->mutex);
        // The predicate covers a completion that came before the wait began, as well as spurious
        // wake-ups.
        state->cv.wait(lock, [&] { return state->completed; });
        if (state->result) out = std::move(*state->result);
        state->result.reset();
        state->taken = true;
    }
    forget_pending(id);
    return out;
}

extern "C" void on_modbus_operation_complete(const uint8_t *reply, int reply_len, int status, void *context) {
    auto st = find_pending(context);
    if (!st) return; // refused, finished or unknown: nothing waits for it
    // The check runs outside the state lock; only storing the result needs it.
    auto result = check_reply(*st, reply, reply_len, status);
    std::lock_guard lock(st->mutex);
    if (st->taken) return;
    st->result = std::move(result);
    st->completed = true;
    st->cv.notify_all();
}

} // namespace torva
