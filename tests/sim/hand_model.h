// The simulated hand: register banks, identity and fault knobs of several
// slaves on one bus, and the log of every request the hands received.
//
// The model is generic: 65536 holding and 65536 input registers per slave,
// whatever the hardware type (the register families differ only in which
// addresses mean what). Carriers (the Modbus RTU line on a pseudo-terminal,
// the host callbacks) answer from it; tests set registers, arm faults and
// poll the request log. Every member is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torva::sim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Bank : uint8_t { Holding, Input };

// Which way a request reached the hands.
enum class Carrier : uint8_t { Rtu, ReadCallback, WriteCallback, OperationCallback };

// One request as a hand received it.
struct LoggedRequest {
    Clock::time_point time;
    Carrier carrier = Carrier::Rtu;
    uint32_t rate = 0; // line rate in bit/s at the moment of the request (0: not a serial line)
    uint8_t slave = 0;
    uint8_t function = 0; // Modbus function code; 3 or 4 for the read callbacks, 16 for the write callback
    uint16_t address = 0;
    uint16_t count = 0;             // registers read or written
    std::vector<uint16_t> values{}; // values written (empty for reads)
    // When the request's last byte was written to the hand: on a serial line
    // the moment the library's port wrote it (the time the hand answers on,
    // however late its thread took the bytes in); elsewhere (or left unset) `time`.
    Clock::time_point written{};
};

// Requests of all carriers in arrival order.
class RequestLog {
  public:
    using Entries = std::vector<LoggedRequest>;

    void add(LoggedRequest entry);
    Entries entries() const;
    size_t size() const;
    void clear();

    // Waits until `pred(entries)` holds or `deadline` passes; returns whether it held.
    bool wait_for(const std::function<bool(const Entries &)> &pred, Clock::time_point deadline) const;
    bool wait_for(const std::function<bool(const Entries &)> &pred, Clock::duration timeout) const {
        return wait_for(pred, Clock::now() + timeout);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Entries entries_;
};

// A reply arrives after the client's 100 ms try was given up.
inline constexpr std::chrono::milliseconds kLateReply{150};

// What a slave does wrong when it answers. Armed per slave with set_faults.
// The RTU line applies all of them; the raw-operation callback applies the
// reply damage (bad_crc, wrong_slave, cut) and completes a silent slave with
// status -1; the register callbacks return -1 for a silent slave.
struct Faults {
    bool silent = false;                    // never answers (the request is still logged)
    std::chrono::microseconds delay{0};     // answers after this delay
    bool late = false;                      // answers after kLateReply
    bool bad_crc = false;                   // reply CRC damaged
    bool wrong_slave = false;               // reply names slave id + 1 (CRC made to match)
    size_t cut = 0;                         // reply shortened by this many bytes at its end
    size_t chunk = 0;                       // reply written in pieces of this many bytes (0: at once)
    std::chrono::milliseconds chunk_gap{2}; // pause between pieces
    // RTU line: the reply goes out a byte at a time, each a byte's time on
    // the line (10 bits at the line's rate) after the one before, as a UART
    // sends it (`chunk` and `chunk_gap` then count for nothing).
    bool paced = false;
    std::vector<uint8_t> lead{};            // RTU line: bytes sent just before the reply (noise, a damaged reply)
    // Modbus carriers: changes the reply's bytes before its CRC (another
    // function code, another byte count), the CRC then made to match. CAN
    // 2.0: changes the bytes of the reply's first frame (another parameter).
    std::function<void(std::vector<uint8_t> &body)> rewrite{};
    uint8_t exception = 0;                  // Modbus carriers: refuse the request with this exception code
    // RTU line: a reply piece the line could not send within this of its time
    // (a thread held up on a loaded machine) is lost instead; 0: sent however late.
    std::chrono::milliseconds lost_if_late{0};
    // RTU line: runs on the simulator's thread once a request is served and
    // before its reply is queued, so a test acts while the request is in
    // flight whatever the scheduler does. It must not wait for the library.
    std::function<void()> before_reply{};
};

// Identity registers (the same addresses in both register families).
inline constexpr uint16_t kSkuRegister = 901;           // holding; low byte SkuType
inline constexpr uint16_t kTouchVendorRegister = 970;   // holding; low byte TouchVendor
inline constexpr uint16_t kFirmwareRegister = 3000;     // input, 10 registers of text
inline constexpr uint16_t kSerialNumberRegister = 3010; // input, 10 registers of text
inline constexpr uint16_t kIdentityTextRegisters = 10;

// The hand's unit mode (holding; low byte 1: physical units, else normalized),
// whether the Modbus register or the CAN 2.0 UnitMode parameter set it.
inline constexpr uint16_t kUnitModeRegister = 937;

struct Identity {
    std::string serial_number;
    std::string firmware;
    uint8_t sku = 1;          // SkuType
    uint8_t touch_vendor = 0; // TouchVendor
};

class HandModel {
  public:
    // Runs after a carrier stored a write to holding registers, outside the model's lock,
    // so it may read and change the model (e.g. a command register moving status registers).
    using WriteHook = std::function<void(uint8_t slave, uint16_t address, std::span<const uint16_t> values)>;
    // Runs for a CAN 2.0 command frame that the carrier does not answer itself
    // (a motion command, a status read), outside the model's lock: `command`
    // and `channel` come from the identifier. Returns the reply frames (none:
    // no reply).
    using CanCommandHook = std::function<std::vector<std::vector<uint8_t>>(
        uint8_t slave, uint8_t command, uint8_t channel, std::span<const uint8_t> data)>;

