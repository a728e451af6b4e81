// The firmware update of the hands that take their firmware as protobuf OTA
// messages: Vorn1 hands of hardware types 0-2 on a Modbus line, and every
// hand on a protobuf link.
//
// Both starts load the OTA image file (path, trailer) first: a bad file is
// refused before the hand or the link is touched. Then the hand is switched
// into its bootloader, either by holding register 900 := 1 over Modbus (the
// Modbus client is closed, the start waits wait_secs seconds and reopens the
// port once) or by the enter-OTA request over the protobuf link (the link is
// let go and the port reopened every 200 ms while the hand reboots and its
// port comes back). On the reopened port (115200 bit/s) a reader task feeds a
// stream parser and the OTA transfer (dfu/ota_transfer.h) answers the hand;
// bytes read before the bootloader wait (4 s) is over are dropped as stale.
// The start then sends the enter-OTA trigger up to five times, 1.5 s apart,
// until the transfer has left Starting, and returns; the transfer goes on in
// its tasks. A failure after the begin ends in Aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_session.h"
#include "dfu/firmware_file.h"
#include "link/device_context.h"
#include "link/serial_link.h"

namespace torva {

// The waits of the Vorn1 update. Tests shorten them.
struct Vorn1Timings {
    std::chrono::milliseconds bootloader_wait{4000}; // after the reopen, before the trigger
    std::chrono::milliseconds trigger_pause{1500};   // after each trigger attempt
    std::chrono::milliseconds reopen_pause{200};     // between two reopen tries (protobuf link)
    std::chrono::milliseconds hand_info_wait{500};   // for the hand's identity (protobuf link)
    std::chrono::milliseconds request_pause{200};    // before the firmware information and first chunks
    std::chrono::milliseconds wait_unit{1000};       // one of the host's wait seconds (Modbus line)
};
Vorn1Timings vorn1_timings();
void set_vorn1_timings(const Vorn1Timings &timings);

// Reopen tries on the protobuf link: 5 per wait second, at least 15.
uint64_t vorn1_reopen_tries(uint64_t wait_secs);

// The path checks and the OTA image file (its trailer); a file that cannot be
// loaded is logged as "Error loading ota file: {}".
Result<OtaImageFile> load_vorn1_image(std::string_view path);

struct Vorn1Start {
    std::string port_name; // reopened after the reboot
    OtaImageFile image;
    DfuStateHook state_hook;
    DfuProgressHook progress_hook;
    DeviceContext *ctx = nullptr; // the Modbus way in (locked by the caller)
    SerialReader reader;          // the protobuf way in: the open link's halves
    SerialWriter writer;
    uint64_t wait_secs = 0;
    uint8_t slave = 0;
    // The protobuf way in: the handler whose link the start let go for the
    // halves above. A start that ends before the hand is sent into its
    // bootloader drops the halves and opens that link again, so the handler
    // answers as before; once the request has gone out it is null.
    DeviceContext *link_owner = nullptr;
};
// `start.slave` is the slave of `call`.
Result<void> start_dfu_vorn1(DfuStartCall &call, Vorn1Start start);

// A context with a protobuf link: loads the image, lets the link go, reopens
// the port, logs the hand's identity ("SN: {}, fwVersion: {}") and runs the
// Vorn1 start on the reopened port. The context keeps no link afterwards,
// unless the start ends before the hand is sent into its bootloader: then
// it has its link again (or an Error line says why not). The call holds the
// slave's record from before the link is let go, so a stop_dfu made meanwhile
// ends the start's waits at once and reports Aborted only after that.
Result<void> start_dfu_protobuf_device(DeviceContext &ctx, DfuStartCall &call, std::string_view path,
                                       uint64_t wait_secs, DfuStateHook state_hook, DfuProgressHook progress_hook);

} // namespace torva
