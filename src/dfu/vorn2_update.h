// The firmware update of the hands that speak the bootloader command set
// (hardware types 3 and above).
//
// The start checks the link and loads the image, begins the update (Starting),
// switches the hand into its bootloader and sends GetInfo. On a serial line it
// then hands the transfer to a reader task and returns; the hand's replies
// drive the rest. Over CAN 2.0 and CAN FD it runs the whole exchange itself,
// one command and one reply at a time, and returns when it has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dfu/dfu_session.h"
#include "link/device_context.h"

namespace torva {

// The bootloader switch: holding register 900 written with 1, or over CAN 2.0
// the EnterOta parameter frame.
inline constexpr uint16_t kEnterOtaRegister = 900;

Result<void> start_dfu_vorn2(DeviceContext &ctx, uint8_t slave, std::string_view path, DfuStateHook state_hook,
                             DfuProgressHook progress_hook);

Result<void> enter_ota_mode(DeviceContext &ctx, uint8_t slave);

// The CAN exchange from GetInfo to TransferDone or ExitUpgrade.
Result<void> run_can_dfu_transfer(DeviceContext &ctx, DfuSession &session, uint8_t slave, ProtocolType protocol,
                                  std::span<const uint8_t> image, std::span<const uint8_t> get_info);

} // namespace torva
