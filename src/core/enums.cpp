/*
 * Turns raw enum bytes into text, rates and capability answers, and copes with bytes that match no
 * known value. Most text overloads go through lookup, which offsets the byte into a name table and
 * falls back to unknown_text for gaps and out-of-range values; a few two-way overloads choose
 * directly. The returned views point at literals or at one static array, so callers never free
 * them. The predicates near the end work on plain hardware bytes and keep no state.
 */
#include "core/enums.h"

#include <array>
#include <string>

namespace torva {
namespace {

// "Unknown(n)" for each byte, built once; returned for bytes outside a table.
std::string_view unknown_text(uint8_t v) {
    // Initialised on first use, which the language makes thread-safe, and not changed afterwards,
    // so views into it stay valid until static destruction.
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[i] = "Unknown(" + std::to_string(i) + ")";
        return t;
    }();
    return texts[v];
}

// Looks a byte up in a table whose first entry has the value `first`.
template <size_t N>
std::string_view lookup(const std::array<std::string_view, N> &names, uint8_t v, uint8_t first = 0) {
    // The v < first test must come first, because the subtraction is done in int and would give a
    // negative index. A ForceLevel of 4 with first 1 gives 3, equal to N, and becomes
    // "Unknown(4)"; hardware byte 5 is in range but empty, and becomes "Unknown(5)".
    if (v < first || v - first >= static_cast<int>(N) || names[v - first].empty()) return unknown_text(v);
    return names[v - first];
}

template <typename E> uint8_t raw(E v) { return static_cast<uint8_t>(v); }

// Indexed by the hardware byte. The empty entries for 5 to 9 keep "Vorn2Basic" at 10; removing one
// would shift every later name.
constexpr std::array<std::string_view, 16> kHardwareNames = {
    "Vorn1Protobuf", "Vorn1Basic", "Vorn1Touch",         "Vorn1Advanced",     "Vorn1AdvancedTouch",
    "",              "",           "",                   "",                  "",
    "Vorn2Basic",    "Vorn2Touch", "Vorn2TouchPressure", "Vorn2TouchForce3D", "Vorn2TouchArrayPressure",
    "Vorn2VisionTouch"};

// The position is the parameter number, so the empty strings at 15 and 23 to 31 are needed to put
// "TouchCalibration" at 32.
constexpr std::array<std::string_view, 35> kCanParamNames = {
    "Unknown",
    "SkuType",
    "DeviceId",
    "TurboSwitch",
    "TurboParam",
    "AutoCalibration",
    "ManualCalibration",
    "StoreAndReboot",
    "LedSwitch",
    "BuzzerSwitch",
    "VibrationSwitch",
    "ResetSettings",
    "LockCurrentThumbAux",
    "UnitMode",
    "EnterOta",
    "",
    "ProtectedCurrentThumbBase",
    "ProtectedCurrentThumbAux",
    "ProtectedCurrentIndex",
    "ProtectedCurrentMiddle",
    "ProtectedCurrentRing",
    "ProtectedCurrentPinky",
    "DefaultGesture",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "TouchCalibration",
    "TouchSwitch",
    "TouchReset",
};

// Looked up with first value 1, and not in numeric order: byte 7 is "CustomGesture22", while
// "CustomGesture1" is byte 10.
constexpr std::array<std::string_view, 30> kActionSequenceNames = {
    "DefaultGestureOpen", "DefaultGestureFist", "DefaultGesturePinchTwo", "DefaultGesturePinchThree",
    "DefaultGesturePinchSide", "DefaultGesturePoint", "CustomGesture22", "CustomGesture23", "CustomGesture24",
    "CustomGesture1", "CustomGesture2", "CustomGesture3", "CustomGesture4", "CustomGesture5", "CustomGesture6",
    "CustomGesture7", "CustomGesture8", "CustomGesture9", "CustomGesture10", "CustomGesture11",
    "CustomGesture12", "CustomGesture13", "CustomGesture14", "CustomGesture15", "CustomGesture16",
    "CustomGesture17", "CustomGesture18", "CustomGesture19", "CustomGesture20", "CustomGesture21"};

// Not sorted: 4000000 and 3000000 sit at 8 and 9. The order must match the names in
// to_text(Baudrate).
constexpr std::array<uint32_t, 10> kBaudrateBps = {115200,  57600,   19200,   460800,  1000000,
                                                   2000000, 5000000, 6000000, 4000000, 3000000};
// Shares its index with the names in to_text(CanFdBaudrate): entry 7 is 1000 here and "Baud1Mbps"
// there.
constexpr std::array<uint16_t, 11> kCanFdKbps = {100, 125, 200, 250, 400, 500, 800, 1000, 2000, 4000, 5000};

} // namespace

