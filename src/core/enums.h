// Shared enumerations, their text forms and the hardware-type helpers.
//
// Every enumeration is one byte. Text forms are total: any byte, member or
// not, gets a text, and no lookup reads outside its table, because bytes
// coming from a host or a device are not trusted to be members.
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <string_view>

namespace torva {

enum class ProtocolType : uint8_t { Auto = 0, Modbus = 1, Can = 2, CanFd = 3, EtherCAT = 4, Protobuf = 5 };

enum class HardwareType : uint8_t {
    Vorn1Protobuf = 0,
    Vorn1Basic = 1,
    Vorn1Touch = 2,
    Vorn1Advanced = 3,
    Vorn1AdvancedTouch = 4,
    Vorn2Basic = 10,
    Vorn2Touch = 11,
    Vorn2TouchPressure = 12,
    Vorn2TouchForce3D = 13,
    Vorn2TouchArrayPressure = 14,
    Vorn2VisionTouch = 15,
};

enum class SkuType : uint8_t { MediumRight = 1, MediumLeft = 2, SmallRight = 3, SmallLeft = 4 };
enum class HandSide : uint8_t { Left = 0, Right = 1 };
enum class FingerId : uint8_t { Thumb = 1, ThumbAux = 2, Index = 3, Middle = 4, Ring = 5, Pinky = 6 };
enum class TouchChannel : uint8_t { Thumb = 0, ThumbAux = 1, Index = 2, Middle = 3, Ring = 4, Pinky = 5 };
enum class FingerUnitMode : uint8_t { Normalized = 0, Physical = 1 };
enum class TouchVendor : uint8_t { Unknown = 0, Capacitive = 1, Pressure = 2, ArrayPressure = 3, Force3D = 4 };
enum class TouchSensorType : uint8_t { None = 0, Capacitive = 1, Pressure = 2, Force3D = 3, ArrayPressure = 4 };
enum class DfuState : uint8_t { Idle = 0, Starting = 1, Started = 2, Transfer = 3, Completed = 4, Aborted = 5 };
enum class HandFamily : uint8_t { Vorn1 = 0, Vorn2 = 1 };
enum class MultiFrameReadType : uint8_t { FirmwareVersion = 1, SerialNumber = 2 };

enum class Baudrate : uint8_t {
    Baud115200 = 0,
    Baud57600 = 1,
    Baud19200 = 2,
    Baud460800 = 3,
    Baud1Mbps = 4,
    Baud2Mbps = 5,
    Baud5Mbps = 6,
    Baud6Mbps = 7,
    Baud4Mbps = 8,
    Baud3Mbps = 9,
};

enum class CanFdBaudrate : uint8_t {
    Baud100Kbps = 0,
    Baud125Kbps = 1,
    Baud200Kbps = 2,
    Baud250Kbps = 3,
    Baud400Kbps = 4,
    Baud500Kbps = 5,
    Baud800Kbps = 6,
    Baud1Mbps = 7,
    Baud2Mbps = 8,
    Baud4Mbps = 9,
    Baud5Mbps = 10,
};

enum class ForceLevel : uint8_t { Small = 1, Normal = 2, Full = 3 };

// Gesture slots 1-30; CustomGestureN = N + 9, except that slots 7-9 carry the
// names CustomGesture22-24.
enum class ActionSequenceId : uint8_t {
    DefaultGestureOpen = 1,
    DefaultGestureFist = 2,
    DefaultGesturePinchTwo = 3,
    DefaultGesturePinchThree = 4,
    DefaultGesturePinchSide = 5,
    DefaultGesturePoint = 6,
    CustomGesture22 = 7,
    CustomGesture23 = 8,
    CustomGesture24 = 9,
    CustomGesture1 = 10,
    CustomGesture21 = 30,
};

enum class ActionSequenceCommand : uint8_t { SetStart = 1, SetFinish = 2, ReadStart = 3, ReadFinish = 4, Save = 5, Run = 6 };

enum class CanCommand : uint8_t {
    Position = 1,
    Speed = 2,
    Current = 3,
    Pwm = 4,
    PositionRead = 5,
    SpeedRead = 6,
    CurrentRead = 7,
    StateRead = 8,
    ParamConfig = 9,
    ParamRead = 10,
    MultiRead = 11,
    PositionWithDuration = 12,
    TouchSensorRead = 13,
};

enum class CanParam : uint8_t {
    Unknown = 0,
    SkuType = 1,
    DeviceId = 2,
    TurboSwitch = 3,
    TurboParam = 4,
    AutoCalibration = 5,
    ManualCalibration = 6,
    StoreAndReboot = 7,
    LedSwitch = 8,
    BuzzerSwitch = 9,
    VibrationSwitch = 10,
    ResetSettings = 11,
    LockCurrentThumbAux = 12,
    UnitMode = 13,
    EnterOta = 14,
    ProtectedCurrentThumbBase = 16,
    ProtectedCurrentThumbAux = 17,
    ProtectedCurrentIndex = 18,
    ProtectedCurrentMiddle = 19,
    ProtectedCurrentRing = 20,
    ProtectedCurrentPinky = 21,
    DefaultGesture = 22,
    TouchCalibration = 32,
    TouchSwitch = 33,
    TouchReset = 34,
};

enum class LogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Text forms: the variant name, or a marked "Unknown(n)" text for a byte
// outside the enumeration. The two-valued enumerations decide by one test.
std::string_view to_text(ProtocolType v);
std::string_view to_text(HardwareType v);
std::string_view to_text(SkuType v);
std::string_view to_text(HandSide v);
std::string_view to_text(FingerId v);
std::string_view to_text(TouchChannel v);
std::string_view to_text(FingerUnitMode v);
std::string_view to_text(TouchVendor v);
std::string_view to_text(TouchSensorType v);
std::string_view to_text(DfuState v);
std::string_view to_text(HandFamily v);
std::string_view to_text(MultiFrameReadType v);
std::string_view to_text(Baudrate v);
std::string_view to_text(CanFdBaudrate v);
std::string_view to_text(ForceLevel v);
std::string_view to_text(ActionSequenceId v);
std::string_view to_text(ActionSequenceCommand v);
std::string_view to_text(CanCommand v);
std::string_view to_text(CanParam v);
std::string_view to_text(LogLevel v);

// The text of a C hardware-type byte: names only for 0-4 and 10-14.
std::string_view c_hardware_type_text(uint8_t v);

// Hardware-type conversions at the C boundary.
uint8_t hardware_type_to_c(HardwareType t);
HardwareType hardware_type_from_c(uint8_t b);

// Bits per second of a serial baud-rate code; 0 for a byte outside the table.
uint32_t baudrate_to_bps(Baudrate b);
// Kilobits per second of a CAN FD rate code; 0 for a byte outside the table.
uint16_t canfd_baudrate_to_kbps(CanFdBaudrate b);

// Register family: hardware types below 3 use the first register map.
constexpr bool uses_first_register_family(HardwareType t) { return static_cast<uint8_t>(t) < 3; }

// Predicates over a hardware-type byte.
bool is_touch_hardware(uint8_t t);
bool uses_vorn1_motor_api(uint8_t t);
bool uses_vorn1_touch_api(uint8_t t);
bool uses_vorn2_motor_api(uint8_t t);
bool uses_vorn2_touch_api_open(uint8_t t); // 11 and above (device-info form)
bool uses_vorn2_touch_api(uint8_t t);      // 11, 13, 14
bool uses_pressure_touch_api(uint8_t t);
TouchSensorType touch_sensor_type(uint8_t t);

} // namespace torva

