/*
 * Reads who a hand is: its SKU and side, serial number, firmware version, hardware type and touch
 * sensor vendor. get_device_info looks up the slave's entry, chooses a path and hands over to one
 * builder for protobuf, CAN 2.0 or registers. The builders also record the hardware type in that
 * entry, which is shared state: get_touch_vendor relies on it and caches its own answer there. On
 * the CAN 2.0 and register paths the type is derived from the serial number, so that must be read
 * first. The smaller getters query a single item and leave the recorded hardware type alone.
 */
#include "device/identity.h"

#include <fmt/format.h>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "core/text.h"
#include "device/paths.h"
#include "device/protobuf_requests.h"
#include "proto/debug_text.h"
#include "proto/json.h"

namespace torva {

namespace pb = proto::pb;

namespace {

constexpr auto T = kDeviceInfoTarget;

// The text between double quotes with quotes, backslashes and control
// characters escaped, as the log shows texts read from a device.
std::string quoted(std::string_view text) {
    std::string out;
    proto::append_debug_string(out, text);
    return out;
}

// Low byte 1-4 is the code; anything else reads as MediumRight.
SkuType sku_from_register(uint16_t value) {
    // The high byte is ignored: 0x0102 gives code 2, while 0x0100 and 0x0005 both fall back to
    // MediumRight, which hand_side_of reports as a right hand.
    uint8_t low = static_cast<uint8_t>(value & 0xFF);
    return (low >= 1 && low <= 4) ? static_cast<SkuType>(low) : SkuType::MediumRight;
}

// Over CAN 2.0 and protobuf only "right" codes are told apart.
SkuType sku_from_right_flag(bool right) { return right ? SkuType::MediumRight : SkuType::MediumLeft; }

// Device bytes as text: invalid UTF-8 replaced, trailing NULs dropped.
std::string text_from_can_bytes(const std::vector<uint8_t> &bytes) {
    // CAN text is decoded as UTF-8, unlike register text, which is read as Latin-1. Only NULs at
    // the end are dropped; one inside the text stays.
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Vendors without a type of their own keep the general Vorn2Touch, the same type the entry had
// before refinement.
HardwareType refine_by_vendor(TouchVendor vendor) {
    switch (vendor) {
    case TouchVendor::Pressure: return HardwareType::Vorn2TouchPressure;
    case TouchVendor::ArrayPressure: return HardwareType::Vorn2TouchArrayPressure;
    case TouchVendor::Force3D: return HardwareType::Vorn2TouchForce3D;
    default: return HardwareType::Vorn2Touch;
    }
}

// Only a first byte of 1 means right; any other value reads as MediumLeft, and a reply without a
// value byte is an error.
Result<SkuType> can2_sku(uint8_t slave) {
    auto value = get_can_params(slave, CanParam::SkuType);
    if (!value) return std::unexpected(value.error());
    auto first = first_value_byte(*value, CanParam::SkuType);
    if (!first) return std::unexpected(first.error());
    return sku_from_right_flag(*first == 1);
}

// Size is lost here: REGULAR_RIGHT and MINI_RIGHT both become MediumRight, and every other hand
// type becomes MediumLeft. A reply that parses but lacks the expected part gives the same error
// text as one that does not parse.
Result<SkuType> protobuf_hand_type(DeviceContext &ctx, uint8_t slave) {
    constexpr std::string_view kParseError = "Failed to parse hand type response";
    auto reply = ask_as_main_board(ctx, slave, query_message(&pb::UMainToMtr::mutable_hand_type_req), kParseError);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->has_hand_type_resp()) return fail(std::string(kParseError));
    auto t = reply->hand_type_resp().hand_type();
    return sku_from_right_flag(t == pb::HandTypeEnum::REGULAR_RIGHT || t == pb::HandTypeEnum::MINI_RIGHT);
}

// Takes two requests: the serial number and firmware version come in one reply, the hand type in
// another. The hardware type is fixed by the protocol, not derived from the serial number, and is
// recorded only after the first reply has proved usable.
Result<DeviceInfo> protobuf_device_info(DeviceContext &ctx, uint8_t slave, SlaveInfo &entry) {
    constexpr std::string_view kParseError = "Failed to parse device info response";
    auto reply = ask_as_app(ctx, slave, query_message(&pb::UAppToMtr::mutable_hand_info_req), kParseError);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->has_hand_info_resp()) return fail(std::string(kParseError));
    DeviceInfo info;
    info.serial_number = reply->hand_info_resp().board_sn();
    info.firmware_version = reply->hand_info_resp().fw_version();
    // A failed hand type request does not fail the call; the result then says MediumLeft, and the
    // side derived from it is Left.
    info.sku_type = protobuf_hand_type(ctx, slave).value_or(SkuType::MediumLeft);
    entry.hardware_type = HardwareType::Vorn1Protobuf;
    info.hardware_type = HardwareType::Vorn1Protobuf;
    info.hand_type = hand_side_of(info.sku_type);
    return info;
}

// Three queries in sequence, and the first failure ends the call. Because the hardware type is
// recorded straight after the serial number, it stays in the entry even when the firmware read
// then fails.
Result<DeviceInfo> can2_device_info(uint8_t slave, SlaveInfo &entry) {
    DeviceInfo info;
    TLOG_DEBUG(T, "CAN protocol, getting SkuType...");
    auto sku = get_can_params(slave, CanParam::SkuType);
    if (!sku) return std::unexpected(sku.error());
    TLOG_DEBUG(T, "CAN SkuType bytes: {}", dec_byte_list(*sku));
    auto first = first_value_byte(*sku, CanParam::SkuType);
    if (!first) return std::unexpected(first.error());
    info.sku_type = sku_from_right_flag(*first == 1);

    TLOG_DEBUG(T, "Getting SN via multi-frame...");
    auto sn = get_can_multi_frames(slave, MultiFrameReadType::SerialNumber);
    if (!sn) return std::unexpected(sn.error());
    TLOG_DEBUG(T, "SN bytes: {}", dec_byte_list(*sn));
    info.serial_number = text_from_can_bytes(*sn);
    entry.hardware_type = hardware_type_from_sn(info.serial_number);
    TLOG_INFO(T, "SN: {}", info.serial_number);

    TLOG_DEBUG(T, "Getting FW version via multi-frame...");
    auto fw = get_can_multi_frames(slave, MultiFrameReadType::FirmwareVersion);
    if (!fw) return std::unexpected(fw.error());
    TLOG_DEBUG(T, "FW bytes: {}", dec_byte_list(*fw));
    info.firmware_version = text_from_can_bytes(*fw);
    TLOG_INFO(T, "FW version: {}", info.firmware_version);

    info.hardware_type = entry.hardware_type;
    // The vendor is not queried on this path, so the type stays Vorn2Touch and is never refined to
    // a pressure or force variant.
    if (info.hardware_type == HardwareType::Vorn2Touch)
        TLOG_DEBUG(T, "CAN 2.0: Vorn2Touch detected, defaulting to capacitive touch");
    info.hand_type = hand_side_of(info.sku_type);
    return info;
}

Result<DeviceInfo> register_device_info(DeviceContext &ctx, uint8_t slave, SlaveInfo &entry) {
    DeviceInfo info;
    auto sku = ctx.read_holding_register(slave, kSkuTypeRegister);
    if (!sku) return std::unexpected(sku.error());
    TLOG_DEBUG(T, "sku: {}", *sku);
    info.sku_type = sku_from_register(*sku);
    // The side comes from this same read: a second read could fail or
    // disagree and report the wrong side.
    info.hand_type = hand_side_of(info.sku_type);

    // Unlike the CAN 2.0 path, an empty serial number or firmware version counts as a failure
    // here.
    auto sn = ctx.read_input_block(slave, kSerialNumberRegister, kIdentityTextRegisters);
    if (!sn) return std::unexpected(sn.error());
    if (sn->empty()) return fail("Serial number is empty");
    TLOG_DEBUG(T, "SN: {}", quoted(*sn));
    info.serial_number = std::move(*sn);
    // Has to come before the vendor query: get_touch_vendor looks up the slave's recorded type and
    // answers Unknown for hardware that is not a touch type. It also resets a type refined by an
    // earlier call to the general one, so the refinement below runs again.
    entry.hardware_type = hardware_type_from_sn(info.serial_number);

    auto fw = ctx.read_input_block(slave, kFirmwareVersionRegister, kIdentityTextRegisters);
    if (!fw) return std::unexpected(fw.error());
    TLOG_DEBUG(T, "Firmware version: {}", quoted(*fw));
    if (fw->empty()) return fail("Firmware version is empty");
    info.firmware_version = std::move(*fw);

    // The serial number cannot tell the Vorn2 touch sensors apart, so the vendor register decides.
    // A failed vendor read only logs a warning, and the device info is still returned with
    // Vorn2Touch.
    if (entry.hardware_type == HardwareType::Vorn2Touch) {
        auto vendor = get_touch_vendor(ctx, slave);
        if (vendor) {
            TLOG_INFO(T, "TouchVendor for slave {}: {}", slave, *vendor);
            entry.hardware_type = refine_by_vendor(*vendor);
        } else {
            TLOG_WARN(T, "Failed to get TouchVendor for slave {}: {}, keeping Vorn2Touch", slave, vendor.error());
        }
    }
    info.hardware_type = entry.hardware_type;

    // The level is tested first so that the JSON text is not built when Info lines are off.
    if (log::enabled(log::Level::Info)) TLOG_INFO(T, "DeviceInfo: {}", quoted(device_info_json(info)));
    TLOG_DEBUG(T, "hw_type: {}", info.hardware_type);
    return info;
}

// Reads straight from the RTU client instead of going through choose_path, so it fails at once
// when ctx.rtu is not set. Each kind of failure gets its own text, with the timeout wording
// supplied by the caller. An all-NUL block is a success with an empty string.
Result<std::string> read_identity_text(DeviceContext &ctx, uint8_t slave, uint16_t address,
                                       std::string_view timeout_error) {
    if (!ctx.rtu) return fail("Modbus context not available");
    // The read call takes no slave number, so the slave has to be selected beforehand.
    ctx.select_slave(slave);
    RtuOutcome o = ctx.rtu->read_input_registers(address, kIdentityTextRegisters);
    switch (o.kind) {
    case RtuOutcome::Kind::Ok: break;
    case RtuOutcome::Kind::Timeout: return fail(std::string(timeout_error));
    case RtuOutcome::Kind::Exception: return fail(modbus_exception_description(o.exception));
    case RtuOutcome::Kind::ClientError: return fail(std::move(o.error));
    }
    // A reply of any other length is refused, so a shortened text is never passed off as complete.
    if (o.registers.size() != kIdentityTextRegisters)
        return failf("Expected {} registers in the reply, got {}", kIdentityTextRegisters, o.registers.size());
    return registers_to_string(o.registers);
}

} // namespace

