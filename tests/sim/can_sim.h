// The simulated hands on a CAN bus, behind the host's CAN transmit and
// receive callbacks (or installed in the CAN slots as an adapter would be).
//
// Two personalities: the hand's own CAN 2.0 protocol (parameters, commands,
// multi-frame reads) and Modbus requests in CAN FD frames, answered from the
// same HandModel. The fault knobs of the model apply per slave (silent,
// delay, late, bad CRC, wrong slave, cut short); host-side faults are armed
// here. Every frame the library sends is kept in a request log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/hand_model.h"
#include "sim/modbus_engine.h"

namespace torva::sim {

class DfuBootloader;

// The label of Modbus-in-CAN-FD requests in the model's request log, and of
// CAN 2.0 requests handed to a fault source.
inline constexpr Carrier kCanFdCarrier = static_cast<Carrier>(0x40);
inline constexpr Carrier kCan2Carrier = static_cast<Carrier>(0x41);

// One frame as the library handed it to the bus.
struct CanRequest {
    Clock::time_point time;
    uint8_t slave = 0; // the slave id the library passed with the frame
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};

// What the simulated host does wrong towards the library.
struct HostFaults {
    int tx_result = 0;               // non-zero: the transmit callback reports failure
    int rx_result = 0;               // non-zero: the receive callback reports failure
    std::optional<size_t> rx_length; // length reported instead of the real one
    // A receive that got nothing reports failure (-1), as a host that counts
    // its time-out as one does.
    bool rx_nothing_fails = false;
    // The transmit callback first drops what the bus delivered for the
    // request's identifier (CAN FD: its slave and master) and nobody took,
    // as a host that empties its queue before each send does.
    bool drop_before_send = false;
};

class CanSim {
  public:
    enum class Personality : uint8_t { Can2, CanFd };

    CanSim(HandModel &model, Personality personality);
    ~CanSim(); // removes the callbacks or backends it installed
    CanSim(const CanSim &) = delete;
    CanSim &operator=(const CanSim &) = delete;

    // Behind the host's CAN callbacks (one CanSim at a time).
    void install_host_callbacks();
    // In the CAN slots, buffering frames as an adapter does and dropping them on request.
    void install_as_backend();

    // CAN 2.0 parameter values (the bytes after the address byte). SkuType
    // defaults to the identity's sku, DeviceId to the slave id, UnitMode to the
    // hand's unit-mode register (which writing the parameter sets too), others
    // to one 0 byte.
    void set_param(uint8_t slave, uint8_t param, std::vector<uint8_t> value);
    std::vector<uint8_t> param(uint8_t slave, uint8_t param) const;
    // Reply frames (8 bytes or fewer each) to a data-less command such as
    // PositionRead or TouchSensorRead. A command without them gets the reply
    // of the model's CAN command hook (HandModel::on_can_command: a
    // MotionHand answers the status reads), or none.
    void set_command_reply(uint8_t slave, uint8_t command, std::vector<std::vector<uint8_t>> frames);

    // How long one receive waits for its reply (default 50 ms).
    void set_receive_timeout(std::chrono::milliseconds timeout);
    // The data rate (bit/s) an adapter set the CAN FD bus to; 0 (the default):
    // not known. A hand with an own rate (HandModel::set_own_rate) then
    // answers CAN FD requests only at that rate.
    void set_data_rate(uint32_t rate);
    // CAN FD replies padded with zeros to the next CAN FD data length (default on).
    void set_padding(bool on);
    void set_host_faults(HostFaults faults);
    // The hands' bootloader (nullptr: none): frames for a hand in its
    // bootloader go to it. It must outlive this object.
    void set_bootloader(DfuBootloader *bootloader);

    std::vector<CanRequest> requests() const;
    void clear_requests();
    // Waits until at least `n` frames were sent or `timeout` passes.
    bool wait_for_requests(size_t n, Clock::duration timeout) const;
    // Frames on the bus that no receive has taken yet.
    size_t pending() const;
    // Takes the frames a receive could take now, oldest first, off the bus
    // (late replies stay held): for carriers that poll the bus, such as the
    // simulated USB adapter.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> take_ready();

    // For a carrier that forwards every frame as it arrives (an adapter on a
    // serial line): takes the frames due by `now`, in the order they were
    // posted. A late reply is due kLateReply after its request, whether or
    // not anyone waits for it.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> take_due(Clock::time_point now);
    // When the next frame still on the bus falls due, if there is one.
    std::optional<Clock::time_point> next_due() const;

    // The callbacks' bodies (public for the C trampolines).
    int transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);
    int receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames, uint32_t *out_id, uint8_t *buffer,
                size_t *out_len);

  private:
    struct Frame {
        uint32_t can_id = 0;
        std::vector<uint8_t> data;
        Clock::time_point visible;
        bool held = false; // late: on the bus only once the receive that waits for it gave up
    };

    std::vector<std::vector<uint8_t>> answer_can2(uint8_t hand, uint8_t command, uint8_t channel,
                                                  std::span<const uint8_t> data);
    void answer_canfd(uint32_t can_id, std::span<const uint8_t> data);
    // Puts a hand's reply on the bus: after its delay, never before an
    // earlier reply of the same hand (a hand answers in the order it took
    // its requests).
    void post(uint8_t hand, uint32_t can_id, std::vector<std::vector<uint8_t>> frames, const Faults &faults);
    bool matches(uint32_t expected, uint32_t id) const;
    // Takes the reply for a receive: nullopt while it is incomplete.
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> take_reply(uint32_t expected, uint8_t frames,
                                                                        bool give_up);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> discard(uint32_t can_id);
    // Drops the frames a receive for `can_id` could take now (mutex_ held).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> drop_delivered_locked(uint32_t can_id);
    DfuBootloader *bootloader() const;

    HandModel &model_;
    const Personality personality_;
    ModbusEngine engine_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Frame> bus_;
    std::vector<CanRequest> requests_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> params_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<std::vector<uint8_t>>> command_replies_;
    std::chrono::milliseconds timeout_{50};
    bool padding_ = true;
    uint32_t data_rate_ = 0;
    HostFaults host_faults_;
    DfuBootloader *bootloader_ = nullptr;
    bool host_installed_ = false;
    bool backend_installed_ = false;
    std::map<uint8_t, Clock::time_point> answered_; // per hand: when its last reply reaches the bus
};

} // namespace torva::sim
