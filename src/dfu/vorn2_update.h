// The firmware update of the hands that speak the bootloader command set
// (hardware types 3 and above).
//
// The start checks the link and loads the image, begins the update (Starting),
// switches the hand into its bootloader and sends GetInfo. On a serial line it
// then hands the transfer to a reader task and returns; the hand's replies
// drive the rest. Over CAN 2.0 and CAN FD it runs the whole exchange itself,
// one command and one reply at a time, and returns when it has ended; a stop
// ends it after the exchange under way, and a bootloader that asks for the
// same offset more than kMaxSameOffsetAsks times in a row ends it in Aborted.
//
// A hand that an interrupted update left in its bootloader does not answer
// the switch. The start then goes on as if the switch had been taken and
// asks for GetInfo with a bounded wait (Vorn2Timings): on a serial line at
// the rate the bootloader would speak (the rate read, or 460800 bit/s when the
// read is unanswered), then at the handler's own rate if that differs; over
// CAN with the CAN receive's own wait. A DeviceInfo reply means the hand is
// in its bootloader and the update proceeds; no reply ends in Aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_session.h"
#include "link/device_context.h"

namespace torva {

// The bootloader switch: holding register 900 written with 1, or over CAN 2.0
// the EnterOta parameter frame.
inline constexpr uint16_t kEnterOtaRegister = 900;

// A CAN transfer ends when the bootloader asks for one offset more often
// than this in a row.
inline constexpr int kMaxSameOffsetAsks = 5;

// The GetInfo of a hand that did not answer the bootloader switch. Tests
// shorten the wait.
struct Vorn2Timings {
    std::chrono::milliseconds get_info_wait{1000}; // per try on a serial line
    int get_info_tries = 3;                        // per rate on a serial line; over CAN
};
Vorn2Timings vorn2_timings();
void set_vorn2_timings(const Vorn2Timings &timings);

Result<void> start_dfu_vorn2(DeviceContext &ctx, DfuStartCall &call, std::string_view path, DfuStateHook state_hook,
                             DfuProgressHook progress_hook);

Result<void> enter_ota_mode(DeviceContext &ctx, uint8_t slave);

// The CAN exchange from GetInfo (up to `get_info_tries` times) to TransferDone
// or ExitUpgrade. `stop` ends it before the next command goes out. A
// DeviceInfo after the first one answers an earlier GetInfo (late): it is
// dropped and the command's own reply waited for again (Debug line "[{}]
// DeviceInfo again, the answer to a repeated GetInfo: ignored"), at most as
// many times per command as GetInfo went out.
Result<void> run_can_dfu_transfer(DeviceContext &ctx, DfuSession &session, uint8_t slave, ProtocolType protocol,
                                  std::span<const uint8_t> image, std::span<const uint8_t> get_info,
                                  int get_info_tries, const std::stop_token &stop);

} // namespace torva