std::string_view to_text(ProtocolType v) {
    static constexpr std::array<std::string_view, 6> n = {"Auto", "Modbus", "Can", "CanFd", "EtherCAT", "Protobuf"};
    return lookup(n, raw(v));
}
std::string_view to_text(HardwareType v) { return lookup(kHardwareNames, raw(v)); }
// Values start at 1, so byte 0 gives "Unknown(0)".
std::string_view to_text(SkuType v) {
    static constexpr std::array<std::string_view, 4> n = {"MediumRight", "MediumLeft", "SmallRight", "SmallLeft"};
    return lookup(n, raw(v), 1);
}
std::string_view to_text(HandSide v) {
    static constexpr std::array<std::string_view, 2> n = {"Left", "Right"};
    return lookup(n, raw(v));
}
std::string_view to_text(FingerId v) {
    static constexpr std::array<std::string_view, 6> n = {"Thumb", "ThumbAux", "Index", "Middle", "Ring", "Pinky"};
    return lookup(n, raw(v), 1);
}
// Has the same names as FingerId but counts from 0: byte 1 is "ThumbAux" here and "Thumb" there,
// so the raw values are not interchangeable.
std::string_view to_text(TouchChannel v) {
    static constexpr std::array<std::string_view, 6> n = {"Thumb", "ThumbAux", "Index", "Middle", "Ring", "Pinky"};
    return lookup(n, raw(v));
}
// Every non-zero byte reads as "Physical"; this overload has no unknown text.
std::string_view to_text(FingerUnitMode v) { return raw(v) == 0 ? "Normalized" : "Physical"; }
std::string_view to_text(TouchVendor v) {
    static constexpr std::array<std::string_view, 5> n = {"Unknown", "Capacitive", "Pressure", "ArrayPressure",
                                                          "Force3D"};
    return lookup(n, raw(v));
}
// Ordered differently from TouchVendor: byte 3 is "Force3D" here but "ArrayPressure" there, so
// converting between the two needs a mapping, not a cast.
std::string_view to_text(TouchSensorType v) {
    static constexpr std::array<std::string_view, 5> n = {"None", "Capacitive", "Pressure", "Force3D",
                                                          "ArrayPressure"};
    return lookup(n, raw(v));
}
std::string_view to_text(DfuState v) {
    static constexpr std::array<std::string_view, 6> n = {"Idle",     "Starting",  "Started",
                                                          "Transfer", "Completed", "Aborted"};
    return lookup(n, raw(v));
}
std::string_view to_text(HandFamily v) { return raw(v) == 0 ? "Vorn1" : "Vorn2"; }
// Tests for 1, unlike the neighbouring two-way overloads, so 0 and every other byte read as
// "SerialNumber".
std::string_view to_text(MultiFrameReadType v) { return raw(v) == 1 ? "FirmwareVersion" : "SerialNumber"; }
std::string_view to_text(Baudrate v) {
    static constexpr std::array<std::string_view, 10> n = {"Baud115200", "Baud57600", "Baud19200", "Baud460800",
                                                           "Baud1Mbps",  "Baud2Mbps", "Baud5Mbps", "Baud6Mbps",
                                                           "Baud4Mbps",  "Baud3Mbps"};
    return lookup(n, raw(v));
}
std::string_view to_text(CanFdBaudrate v) {
    static constexpr std::array<std::string_view, 11> n = {"Baud100Kbps", "Baud125Kbps", "Baud200Kbps", "Baud250Kbps",
                                                           "Baud400Kbps", "Baud500Kbps", "Baud800Kbps", "Baud1Mbps",
                                                           "Baud2Mbps",   "Baud4Mbps",   "Baud5Mbps"};
    return lookup(n, raw(v));
}
std::string_view to_text(ForceLevel v) {
    static constexpr std::array<std::string_view, 3> n = {"Small", "Normal", "Full"};
    return lookup(n, raw(v), 1);
}
std::string_view to_text(ActionSequenceId v) { return lookup(kActionSequenceNames, raw(v), 1); }
std::string_view to_text(ActionSequenceCommand v) {
    static constexpr std::array<std::string_view, 6> n = {"SetStart",   "SetFinish", "ReadStart",
                                                          "ReadFinish", "Save",      "Run"};
    return lookup(n, raw(v), 1);
}
std::string_view to_text(CanCommand v) {
    static constexpr std::array<std::string_view, 13> n = {
        "Position",    "Speed",     "Current",     "Pwm",      "PositionRead", "SpeedRead",           "CurrentRead",
        "StateRead",   "ParamConfig", "ParamRead", "MultiRead", "PositionWithDuration", "TouchSensorRead"};
    return lookup(n, raw(v), 1);
}
std::string_view to_text(CanParam v) { return lookup(kCanParamNames, raw(v)); }
std::string_view to_text(LogLevel v) {
    static constexpr std::array<std::string_view, 5> n = {"Error", "Warn", "Info", "Debug", "Trace"};
    return lookup(n, raw(v));
}

