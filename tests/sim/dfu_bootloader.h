// The bootloader of the simulated Vorn2 hands.
//
// A hand enters it when it is told to (holding register 900 written with 1 on
// the Modbus RTU line or in CAN FD frames, or the CAN 2.0 EnterOta parameter
// frame) and from then on answers the DFU command set on the same carrier:
// framed commands on the pseudo-terminal of an RtuServer, plain CAN payloads
// through a CanSim. It keeps the image it receives, accepting chunks only in
// order, checks the guard bytes of StartUpgrade (the library's build setting
// TORVA_DFU_GUARD) and the image CRC of TransferDone, and leaves the
// bootloader after answering a successful TransferDone or an ExitUpgrade. A
// hand whose update was interrupted (or failed its CRC) stays in it: it
// answers only the DFU command set, so register requests and the CAN 2.0
// EnterOta frame get no answer.
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::DfuBootloader boot(model);
//   sim::RtuServer line(model);
//   line.set_bootloader(&boot);
//   ... start_dfu(handle, 1, path, 0); boot.wait_finished(1, 1, 5s);
//
// Every command is logged; the fault knobs damage or hold replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/hand_model.h"
#include "sim/pty_line.h"
#include "sim/serial_bootloader.h"

namespace torva::sim {

// The guard bytes a StartUpgrade must carry.
inline constexpr uint16_t kBootloaderGuard = TORVA_DFU_GUARD;
// The versions GetInfo reports: firmware 1.2.10, hardware 3.0.0.
inline constexpr uint8_t kBootloaderInfo[6] = {1, 2, 10, 3, 0, 0};

// What the bootloader does wrong when it answers.
struct DfuFaults {
    bool silent = false;                 // no reply
    std::optional<uint8_t> start_status; // StartUpgrade status instead of the guard check's
    std::optional<uint8_t> done_status;  // TransferDone status instead of the CRC check's
    std::optional<uint8_t> reply_code;   // the reply's code byte replaced
    bool repeat_offset = false;          // a TransferData reply asks for the chunk just received again
    // Serial line only:
    std::vector<uint8_t> garbage{}; // bytes before the reply
    bool bad_sum = false;           // a copy with a wrong checksum goes before the reply
    bool split = false;             // the reply goes in two writes, the second once the first was read
    bool joined = false;            // the previous reply goes again, in one write with this one
    // A stray header (0xA5 and a length byte) before the reply and another
    // after it, in the same write; the length bytes run through 0-255, two
    // per reply, counting every reply sent with this fault.
    bool stray_headers = false;
};

// One command as the bootloader received it.
struct DfuCommandRecord {
    uint8_t slave = 0;
    uint8_t code = 0;
    uint32_t offset = 0;       // TransferData: the offset carried
    size_t length = 0;         // TransferData: image bytes carried
    uint32_t rate = 0;         // serial line: its rate in bit/s; 0 over CAN
    std::vector<uint8_t> data; // code and payload (CAN FD: without padding)
};

class DfuBootloader : public SerialBootloader {
  public:
    // The hands are those of `model`, which must outlive the bootloader.
    explicit DfuBootloader(HandModel &model);
    DfuBootloader(const DfuBootloader &) = delete;
    DfuBootloader &operator=(const DfuBootloader &) = delete;

    // Arms `faults` for the next `times` replies (-1: until changed) whose code
    // is `on_code` (0: any reply).
    void set_faults(DfuFaults faults, int times = -1, uint8_t on_code = 0);
    // Keeps the reply to the `n`-th command `slave` sends after entering its
    // bootloader (1 = GetInfo) until it is released.
    void hold_reply(uint8_t slave, size_t n);
    // Sends the slave's held reply now; false when none is held.
    bool release(uint8_t slave);
    // Sends the slave's held reply just before its reply to the `n`-th
    // command (counted as for hold_reply), on the bootloader's own thread.
    void release_before(uint8_t slave, size_t n);
    void release_all();

    // On a serial line, only input at `rate` bit/s is understood (nullopt,
    // the default: any rate), as a UART at another rate reads only garbage.
    void set_serial_rate(std::optional<uint32_t> rate);

    bool active(uint8_t slave) const;
    // The image received so far (the size StartUpgrade announced, unreceived bytes 0).
    std::vector<uint8_t> image(uint8_t slave) const;
    // The maximum data length StartUpgrade announced.
    uint8_t announced_max_len(uint8_t slave) const;
    // Updates the hand finished (TransferDone or ExitUpgrade answered).
    size_t finished(uint8_t slave) const;
    std::vector<DfuCommandRecord> commands() const;
    // Commands that were not what the bootloader's replies had asked for, in that order.
    size_t out_of_order() const;
    bool wait_for_commands(size_t n, Clock::duration timeout) const;
    bool wait_finished(uint8_t slave, size_t n, Clock::duration timeout) const;

    // ---- carriers --------------------------------------------------------
    // A Modbus request a hand answered: register 900 := 1 enters the bootloader.
    void observe(const LoggedRequest &request) override;
    // The CAN 2.0 EnterOta parameter frame.
    void enter(uint8_t slave);
    // Whether any hand of the serial line is in its bootloader: its input is ours then.
    bool serial_active() const override;
    // Bytes read from a serial line at `rate`; replies are written to `line`.
    void serial_input(std::span<const uint8_t> bytes, PtyLine &line, uint32_t rate) override;
    // One CAN frame's data for `slave`; `post` puts a reply on the bus.
    using CanPost = std::function<void(std::vector<uint8_t> reply)>;
    void can_input(uint8_t slave, std::span<const uint8_t> data, CanPost post);

  private:
    struct Hand {
        bool active = false;
        bool upgrading = false;
        uint32_t size = 0;
        uint8_t max_len = 0;
        uint32_t expected = 0;
        std::vector<uint8_t> image;
        std::vector<uint8_t> last_reply;
        std::deque<std::pair<uint8_t, uint32_t>> asks; // (code, offset) the replies asked for
        size_t finished = 0;
        size_t commands = 0;
        size_t hold_at = 0;
        size_t release_at = 0;
        std::function<void()> held;
    };
    using Send = std::function<void(const std::vector<uint8_t> &reply, const DfuFaults &faults,
                                    const std::vector<uint8_t> &previous)>;

    // Handles one command; the reply goes out through `send` (now, or on release()).
    void command(uint8_t slave, std::span<const uint8_t> data, uint32_t rate, const Send &send);
    std::optional<std::vector<uint8_t>> answer(Hand &hand, std::span<const uint8_t> data, const DfuFaults &faults);
    void ask(Hand &hand, const std::vector<uint8_t> &reply);
    DfuFaults take_faults(uint8_t code);
    void write_serial(PtyLine &line, uint8_t slave, const std::vector<uint8_t> &reply, const DfuFaults &faults,
                      const std::vector<uint8_t> &previous);

    HandModel &model_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint8_t, Hand> hands_;
    std::vector<DfuCommandRecord> log_;
    size_t out_of_order_ = 0;
    DfuFaults faults_;
    int fault_uses_ = 0;
    uint8_t fault_code_ = 0;
    std::vector<uint8_t> serial_in_;
    std::optional<uint32_t> serial_rate_;
    std::mutex write_mutex_; // whole replies on the serial line never interleave
    size_t strays_ = 0;      // stray headers sent (under write_mutex_)
};

// The CRC-32 of an image as the bootloader checks it (bit by bit, little-endian
// words, a last partial word completed with zeros, no final inversion).
uint32_t bootloader_image_crc(std::span<const uint8_t> image);

} // namespace torva::sim
