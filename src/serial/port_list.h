// Listing the system's serial ports, with the USB ids of USB-serial bridges.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace torva {

struct SerialPortEntry {
    enum class Kind { Usb, Pci, Bluetooth, Unknown };
    std::string name;
    Kind kind = Kind::Unknown;
    uint16_t vid = 0; // USB only
    uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

// The entry of a USB serial port.
SerialPortEntry usb_serial_port(std::string name, uint16_t vid, uint16_t pid);

// Debug form of an entry, e.g.
// SerialPortInfo { port_name: "/dev/ttyUSB0", port_type: UsbPort(UsbPortInfo { vid: 1027, pid: 24597, ... }) }
std::string debug_form(const SerialPortEntry &e);

// The system's enumeration (libudev). Tests replace it.
using PortEnumerator = std::function<Result<std::vector<SerialPortEntry>>()>;
void set_port_enumerator(PortEnumerator enumerator); // nullptr restores the system's
Result<std::vector<SerialPortEntry>> enumerate_serial_ports();

// USB ports only (logs what it keeps); never fails.
std::vector<SerialPortEntry> list_usb_serial_ports();
// Entries of known USB-serial bridges (CP210x, FTDI, PL2303), in order.
std::vector<SerialPortEntry> filter_known_serial_adapters(const std::vector<SerialPortEntry> &entries);
std::vector<std::string> serial_port_names(const std::vector<SerialPortEntry> &entries);

} // namespace torva