// fmt support: every enumeration prints its text form.
#define TORVA_ENUM_FORMATTER(T)                                                          \
    template <> struct fmt::formatter<T> : fmt::formatter<std::string_view> {            \
        template <typename Ctx> auto format(T v, Ctx &ctx) const {                       \
            return fmt::formatter<std::string_view>::format(torva::to_text(v), ctx);     \
        }                                                                                \
    };
TORVA_ENUM_FORMATTER(torva::ProtocolType)
TORVA_ENUM_FORMATTER(torva::HardwareType)
TORVA_ENUM_FORMATTER(torva::SkuType)
TORVA_ENUM_FORMATTER(torva::HandSide)
TORVA_ENUM_FORMATTER(torva::FingerId)
TORVA_ENUM_FORMATTER(torva::TouchChannel)
TORVA_ENUM_FORMATTER(torva::FingerUnitMode)
TORVA_ENUM_FORMATTER(torva::TouchVendor)
TORVA_ENUM_FORMATTER(torva::TouchSensorType)
TORVA_ENUM_FORMATTER(torva::DfuState)
TORVA_ENUM_FORMATTER(torva::HandFamily)
TORVA_ENUM_FORMATTER(torva::MultiFrameReadType)
TORVA_ENUM_FORMATTER(torva::Baudrate)
TORVA_ENUM_FORMATTER(torva::CanFdBaudrate)
TORVA_ENUM_FORMATTER(torva::ForceLevel)
TORVA_ENUM_FORMATTER(torva::ActionSequenceId)
TORVA_ENUM_FORMATTER(torva::ActionSequenceCommand)
TORVA_ENUM_FORMATTER(torva::CanCommand)
TORVA_ENUM_FORMATTER(torva::CanParam)
TORVA_ENUM_FORMATTER(torva::LogLevel)
#undef TORVA_ENUM_FORMATTER
