// Device information and settings: the exported C functions.
#include "qv_torva_sdk.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "device/identity.h"
#include "device/settings.h"
#include "link/device_handler.h"

namespace torva {
namespace {

// Runs a value-returning operation on one slave under the device lock: its
// value, or `failure` for a NULL handle, a slave id above 247 or any error.
template <typename R, typename Op> R value_or(DeviceHandler *h, uint8_t slave, R failure, Op op) {
    // Two kinds of failure end in the same value: with_slave gives `failure` when the operation
    // cannot run at all, and the lambda gives it when the operation ran and returned an error. The
    // C caller therefore cannot tell a failed read from a device that really holds that value.
    return with_slave(h, slave, failure, [&](DeviceContext &ctx) -> R {
        auto r = op(ctx);
        // R comes from the type of the `failure` argument, not from the operation, which is why
        // callers write uint8_t{0} or uint16_t{0}. A plain 0 would make R an int.
        return r ? static_cast<R>(*r) : failure;
    });
}

// Runs an operation on one slave under the device lock and returns its
// Result, so the C record is built after the lock is released.
template <typename T, typename Op> Result<T> result_of(DeviceHandler *h, uint8_t slave, Op op) {
    // The fallback is itself a failed Result, so callers need a single test of the returned
    // object, whether the handle was NULL, the slave was refused or the operation failed.
    return with_slave(h, slave, Result<T>(fail("no device handler")),
                      [&](DeviceContext &ctx) -> Result<T> { return op(ctx); });
}

// Copies a finished record into malloc memory, which the host hands back to the matching free
// function. Record must be a plain C struct: the assignment writes into raw memory where no
// constructor has run, and std::free runs no destructor. NULL when memory runs out.
template <typename Record> Record *new_record(const Record &value) {
    auto *r = static_cast<Record *>(std::malloc(sizeof(Record)));
    if (r != nullptr) *r = value;
    return r;
}

// Shared by the three switch getters. False means either that the switch is off or that it could
// not be read.
bool switch_value(DeviceHandler *h, uint8_t slave, Switch which) {
    return value_or(h, slave, false, [&](DeviceContext &ctx) { return get_switch(ctx, slave, which); });
}

// Shared by the three switch setters. The lambda captures by value, so it holds no reference to
// this call's arguments and stays valid if it runs after the function has returned. As the C
// setters return void, a failed write does not show in their result.
void set_switch_value(DeviceHandler *h, uint8_t slave, Switch which, bool on) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_switch(ctx, slave, which, on); });
}

} // namespace
} // namespace torva

using namespace torva;

// ---- identity -----------------------------------------------------------------

QV_TORVA_API CDeviceInfo *torva_get_device_info(DeviceHandler *h, uint8_t slave) {
    auto info = result_of<DeviceInfo>(h, slave, [&](DeviceContext &ctx) { return get_device_info(ctx, slave); });
    if (!info) return nullptr;
    // Zeroed memory matters here: a string pointer that was never filled stays NULL, so
    // free_device_info can take the record at any stage.
    auto *out = static_cast<CDeviceInfo *>(std::calloc(1, sizeof(CDeviceInfo)));
    if (out == nullptr) return nullptr;
    out->sku_type = static_cast<uint8_t>(info->sku_type);
    out->hand_type = static_cast<uint8_t>(info->hand_type);
    out->hardware_type = hardware_type_to_c(info->hardware_type);
    out->serial_number = to_c_string(info->serial_number);
    out->firmware_version = to_c_string(info->firmware_version);
    out->hardware_version = to_c_string(info->hardware_version);
    // All three strings are attempted before this one test. If only the second allocation failed,
    // the first and third are released together with the record, and the host gets a complete
    // record or NULL.
    if (!out->serial_number || !out->firmware_version || !out->hardware_version) {
        free_device_info(out);
        return nullptr;
    }
    return out;
}

