// Opening and closing device handlers, port listing and raw register reads.
#include "qv_torva_sdk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "link/device_handler.h"
#include "serial/port_list.h"

namespace torva {
namespace {

constexpr auto T = log::kConnectionTarget;

// Name of a C hardware-type code for the log (empty where there is none).
std::string_view hw_code_name(uint8_t code) {
    if (code <= 4 || (code >= 10 && code <= 14)) return to_text(static_cast<HardwareType>(code));
    return "";
}

DeviceHandler *make_context(uint8_t protocol, uint8_t master_id, uint32_t arb, uint32_t data, int slave,
                            int hw_code, bool log_hw) {
    if (protocol > static_cast<uint8_t>(ProtocolType::Protobuf)) return nullptr;
    auto ctx = DeviceContext::create(static_cast<ProtocolType>(protocol), master_id);
    if (!ctx) {
        TLOG_ERROR(T, "{}", ctx.error().message);
        return nullptr;
    }
    ctx->can_arb_baudrate = arb;
    ctx->can_data_baudrate = data;
    if (slave >= 0) {
        if (slave >= static_cast<int>(kSlaveCount)) return nullptr;
        ctx->slaves[slave].hardware_type = hardware_type_from_c(static_cast<uint8_t>(hw_code));
        if (log_hw)
            TLOG_INFO(T, "init_device_handler_with_hw_type: Set hw_type for slave {}: {}", slave,
                      hw_code_name(static_cast<uint8_t>(hw_code)));
    }
    return wrap_context(std::move(*ctx));
}

// The init functions: a handler, or NULL on a refusal or any failure.
DeviceHandler *init_context(uint8_t protocol, uint8_t master_id, uint32_t arb, uint32_t data, int slave,
                            int hw_code, bool log_hw) {
    return guarded([&] { return make_context(protocol, master_id, arb, data, slave, hw_code, log_hw); },
                   static_cast<DeviceHandler *>(nullptr));
}

// What an open gives its C function: the handler, or NULL and the errno to
// leave for the host. Trivially destructible, so nothing runs between
// setting errno and the return.
struct Opened {
    DeviceHandler *handler = nullptr;
    int error = 0;
};

// The errno of a failed open: the system call's, or EIO when the failure
// came from no system call.
int open_errno(const Error &e) { return e.os_error != 0 ? e.os_error : EIO; }

Opened open_modbus(const char *port_name, uint32_t baudrate) {
    if (port_name == nullptr) return {nullptr, EINVAL};
    // Rate 0 goes to the port's open like any rate: it refuses it (errno
    // EINVAL) with its own Debug lines, and this function logs nothing.
    std::string name = utf8_lossy(port_name);
    int error = EIO; // stays for a failure that throws
    DeviceHandler *h = block_on(
        [&]() -> DeviceHandler * {
            auto ctx = DeviceContext::open(name, baudrate);
            if (!ctx) {
                error = open_errno(ctx.error());
                return nullptr;
            }
            return wrap_context(std::move(*ctx));
        },
        static_cast<DeviceHandler *>(nullptr));
    return {h, h == nullptr ? error : 0};
}

Opened open_protobuf(const char *port_name, uint8_t slave, uint32_t baudrate) {
    if (port_name == nullptr) {
        TLOG_ERROR(T, "Port name is null");
        return {nullptr, EINVAL};
    }
    std::string name = utf8_lossy(port_name);
    const uint32_t rate = baudrate == 0 ? 115200 : baudrate;
    int error = EIO;
    DeviceHandler *h = block_on(
        [&]() -> DeviceHandler * {
            auto ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(name, slave, rate);
            if (!ctx) {
                TLOG_ERROR(T, "Failed to open Protobuf port {}: {}", name, ctx.error().message);
                // A refused slave id is an argument error, not a port's.
                error = slave >= kSlaveCount ? EINVAL : open_errno(ctx.error());
                return nullptr;
            }
            TLOG_INFO(T, "Protobuf device opened: port={}, slave_id={}, baudrate={}", name, slave, rate);
            return wrap_context(std::move(*ctx));
        },
        static_cast<DeviceHandler *>(nullptr));
    return {h, h == nullptr ? error : 0};
}

int32_t raw_read(DeviceHandler *h, uint8_t slave, uint16_t start, uint16_t count, uint16_t *values, bool input) {
    if (h == nullptr || values == nullptr) return -1;
    auto regs = with_slave(h, slave, Result<std::vector<uint16_t>>(fail("")), [&](DeviceContext &ctx) {
        return input ? ctx.read_input_registers_silent(slave, start, count)
                     : ctx.read_holding_registers_silent(slave, start, count);
    });
    if (!regs || regs->size() != count) return -1;
    std::copy(regs->begin(), regs->end(), values);
    return 0;
}

} // namespace
} // namespace torva