    HandModel();
    ~HandModel();

    // Puts a hand with `slave` id on the bus (all registers 0). Hands not added never answer.
    void add_slave(uint8_t slave, uint8_t hardware_type);
    bool has_slave(uint8_t slave) const;

    uint8_t hardware_type(uint8_t slave) const;
    void set_hardware_type(uint8_t slave, uint8_t hardware_type);

    // The hand's own line rate: with a rate set it answers on the RTU line only when the
    // line runs at that rate, and on a CAN FD bus only when its data phase does (when
    // the carrier knows the bus's data rate). 0 (the default): answers at any rate.
    void set_own_rate(uint8_t slave, uint32_t rate);
    uint32_t own_rate(uint8_t slave) const;

    // Raw register access (no hook, no log). Addresses past 65535 wrap.
    uint16_t get(uint8_t slave, Bank bank, uint16_t address) const;
    std::vector<uint16_t> get(uint8_t slave, Bank bank, uint16_t address, size_t count) const;
    void set(uint8_t slave, Bank bank, uint16_t address, uint16_t value);
    void set(uint8_t slave, Bank bank, uint16_t address, std::span<const uint16_t> values);
    void set(uint8_t slave, Bank bank, uint16_t address, std::initializer_list<uint16_t> values) {
        set(slave, bank, address, std::span<const uint16_t>(values.begin(), values.size()));
    }

    // Texts two characters per register, high byte first, padded with NUL to `registers`
    // (longer texts are cut).
    void put_text(uint8_t slave, Bank bank, uint16_t address, uint16_t registers, std::string_view text);
    std::string text(uint8_t slave, Bank bank, uint16_t address, uint16_t registers) const;

    // Stores the identity and writes it into the identity registers.
    void set_identity(uint8_t slave, const Identity &identity);
    Identity identity(uint8_t slave) const;

    // A write that arrived from a carrier: stored in the holding registers, then the hook runs.
    void bus_write(uint8_t slave, uint16_t address, std::span<const uint16_t> values);
    void on_write(WriteHook hook);

    // A CAN 2.0 command frame that arrived from a carrier: the hook's reply.
    std::vector<std::vector<uint8_t>> bus_can_command(uint8_t slave, uint8_t command, uint8_t channel,
                                                      std::span<const uint8_t> data);
    void on_can_command(CanCommandHook hook);

    // Arms `faults` for the next `times` requests to `slave` (-1: until changed).
    void set_faults(uint8_t slave, Faults faults, int times = -1);
    void clear_faults(uint8_t slave) { set_faults(slave, {}); }
    // Faults chosen per request from then on, for requests no armed faults
    // apply to (empty: none). Runs under the model's lock: it must not call the model.
    using FaultSource = std::function<Faults(const LoggedRequest &request)>;
    void set_fault_source(uint8_t slave, FaultSource source);
    // The faults that apply to the request being answered now (uses up one of
    // `times`); `request`, where the carrier knows it, goes to the fault source.
    Faults take_faults(uint8_t slave, const LoggedRequest *request = nullptr);

    // Makes any request touching register `address` of `slave` (either bank) answer with
    // Modbus exception `code` until cleared with code 0.
    void set_exception(uint8_t slave, uint16_t address, uint8_t code);
    // The exception for a request of `count` registers from `address`, if one is set.
    std::optional<uint8_t> exception_for(uint8_t slave, uint16_t address, uint16_t count) const;

    RequestLog &log() { return log_; }
    const RequestLog &log() const { return log_; }

  private:
    struct Slave;
    Slave &slave_ref(uint8_t slave) const; // throws std::out_of_range for a hand not on the bus

    mutable std::mutex mutex_;
    std::array<std::unique_ptr<Slave>, 256> slaves_;
    WriteHook write_hook_;
    CanCommandHook can_command_hook_;
    RequestLog log_;
};

} // namespace torva::sim