// The strings go first because their pointers are stored in the record. Each one may be NULL, as
// std::free ignores that.
QV_TORVA_API void free_device_info(CDeviceInfo *info) {
    if (info == nullptr) return;
    std::free(info->serial_number);
    std::free(info->firmware_version);
    std::free(info->hardware_version);
    std::free(info);
}

QV_TORVA_API ::TouchVendor torva_get_touch_vendor(DeviceHandler *h, uint8_t slave) {
    // The uint8_t fallback makes value_or cast the vendor to its number. A failure returns 0, the
    // same as a vendor whose number is 0.
    return value_or(h, slave, uint8_t{0},
                    [&](DeviceContext &ctx) { return get_touch_vendor(ctx, slave); });
}

// ---- switches, voltage, force level, button, LED --------------------------------

QV_TORVA_API void set_led_enabled(DeviceHandler *h, uint8_t slave, bool on) { set_switch_value(h, slave, Switch::Led, on); }
QV_TORVA_API void set_buzzer_enabled(DeviceHandler *h, uint8_t slave, bool on) {
    set_switch_value(h, slave, Switch::Buzzer, on);
}
QV_TORVA_API void set_vibration_enabled(DeviceHandler *h, uint8_t slave, bool on) {
    set_switch_value(h, slave, Switch::Vibration, on);
}
QV_TORVA_API bool get_led_enabled(DeviceHandler *h, uint8_t slave) { return switch_value(h, slave, Switch::Led); }
QV_TORVA_API bool get_buzzer_enabled(DeviceHandler *h, uint8_t slave) { return switch_value(h, slave, Switch::Buzzer); }
QV_TORVA_API bool get_vibration_enabled(DeviceHandler *h, uint8_t slave) {
    return switch_value(h, slave, Switch::Vibration);
}

QV_TORVA_API uint16_t torva_get_voltage(DeviceHandler *h, uint8_t slave) {
    // 0 also stands for a failed read, so a host should not take it as a measured voltage without
    // another check.
    return value_or(h, slave, uint16_t{0}, [&](DeviceContext &ctx) { return get_voltage(ctx, slave); });
}

QV_TORVA_API uint8_t torva_get_force_level(DeviceHandler *h, uint8_t slave) {
    return value_or(h, slave, uint8_t{0}, [&](DeviceContext &ctx) { return get_force_level(ctx, slave); });
}

QV_TORVA_API void torva_set_force_level(DeviceHandler *h, uint8_t slave, uint8_t level) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_force_level(ctx, slave, level); });
}

QV_TORVA_API CButtonEvent *torva_get_button_event(DeviceHandler *h, uint8_t slave) {
    auto e = result_of<ButtonEvent>(h, slave, [&](DeviceContext &ctx) { return get_button_event(ctx, slave); });
    if (!e) return nullptr;
    // The fields are filled by position, so their order must follow the struct in the C header.
    // The second one is always 0 here; only the timestamp and the press state come from the
    // device.
    return new_record(CButtonEvent{e->timestamp, 0, e->press_state});
}

QV_TORVA_API void free_button_event(CButtonEvent *event) { std::free(event); }

QV_TORVA_API CLedInfo *torva_get_led_info(DeviceHandler *h, uint8_t slave) {
    auto led = result_of<LedInfo>(h, slave, [&](DeviceContext &ctx) { return get_led_info(ctx, slave); });
    if (!led) return nullptr;
    return new_record(CLedInfo{led->color, led->mode});
}

QV_TORVA_API void free_led_info(CLedInfo *info) { std::free(info); }

// ---- link settings ----------------------------------------------------------------

QV_TORVA_API void torva_set_slave_id(DeviceHandler *h, uint8_t slave, uint8_t new_id) {
    // `slave` selects the device under its present id, while `new_id` is the value passed to the
    // operation.
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_slave_id(ctx, slave, new_id); });
}

QV_TORVA_API void torva_set_rs485_baudrate(DeviceHandler *h, uint8_t slave, uint32_t code) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_serialport_baudrate(ctx, slave, code); });
}

