// The firmware-update start: picks the start flow for the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "dfu/device_registry.h"
#include "link/device_context.h"

namespace torva {

// Runs with the handler's device lock held, for the slave of `call` (made
// when the host's call began, so that a stop_dfu made since ends it). A
// context with a protobuf link and hardware types 0-2 take the Vorn1 update
// (protobuf OTA), every other type the Vorn2 update. `started_at` is when
// the host's call began: the Completed line counts the seconds from there.
Result<void> start_dfu_operation(DeviceContext &ctx, DfuStartCall &call, std::string_view path, uint64_t wait_secs,
                                 std::chrono::steady_clock::time_point started_at);

} // namespace torva