using torva::DeviceContext;

extern "C" {

QV_TORVA_API DeviceHandler *init_device_handler(ProtocolType protocol, uint8_t master_id) {
    return torva::init_context(protocol, master_id, 0, 0, -1, 0, false);
}

QV_TORVA_API DeviceHandler *init_device_handler_can(ProtocolType protocol, uint8_t master_id, uint32_t arb,
                                                    uint32_t data) {
    return torva::init_context(protocol, master_id, arb, data, -1, 0, false);
}

QV_TORVA_API DeviceHandler *init_device_handler_can_with_hw_type(ProtocolType protocol, uint8_t master_id,
                                                                 uint8_t slave, uint32_t arb, uint32_t data,
                                                                 uint8_t hw) {
    return torva::init_context(protocol, master_id, arb, data, slave, hw, false);
}

QV_TORVA_API DeviceHandler *init_device_handler_with_hw_type(ProtocolType protocol, uint8_t master_id, uint8_t slave,
                                                             uint8_t hw) {
    return torva::init_context(protocol, master_id, 0, 0, slave, hw, true);
}

// A failed open leaves errno set to why (the open's system-call error, EINVAL
// for a refused argument): set last, after every log line and release.
QV_TORVA_API DeviceHandler *modbus_open(const char *port_name, uint32_t baudrate) {
    const torva::Opened opened = torva::open_modbus(port_name, baudrate);
    if (opened.handler == nullptr) errno = opened.error;
    return opened.handler;
}

QV_TORVA_API DeviceHandler *protobuf_open(const char *port_name, uint8_t slave, uint32_t baudrate) {
    const torva::Opened opened = torva::open_protobuf(port_name, slave, baudrate);
    if (opened.handler == nullptr) errno = opened.error;
    return opened.handler;
}

QV_TORVA_API void modbus_close(DeviceHandler *h) { torva::close_handler(h, torva::CloseStep::SerialLinks); }

QV_TORVA_API void protobuf_close(DeviceHandler *h) { torva::close_handler(h, torva::CloseStep::SerialLinks); }

QV_TORVA_API void close_device_handler(DeviceHandler *h, ProtocolType protocol) {
    if (h == nullptr) return;
    switch (static_cast<torva::ProtocolType>(protocol)) {
    case torva::ProtocolType::Can:
    case torva::ProtocolType::CanFd: torva::close_handler(h, torva::CloseStep::ZqwlAdapter); break;
    case torva::ProtocolType::Modbus:
    case torva::ProtocolType::Protobuf: torva::close_handler(h, torva::CloseStep::SerialLinks); break;
    default: torva::close_handler(h, torva::CloseStep::None); break;
    }
    torva::ProtocolType shown = protocol > 5 ? torva::ProtocolType::Auto : static_cast<torva::ProtocolType>(protocol);
    TLOG_DEBUG(torva::T, "Device handler closed for protocol {}", shown);
}

QV_TORVA_API void list_available_ports(void) {
    torva::guarded(
        [] {
            (void)torva::filter_known_serial_adapters(torva::list_usb_serial_ports());
            return 0;
        },
        0);
}

QV_TORVA_API int32_t torva_read_holding_registers(DeviceHandler *h, uint8_t slave, uint16_t start, uint16_t count,
                                                  uint16_t *values) {
    return torva::raw_read(h, slave, start, count, values, false);
}

QV_TORVA_API int32_t torva_read_input_registers(DeviceHandler *h, uint8_t slave, uint16_t start, uint16_t count,
                                                uint16_t *values) {
    return torva::raw_read(h, slave, start, count, values, true);
}

} // extern "C"
