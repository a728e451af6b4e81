// The maker's USB-to-CAN FD adapter with a simulated hand behind it, built as
// a stand-in for libusb (<build>/examples/sim_usb/libusb-1.0.so.0). A host
// program run with LD_LIBRARY_PATH set to that directory loads it in place of
// libusb, so the library's adapter driver, unchanged, finds one adapter: on
// channel 0 a CAN FD bus with a Vorn2 hand (slave 126, the usual id of a
// Vorn2 hand on CAN FD; serial number QVXRDEMO0001) whose fingers follow its
// commands; channel 1 is empty.
//
//   LD_LIBRARY_PATH=build/default/examples/sim_usb build/default/examples/open_hand usb 0 126
//
// Only the libusb functions leave this library; the simulator inside it is
// made on the first libusb call.
#include "sim/can_sim.h"
#include "sim/hand_model.h"
#include "sim/motion_hand.h"
#include "sim/usb_can_sim.h"
#include "standin/libusb_standin.h"

namespace {

using namespace torva::sim;

struct SimulatedAdapter {
    HandModel model;
    MotionHand motion{model};
    CanSim bus{model, CanSim::Personality::CanFd};
    UsbCanSim usb{UsbCanSim::Install::None}; // reached through the libusb functions

    SimulatedAdapter() {
        model.add_slave(126, 10); // Vorn2Basic
        model.set_identity(126, {"QVXRDEMO0001", "V2.0.9", 1, 0});
        usb.connect(0, bus);
    }
};

} // namespace

extern "C" torva::UsbApi *libusb_standin_first_target(void) {
    static auto *adapter = new SimulatedAdapter; // lives as long as the process
    return &adapter->usb;
}
