// A host program in C++, built outside this tree against the installed
// library through its CMake package (see CMakeLists.txt beside it):
//
//   host_cpp [serial port of a hand on Modbus RTU at 460800 bit/s, slave 1]
//
// Records and handlers are owned by std::unique_ptr with the library's own
// release functions. Exits 0 when every answer came and was right.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <qv_torva_sdk.h>

namespace {

struct CloseModbus {
    void operator()(DeviceHandler *hand) const { modbus_close(hand); }
};
struct FreeDeviceInfo {
    void operator()(CDeviceInfo *info) const { free_device_info(info); }
};

} // namespace

int main(int argc, char **argv) {
    if (torva_get_touch_sensor_type(HARDWARE_TYPE_VORN2_TOUCH_FORCE3D) != TOUCH_SENSOR_TYPE_FORCE3D) {
        std::fprintf(stderr, "host_cpp: the hardware-type predicate answered wrong\n");
        return 1;
    }
    std::printf("host_cpp: a Vorn2TouchForce3D hand has three-axis force sensors\n");
    if (argc < 2) return 0;

    std::unique_ptr<DeviceHandler, CloseModbus> hand(modbus_open(argv[1], 460800));
    if (!hand) {
        std::fprintf(stderr, "host_cpp: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::unique_ptr<CDeviceInfo, FreeDeviceInfo> info(torva_get_device_info(hand.get(), 1));
    if (!info) {
        std::fprintf(stderr, "host_cpp: no device information from %s\n", argv[1]);
        return 1;
    }
    std::printf("host_cpp: hand on %s, serial number %s, firmware %s\n", argv[1], info->serial_number,
                info->firmware_version);
    return 0;
}