// Differs from to_text(HardwareType) only at 15, which gives "Unknown(15)" instead of the vision
// name.
std::string_view c_hardware_type_text(uint8_t v) {
    if (v == 15) return unknown_text(v);
    return lookup(kHardwareNames, v);
}

// The vision type leaves as Vorn2Basic (10), so a round trip through hardware_type_from_c does not
// bring it back.
uint8_t hardware_type_to_c(HardwareType t) {
    return t == HardwareType::Vorn2VisionTouch ? raw(HardwareType::Vorn2Basic) : raw(t);
}

// The accepted ranges skip the gap at 5 to 9 and stop before 15; all other bytes become
// Vorn2Basic, so the cast yields only named table entries.
HardwareType hardware_type_from_c(uint8_t b) {
    if (b <= 4 || (b >= 10 && b <= 14)) return static_cast<HardwareType>(b);
    return HardwareType::Vorn2Basic;
}

// A result of 0 means the byte has no table entry, so callers must check for it before using the
// rate.
uint32_t baudrate_to_bps(Baudrate b) { return raw(b) < kBaudrateBps.size() ? kBaudrateBps[raw(b)] : 0; }
uint16_t canfd_baudrate_to_kbps(CanFdBaudrate b) { return raw(b) < kCanFdKbps.size() ? kCanFdKbps[raw(b)] : 0; }

namespace {
// The bound is tested before the shift because shifting a 32-bit value by 32 or more is undefined.
// It also makes 15 and above false whatever the mask holds.
bool in_mask(uint8_t t, uint32_t mask) { return t < 15 && ((mask >> t) & 1u) != 0; }
} // namespace

// Bits 2, 4, 11, 12, 13 and 14: the same types for which touch_sensor_type returns something other
// than None.
bool is_touch_hardware(uint8_t t) { return in_mask(t, 0x7814); }
bool uses_vorn1_motor_api(uint8_t t) { return t < 3; }
bool uses_vorn1_touch_api(uint8_t t) { return t == 2 || t == 4; }
// Bits 3, 4 and 10 to 14. With types 0 to 2 above, this covers each named type below 15 exactly
// once; type 4 pairs this motor API with the vorn1 touch API.
bool uses_vorn2_motor_api(uint8_t t) { return in_mask(t, 0x7C18); }
// Has no upper bound, so 15 and unknown bytes up to 255 also pass, unlike the masked test below.
bool uses_vorn2_touch_api_open(uint8_t t) { return t >= 11; }
// Bits 11, 13 and 14. Type 12 is left out and answered by uses_pressure_touch_api instead.
bool uses_vorn2_touch_api(uint8_t t) { return in_mask(t, 0x6800); }
bool uses_pressure_touch_api(uint8_t t) { return t == 12; }

TouchSensorType touch_sensor_type(uint8_t t) {
    switch (t) {
    case 2:
    case 4:
    case 11: return TouchSensorType::Capacitive;
    case 12: return TouchSensorType::Pressure;
    case 13: return TouchSensorType::Force3D;
    case 14: return TouchSensorType::ArrayPressure;
    default: return TouchSensorType::None;
    }
}

} // namespace torva