// Any value other than the two right-hand codes counts as left.
HandSide hand_side_of(SkuType sku) {
    return (sku == SkuType::MediumRight || sku == SkuType::SmallRight) ? HandSide::Right : HandSide::Left;
}

// The object is opened with the three enum fields and left unclosed; each text field then adds its
// own leading comma, and the brace is appended last. Only the text fields go through
// append_json_string, since they hold device data that may need escaping.
std::string device_info_json(const DeviceInfo &info) {
    auto sku = static_cast<uint8_t>(info.sku_type);
    // Values outside 2-4 are written as "MediumRight", the same fallback sku_from_register uses.
    // The side is taken from hand_type and not worked out again from the SKU.
    std::string_view sku_name = (sku >= 2 && sku <= 4) ? to_text(info.sku_type) : "MediumRight";
    std::string_view side = info.hand_type == HandSide::Right ? "Right" : "Left";
    std::string out = fmt::format(R"({{"sku_type":"{}","hand_type":"{}","hardware_type":"{}")", sku_name, side,
                                  info.hardware_type);
    for (auto [key, text] : {std::pair{"serial_number", &info.serial_number},
                             {"firmware_version", &info.firmware_version},
                             {"hardware_version", &info.hardware_version}}) {
        out += fmt::format(R"(,"{}":)", key);
        proto::append_json_string(out, *text);
    }
    return out + "}";
}

