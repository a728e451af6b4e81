// The process's record of the serial ports it owns.
//
// A port belongs to its owner until the owner lets it go: a handler from its
// open to its close, a firmware update through the close and reopen of its
// port (at the bootloader's rate, or after the hand's reboot). Between that
// close and the reopen the port is free as far as the operating system can
// tell; the record is what keeps a scan from taking it meanwhile. Scanners
// (discovery, the serial auto-detect) open through SerialPort::open_unless_owned,
// which refuses an owned port as busy, as a port held by another program is.
//
// A port is known by the name it was claimed under and by the device that
// name leads to (a udev link such as /dev/serial/by-id/... and the
// /dev/ttyUSB0 it points to are one port).
//
//   PortClaim update(ctx.port_name); // held across close_modbus() and the reopen
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace torva {

// One owner's hold on a port; released when destroyed. An empty claim holds
// nothing.
class PortClaim {
  public:
    PortClaim() = default;
    explicit PortClaim(std::string_view name);
    ~PortClaim() { release(); }
    PortClaim(PortClaim &&other) noexcept : id_(other.id_) { other.id_ = 0; }
    PortClaim &operator=(PortClaim &&other) noexcept;
    PortClaim(const PortClaim &) = delete;
    PortClaim &operator=(const PortClaim &) = delete;

    void release();
    bool holds() const { return id_ != 0; }

  private:
    uint64_t id_ = 0;
};

// Runs `open` unless `name` is owned; no claim is made or released while it
// runs, so a port found free stays free until `open` has it. False when the
// port is owned (`open` did not run).
bool run_unless_owned(std::string_view name, const std::function<void()> &open);

} // namespace torva
