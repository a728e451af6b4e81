// Answers Modbus RTU request frames from a HandModel, the part the carriers share.
//
// libmodbus is the protocol engine: its server side (modbus_receive) checks
// and parses each request and builds the reply (modbus_reply,
// modbus_reply_exception) from a register mapping taken from the model, so
// an implementation of the wire protocol independent of ours checks the
// library's frames. libmodbus talks to one end of a socket pair; the engine
// feeds the request into the other end and reads the reply back from it, so
// the carriers can damage or delay replies as the fault knobs ask.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/hand_model.h"

typedef struct _modbus modbus_t;

namespace torva::sim {

// What the hands made of one request frame.
struct Exchange {
    LoggedRequest request;
    std::vector<uint8_t> reply; // empty: no hand answers; else already damaged by the byte faults
    Faults faults;              // the faults that applied (carriers use the timing ones)
};

class ModbusEngine {
  public:
    ModbusEngine();
    ~ModbusEngine();
    ModbusEngine(const ModbusEngine &) = delete;
    ModbusEngine &operator=(const ModbusEngine &) = delete;

    // Length of the RTU request frame at the start of `bytes` judged by its function code;
    // 0 while more bytes are needed to tell. An unknown function code takes all the bytes.
    static size_t request_length(std::span<const uint8_t> bytes);

    // Serves one request frame: checks it, logs it in the model's request log, applies a write,
    // and builds the reply unless the addressed hand stays silent. nullopt: not a valid request
    // (bad CRC, truncated), nothing logged. `rate` is the line rate (0 off a serial line); a
    // hand with an own rate answers RTU requests only at that rate. `written`: when the frame's
    // last byte was written to the hand (default: now).
    std::optional<Exchange> serve(HandModel &model, std::span<const uint8_t> frame, Carrier carrier, uint32_t rate,
                                  std::optional<Clock::time_point> written = std::nullopt);

  private:
    std::vector<uint8_t> take_reply(int length);
    void drain();

    std::mutex mutex_;
    modbus_t *ctx_ = nullptr;
    int engine_fd_ = -1; // libmodbus's end of the socket pair
    int feed_fd_ = -1;   // ours
};

// The log entry of a request frame (at least slave id and function code; CRC not checked).
LoggedRequest describe_request(std::span<const uint8_t> frame, Carrier carrier, uint32_t rate,
                               Clock::time_point time = Clock::now());

// Appends the CRC-16/MODBUS of `frame`, low byte first.
void append_crc(std::vector<uint8_t> &frame);

} // namespace torva::sim
