// The process-wide ZQWL USB-to-CAN adapter.
//
// One adapter is used at a time, behind one thread-blocking lock. zqwl_init
// opens its serial port (6 Mbit/s), sets the bit rates of channel 0, enables
// CAN0 and installs the adapter's CAN 2.0 or CAN FD send and receive
// functions in the CAN slots, where they stay until the next adapter set-up
// replaces them. After zqwl_close they fail (sends) or return nothing
// (receives) until the adapter is opened again; so they do after the port
// hung up or failed a read or write, which closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "can/can_slots.h"
#include "can/zqwl_protocol.h"
#include "serial/serial_port.h"

namespace torva {

// Opens (or keeps) the adapter on `port_name` and gives its CAN 2.0 or CAN FD
// functions, with the adapter's exchange lock; installs nothing.
// Unsupported rates are refused before anything happens; both rates are
// checked in CAN 2.0 mode too. The port already open under this name is
// reused as it is when it was set up with the same rates and mode, and
// reconfigured otherwise; a port that has hung up (the adapter was unplugged)
// is closed first and opened afresh. A failed set-up closes the port. Blocks
// for the whole set-up (at least 210 ms when the channel is configured).
ZqwlResult<CanBackend> zqwl_setup(std::string_view port_name, uint32_t arb_rate, uint32_t data_rate, bool canfd);

// zqwl_setup, then installs the functions in the CAN slots.
ZqwlResult<void> zqwl_init(std::string_view port_name, uint32_t arb_rate, uint32_t data_rate, bool canfd);

// In use: the adapter's functions are installed in the CAN slots while a CAN
// device handler is open.
bool zqwl_in_use();

// Whether the adapter's port is open.
bool zqwl_is_open();

// Closes the adapter's port when one is open (then waits 100 ms for the
// adapter to settle); safe to call at any time and repeatedly.
void zqwl_close();

// One ZQWL adapter found among the serial ports.
struct ZqwlDeviceInfo {
    std::string port_name;
    std::optional<std::string> serial_number;
    uint16_t device_type = 0; // the USB product id
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
};

inline constexpr uint16_t kZqwlVendorId = 0x3562;

// The USB serial ports of ZQWL adapters (vendor 0x3562, products
// 0x0100-0x0105) in enumeration order, through the replaceable port
// enumerator. Does not touch the adapter.
ZqwlResult<std::vector<ZqwlDeviceInfo>> list_zqwl_ports();

// Capabilities of an adapter model by its product id.
bool zqwl_supports_canfd(uint16_t product_id);
uint8_t zqwl_channel_count(uint16_t product_id);

// ---- The adapter's line, and what tests reach through it ---------------------
// What the adapter uses of its serial port: the port zqwl_setup opens, or,
// in tests, another line the adapter is set up over (zqwl_setup_over), such
// as a virtual one that hands its bytes over on the adapter clock
// (can/adapter_clock.h). The members behave as SerialPort's.
class ZqwlLink {
  public:
    virtual ~ZqwlLink() = default;
    virtual Result<void> write_all(std::span<const uint8_t> data, Deadline deadline) = 0;
    virtual Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) = 0;
    virtual bool hung_up() const = 0;
    virtual Result<void> discard_input_and_output() = 0;
};

// Tests only: closes the adapter's port, if one is open, and sets the adapter up over
// `link` (named `name`) as zqwl_setup sets up a port it opened: the same
// configuration commands, pauses and functions. Installs nothing.
ZqwlResult<CanBackend> zqwl_setup_over(std::unique_ptr<ZqwlLink> link, std::string_view name, uint32_t arb_rate,
                                       uint32_t data_rate, bool canfd);

// Tests only: how many frames the adapter holds received and not yet asked
// for whose identifier passes `which`.
size_t zqwl_frames_held(const std::function<bool(uint32_t can_id)> &which);

} // namespace torva