QV_TORVA_API void torva_set_canfd_baudrate(DeviceHandler *h, uint8_t slave, uint32_t code) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_canfd_baudrate(ctx, slave, code); });
}

QV_TORVA_API uint32_t torva_get_rs485_baudrate(DeviceHandler *h, uint8_t slave) {
    auto code = result_of<torva::Baudrate>(h, slave, [&](DeviceContext &ctx) { return get_serial_port_baudrate(ctx, slave); });
    // The code is read under the device lock and converted after its release. 0 reports a failed
    // read.
    return code ? baudrate_to_bps(*code) : 0;
}

QV_TORVA_API uint16_t torva_get_canfd_baudrate(DeviceHandler *h, uint8_t slave) {
    auto code = result_of<torva::CanFdBaudrate>(h, slave, [&](DeviceContext &ctx) { return get_canfd_baudrate(ctx, slave); });
    // Unlike the RS-485 getter, this one answers in kbit/s, which is what lets the result fit 16
    // bits: 5000 fits, while 5000000 bit/s would not.
    return code ? canfd_baudrate_to_kbps(*code) : 0;
}

// ---- turbo, calibration, backlash, resets --------------------------------------------

QV_TORVA_API void torva_set_turbo_mode_enabled(DeviceHandler *h, uint8_t slave, bool on) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_turbo_mode_enabled(ctx, slave, on); });
}

QV_TORVA_API bool torva_get_turbo_mode_enabled(DeviceHandler *h, uint8_t slave) {
    return value_or(h, slave, false, [&](DeviceContext &ctx) { return get_turbo_mode_enabled(ctx, slave); });
}

QV_TORVA_API void torva_set_turbo_config(DeviceHandler *h, uint8_t slave, uint16_t param1, uint16_t param2) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_turbo_config(ctx, slave, {param1, param2}); });
}

QV_TORVA_API CTurboConfig *torva_get_turbo_config(DeviceHandler *h, uint8_t slave) {
    auto c = result_of<TurboConfig>(h, slave, [&](DeviceContext &ctx) { return get_turbo_config(ctx, slave); });
    if (!c) return nullptr;
    return new_record(CTurboConfig{c->param1, c->param2});
}

QV_TORVA_API void free_turbo_config(CTurboConfig *config) { std::free(config); }

QV_TORVA_API void torva_set_auto_calibration(DeviceHandler *h, uint8_t slave, bool on) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_auto_calibration_enabled(ctx, slave, on); });
}

QV_TORVA_API bool torva_get_auto_calibration(DeviceHandler *h, uint8_t slave) {
    return value_or(h, slave, false, [&](DeviceContext &ctx) { return get_auto_calibration_enabled(ctx, slave); });
}

QV_TORVA_API void torva_send_calibrate_position(DeviceHandler *h, uint8_t slave) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return send_calibrate_position(ctx, slave); });
}

QV_TORVA_API void torva_factory_set_backlash(DeviceHandler *h, uint8_t slave, const uint16_t *values, uint16_t count) {
    // The count must match exactly. A shorter array would be read past its end by the copy below,
    // and a longer one would lose its tail. A mismatch returns without sending anything or telling
    // the caller.
    if (h == nullptr || values == nullptr || count != kBacklashCount) return;
    // The values are copied before the operation is handed over, and the lambda captures the array
    // itself, not the host's pointer. The host may reuse or free its buffer as soon as this call
    // returns.
    std::array<uint16_t, kBacklashCount> copy{};
    std::copy_n(values, kBacklashCount, copy.begin());
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_backlash(ctx, slave, copy); });
}

QV_TORVA_API uint16_t *torva_factory_get_backlash(DeviceHandler *h, uint8_t slave, uint16_t *count) {
    auto values = result_of<std::vector<uint16_t>>(h, slave, [&](DeviceContext &ctx) { return get_backlash(ctx, slave); });
    if (!values) return nullptr;
    // malloc(0) may give NULL; one spare element keeps the result non-NULL.
    auto *out = static_cast<uint16_t *>(std::malloc(std::max<size_t>(values->size(), 1) * sizeof(uint16_t)));
    if (out == nullptr) return nullptr;
    std::copy(values->begin(), values->end(), out);
    // `count` is optional and written only on success. After a NULL result it still holds whatever
    // the host put there.
    if (count != nullptr) *count = static_cast<uint16_t>(values->size());
    return out;
}

