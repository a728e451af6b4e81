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
// A claim covers the name it was made under, the device that name led to
// then, and the device the name leads to at each check: a udev link such as
// /dev/serial/by-id/... and the /dev/ttyUSB0 it points to are one port, and
// when a hand reboots and comes back behind the same link on another device
// node (a re-enumerated USB serial device, /dev/ttyUSB1), the claim covers
// the new node too. A claimed name that leads nowhere (the link is away while
// the hand reboots) still covers its name and the device it was claimed on. A
// scanner's port is compared by the name given and the device it leads to.
// A check resolves every claimed name again, with the record unlocked.
//
// A firmware update's claim (ClaimReach::NodesAppearingWhileAway) reaches
// further: a hand that reboots on a USB link gets a new device node from the
// kernel before udev makes the link lead to it, and in that window the node
// belongs to no claim by name. While such a claim's name leads nowhere, every
// device node that appeared after the claim (its change time, which the
// system sets when it makes the node, is later than the claim) is covered
// too; once the name leads somewhere again, only that node is.
//
//   PortClaim update(ctx.port_name, ClaimReach::NodesAppearingWhileAway); // across the close and the reopen
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace torva {

// What a claim covers besides the port under its names.
enum class ClaimReach : uint8_t {
    Port,
    // Also the device nodes that appear after the claim while its name leads
    // nowhere (a firmware update whose hand reboots).
    NodesAppearingWhileAway,
};

// One owner's hold on a port; released when destroyed. An empty claim holds
// nothing.
class PortClaim {
  public:
    PortClaim() = default;
    explicit PortClaim(std::string_view name, ClaimReach reach = ClaimReach::Port);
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
