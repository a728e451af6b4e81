/*
 * Lists serial ports, either from libudev or from an enumerator installed with
 * set_port_enumerator, and narrows the result. enumerate_serial_ports chooses the source,
 * list_usb_serial_ports keeps and logs the USB entries, and the remaining helpers filter a list by
 * adapter id or reduce it to names. Two separate locks are used: one guards the installed
 * enumerator, the other admits a single libudev listing at a time.
 */
#include "serial/port_list.h"

#include <libudev.h>
#include <mutex>

#include "core/log.h"

namespace torva {
namespace {

constexpr auto T = log::kSerialTarget;

std::mutex g_enum_mutex;
PortEnumerator g_enumerator;
// libudev keeps process-wide state that it makes on first use (the key of its
// hash tables) without a lock of its own: one listing runs at a time.
std::mutex g_udev_mutex;

// The text returned by libudev belongs to the device, so it is copied to outlive the unref. A
// missing attribute gives nullopt, which stays distinct from an empty one.
std::optional<std::string> attr(udev_device *d, const char *name) {
    const char *v = udev_device_get_sysattr_value(d, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// sysfs writes these ids as hexadecimal text without a prefix: "10c4" becomes 0x10C4. A missing
// attribute, or text that does not start with a number, gives 0.
uint16_t hex_attr(udev_device *d, const char *name) {
    auto v = attr(d, name);
    if (!v) return 0;
    return static_cast<uint16_t>(std::strtoul(v->c_str(), nullptr, 16));
}

Result<std::vector<SerialPortEntry>> system_enumerate() {
    std::lock_guard serialised(g_udev_mutex);
    udev *u = udev_new();
    if (!u) return fail("udev is not available");
    std::vector<SerialPortEntry> out;
    struct udev_enumerate *en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "tty");
    // From here on both the context and the enumeration are held, so each way out has to release
    // both.
    if (udev_enumerate_scan_devices(en) < 0) {
        udev_enumerate_unref(en);
        udev_unref(u);
        return fail("udev device scan failed");
    }
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
        udev_device *dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        // A device can be unplugged between the scan and this lookup; it is skipped and the
        // listing goes on.
        if (!dev) continue;
        const char *node = udev_device_get_devnode(dev);
        // Parents are borrowed from dev and go away with it, so they get no unref of their own.
        // Ttys without a parent, such as virtual consoles, are left out.
        udev_device *parent = udev_device_get_parent(dev); // the real device behind the tty, if any
        if (node && parent) {
            SerialPortEntry e;
            e.name = node;
            // USB has to be tested before PCI: a USB adapter usually hangs off a host controller
            // on the PCI bus, so it has a PCI ancestor too and would be reported as Pci.
            if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
                e.kind = SerialPortEntry::Kind::Usb;
                e.vid = hex_attr(usb, "idVendor");
                e.pid = hex_attr(usb, "idProduct");
                e.serial_number = attr(usb, "serial");
                e.manufacturer = attr(usb, "manufacturer");
                e.product = attr(usb, "product");
            } else if (udev_device_get_parent_with_subsystem_devtype(dev, "pci", nullptr)) {
                e.kind = SerialPortEntry::Kind::Pci;
            } else if (udev_device_get_parent_with_subsystem_devtype(dev, "bluetooth", nullptr)) {
                e.kind = SerialPortEntry::Kind::Bluetooth;
            }
            out.push_back(std::move(e));
        }
        // Comes last because node points into dev; the entry already holds its own copy.
        udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    udev_unref(u);
    return out;
}

std::string opt(const std::optional<std::string> &s) { return s ? fmt::format("Some(\"{}\")", *s) : "None"; }

} // namespace

SerialPortEntry usb_serial_port(std::string name, uint16_t vid, uint16_t pid) {
    SerialPortEntry e;
    e.name = std::move(name);
    e.kind = SerialPortEntry::Kind::Usb;
    e.vid = vid;
    e.pid = pid;
    return e;
}

// The ids are printed in decimal, so a vid of 0x10C4 shows as 4292. Doubled braces in the formats
// stand for literal ones.
std::string debug_form(const SerialPortEntry &e) {
    std::string kind;
    switch (e.kind) {
    case SerialPortEntry::Kind::Usb:
        kind = fmt::format("UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, product: {} }})",
                           e.vid, e.pid, opt(e.serial_number), opt(e.manufacturer), opt(e.product));
        break;
    case SerialPortEntry::Kind::Pci: kind = "PciPort"; break;
    case SerialPortEntry::Kind::Bluetooth: kind = "BluetoothPort"; break;
    default: kind = "Unknown"; break;
    }
    return fmt::format("SerialPortInfo {{ port_name: \"{}\", port_type: {} }}", e.name, kind);
}

void set_port_enumerator(PortEnumerator enumerator) {
    std::lock_guard l(g_enum_mutex);
    g_enumerator = std::move(enumerator);
}

Result<std::vector<SerialPortEntry>> enumerate_serial_ports() {
    PortEnumerator e;
    {
        // The enumerator is copied under the lock and called after its release, so a slow one does
        // not block set_port_enumerator and may even call it. A call already under way finishes
        // with the old enumerator.
        std::lock_guard l(g_enum_mutex);
        e = g_enumerator;
    }
    return e ? e() : system_enumerate();
}

std::vector<SerialPortEntry> list_usb_serial_ports() {
    auto all = enumerate_serial_ports();
    // A failed listing is logged and becomes an empty list, which the caller cannot tell from
    // having no USB ports.
    if (!all) {
        TLOG_INFO(T, "Error getting available ports: {}", all.error().message);
        return {};
    }
    std::vector<SerialPortEntry> kept;
    for (auto &e : *all) {
        TLOG_TRACE(T, "port: {}", debug_form(e));
        // Names containing /dev/cu., the call-out devices on macOS, are dropped. The entry is
        // moved out here, so the trace line above has to come first.
        if (e.kind == SerialPortEntry::Kind::Usb && e.name.find("/dev/cu.") == std::string::npos)
            kept.push_back(std::move(e));
    }
    if (kept.size() >= 2) TLOG_DEBUG(T, "Found multiple USB ports: {}", kept.size());
    if (log::enabled(log::Level::Debug)) {
        std::string lines;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i) lines += '\n';
            lines += debug_form(kept[i]);
        }
        TLOG_DEBUG(T, "usb ports:\n{}", lines);
    }
    return kept;
}

// Vendor and product must match as a pair: 0x0403 with 0x6001 is kept, 0x0403 with 0xEA60 is not.
// Matches are copied in input order.
std::vector<SerialPortEntry> filter_known_serial_adapters(const std::vector<SerialPortEntry> &entries) {
    static constexpr std::pair<uint16_t, uint16_t> known[] = {
        {0x10C4, 0xEA60}, {0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6015}, {0x067B, 0x2303}};
    std::vector<SerialPortEntry> out;
    for (const auto &e : entries) {
        TLOG_TRACE(T, "Checking port: {}", debug_form(e));
        if (e.kind != SerialPortEntry::Kind::Usb) continue;
        for (auto [v, p] : known)
            if (e.vid == v && e.pid == p) {
                out.push_back(e);
                // One match is enough; stopping here adds an entry once at most.
                break;
            }
    }
    return out;
}

// Names keep the order of the entries, so index i refers to the same port in both lists.
std::vector<std::string> serial_port_names(const std::vector<SerialPortEntry> &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.name);
    return names;
}

} // namespace torva