QV_TORVA_API void torva_factory_backlash_self_check(DeviceHandler *h, uint8_t slave, uint8_t finger_index) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return backlash_self_check(ctx, slave, finger_index); });
}

QV_TORVA_API void torva_reset_default_gesture(DeviceHandler *h, uint8_t slave) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return reset_default_gesture(ctx, slave); });
}

QV_TORVA_API void torva_reset_default_settings(DeviceHandler *h, uint8_t slave) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return reset_default_settings(ctx, slave); });
}

// ---- the connection's own settings ----------------------------------------------------

QV_TORVA_API uint32_t torva_get_baudrate(DeviceHandler *h) {
    return with_device(h, uint32_t{0}, [](DeviceContext &ctx) -> uint32_t {
        // The stored rate is reported only while the context has an RTU or Protobuf link;
        // otherwise the answer is 0, even if serial_baudrate holds a number.
        return (ctx.rtu || ctx.protobuf) ? ctx.serial_baudrate : 0;
    });
}

QV_TORVA_API char *torva_get_port_name(DeviceHandler *h) {
    // The name is returned by value, so the checks and the allocation below work on a private copy
    // without holding the device.
    std::string name = with_device(h, std::string(), [](DeviceContext &ctx) { return ctx.port_name; });
    // A C string ends at its first NUL, so a name with one inside would reach the host cut short.
    // It is refused, as is an empty name.
    if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
    auto *out = static_cast<char *>(std::malloc(name.size() + 1));
    if (out == nullptr) return nullptr;
    // The extra byte is the terminator that c_str() supplies: "COM3" takes 5 bytes.
    std::memcpy(out, name.c_str(), name.size() + 1);
    return out;
}

QV_TORVA_API ::ProtocolType torva_get_protocol_type(DeviceHandler *h) {
    // The fallback is Modbus, so that answer alone does not prove that the handle was usable. The
    // cast needs the C and C++ enums to keep the same numbering.
    return with_device(h, PROTOCOL_TYPE_MODBUS,
                       [](DeviceContext &ctx) { return static_cast<::ProtocolType>(ctx.protocol); });
}

namespace {
// use_canfd is tested apart from the protocol, so a context with that flag set reports its CAN
// rates whatever its protocol value. For the others both getters return 0.
bool carries_can_rates(const DeviceContext &ctx) { return ctx.protocol == torva::ProtocolType::Can || ctx.use_canfd; }
} // namespace

QV_TORVA_API uint32_t torva_get_can_arb_baudrate(DeviceHandler *h) {
    // For a CAN handler this is the rate stored in the context, not one asked of the device:
    // created with 1000000 and unchanged since, it returns 1000000.
    return with_device(h, uint32_t{0},
                       [](DeviceContext &ctx) { return carries_can_rates(ctx) ? ctx.can_arb_baudrate : 0u; });
}

QV_TORVA_API uint32_t torva_get_can_data_baudrate(DeviceHandler *h) {
    return with_device(h, uint32_t{0},
                       [](DeviceContext &ctx) { return carries_can_rates(ctx) ? ctx.can_data_baudrate : 0u; });
}

QV_TORVA_API void torva_set_hardware_type(DeviceHandler *h, uint8_t slave, uint8_t code) {
    // Runs through with_slave rather than spawn_on_slave, so the change is made before the call
    // returns and capturing by reference is sound. The 0 only satisfies with_slave, which needs a
    // value; a refused slave id leaves the type unchanged and is not reported.
    with_slave(h, slave, 0, [&](DeviceContext &ctx) {
        set_hardware_type(ctx, slave, code);
        return 0;
    });
}