// The entry is looked up before a path is chosen because every builder writes the hardware type
// into it; without one, no query is sent.
Result<DeviceInfo> get_device_info(DeviceContext &ctx, uint8_t slave) {
    auto entry = ctx.slave_info(slave);
    if (!entry) return std::unexpected(entry.error());
    TLOG_INFO(T, "slave[{}] get_device_info...", slave);
    auto path = choose_path(ctx, kAnyPath);
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: return protobuf_device_info(ctx, slave, **entry);
    case Path::Can2: return can2_device_info(slave, **entry);
    case Path::Registers: return register_device_info(ctx, slave, **entry);
    }
    return fail("unreachable");
}

// Asks the device on every call and needs no slave entry, so it neither uses nor changes what
// get_device_info recorded.
Result<SkuType> get_hand_type(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kAnyPath);
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: return protobuf_hand_type(ctx, slave);
    case Path::Can2: return can2_sku(slave);
    case Path::Registers: {
        auto value = ctx.read_holding_register(slave, kSkuTypeRegister);
        if (!value) return std::unexpected(value.error());
        return sku_from_register(*value);
    }
    }
    return fail("unreachable");
}

Result<TouchVendor> get_touch_vendor(DeviceContext &ctx, uint8_t slave) {
    auto entry = ctx.slave_info(slave);
    if (!entry) return std::unexpected(entry.error());
    SlaveInfo &info = **entry;
    if (!is_touch_hardware(static_cast<uint8_t>(info.hardware_type))) {
        TLOG_WARN(T, "get_touch_vendor: while not tactile sensor device");
        return TouchVendor::Unknown;
    }
    // 0 stands for not known yet. Only a nonzero vendor is served from the entry; after a 0 the
    // next call reads the register again.
    if (info.touch_vendor != 0) return static_cast<TouchVendor>(info.touch_vendor);
    auto value = ctx.read_holding_register(slave, kTouchVendorRegister);
    if (!value) return std::unexpected(value.error());
    uint8_t low = static_cast<uint8_t>(*value & 0xFF);
    // Codes 0-4 are kept and anything else is stored as 0: 0x0103 gives 3, 0x0007 gives 0.
    info.touch_vendor = low < 5 ? low : 0;
    return static_cast<TouchVendor>(info.touch_vendor);
}

