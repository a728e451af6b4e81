// The host's Modbus callbacks (register read and write, raw operation)
// backed by a HandModel, for tests of the host-callback transports.
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::HostCallbacks host(model);
//   host.install_operation_callback();                       // or install_register_callbacks()
//   host.set_completion(sim::When::Later, sim::Reply::BadCrc, 1);
//
// C callbacks carry no user pointer, so the callbacks serve the one current
// HostCallbacks object of the process (the newest alive); without one they
// return -1. Every call is logged in the model's request log with carrier
// ReadCallback, WriteCallback or OperationCallback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qv_torva_sdk.h"
#include "sim/hand_model.h"
#include "sim/modbus_engine.h"

namespace torva::sim {

// When the raw-operation callback completes a request it accepted.
enum class When : uint8_t {
    Inline,  // before the callback returns, on the calling thread
    Later,   // from another thread, a few milliseconds after the callback returned
    Twice,   // inline, then once more from another thread
    Held,    // only when the test calls release_held() (never, if it does not)
    Refused, // the callback returns -1 and never completes
};

// What the completion hands over.
enum class Reply : uint8_t {
    Good,              // the hand's reply (a Modbus exception reply when the model says so)
    BadCrc,            // last CRC byte damaged
    WrongSlave,        // slave id + 1, CRC matching
    ExceptionFunction, // function code with bit 7 set, whole reply kept, CRC matching
    FailedStatus,      // status 7 with the good reply
    Short,             // the first 5 bytes of the reply
    NegativeLength,    // the reply with length -1
    NullReply,         // NULL with the reply's non-zero length
};
// A request no hand answers (absent or silent slave, bad frame) completes with
// status -1, NULL and length 0, as a host whose own bus timed out.

class HostCallbacks {
  public:
    explicit HostCallbacks(HandModel &model);
    // Empties the library's slots this object filled, then delivers pending later
    // completions at once; held ones are dropped.
    ~HostCallbacks();
    HostCallbacks(const HostCallbacks &) = delete;
    HostCallbacks &operator=(const HostCallbacks &) = delete;

    // Fill the library's slots through its setters.
    void install_register_callbacks(); // read holding, read input, write
    void install_operation_callback();

    // The C callbacks, for tests that fill slots one by one.
    static int read_holding(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count);
    static int read_input(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count);
    static int write(uint8_t slave, uint16_t address, const uint16_t *values, uint16_t count);
    static int operation(const uint8_t *frame, int frame_len, ModbusOperationCompletion completion, void *context);

    // How the next `times` raw operations complete (-1: until changed); Inline and Good after.
    void set_completion(When when, Reply reply = Reply::Good, int times = -1);
    // The read and write callbacks return `result` for the next `times` calls without
    // touching the model (-1: until changed; 0 restores answering).
    void set_register_result(int result, int times = -1);

    // Completes the held operations now; returns how many there were.
    size_t release_held();
    // Completion calls made so far, and a wait for them with a deadline.
    size_t completions() const;
    bool wait_completions(size_t count, Clock::time_point deadline) const;

  private:
    struct Delivery {
        ModbusOperationCompletion completion;
        void *context;
        std::vector<uint8_t> bytes;
        int length;
        int status;
        bool null_reply;
    };
    int read(Bank bank, uint8_t slave, uint16_t address, uint16_t *out, uint16_t count);
    int write_registers(uint8_t slave, uint16_t address, const uint16_t *values, uint16_t count);
    int operate(const uint8_t *frame, int frame_len, ModbusOperationCompletion completion, void *context);
    std::optional<int> forced_register_result();
    void deliver(const Delivery &d);
    void run_later(std::stop_token stop);

    HandModel &model_;
    ModbusEngine engine_;
    HostCallbacks *previous_;
    bool installed_registers_ = false, installed_operation_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    When when_ = When::Inline;
    Reply reply_ = Reply::Good;
    int completion_uses_ = -1;
    int register_result_ = 0, register_result_uses_ = 0;
    std::vector<Delivery> held_;
    std::multimap<Clock::time_point, Delivery> later_;
    size_t completions_ = 0;
    std::jthread later_thread_;
};

} // namespace torva::sim