// Tests the protocol itself instead of calling choose_path, and has no protobuf request as
// get_hand_type does. The CAN branch must come first, since the check after it admits only the
// register path.
Result<SkuType> get_sku_type(DeviceContext &ctx, uint8_t slave) {
    if (ctx.protocol == ProtocolType::Can) return can2_sku(slave);
    if (!register_path_open(ctx)) return fail("Operation requires Modbus or CAN FD protocol");
    auto values = ctx.read_holding_registers_silent(slave, kSkuTypeRegister, 1);
    if (!values) return std::unexpected(values.error());
    TLOG_DEBUG(T, "GetSkuType, values: [{}]", fmt::join(*values, ", "));
    // Guards the front() call below, which is undefined on an empty vector.
    if (values->empty()) return fail("No SKU type returned");
    return sku_from_register(values->front());
}

// Returns the text only; unlike get_device_info it does not derive or record a hardware type from
// it.
Result<std::string> read_serial_number(DeviceContext &ctx, uint8_t slave) {
    return read_identity_text(ctx, slave, kSerialNumberRegister, "Timeout while reading SN");
}

Result<std::string> read_firmware_version(DeviceContext &ctx, uint8_t slave) {
    return read_identity_text(ctx, slave, kFirmwareVersionRegister, "Timeout while reading FW version");
}

} // namespace torva
