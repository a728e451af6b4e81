// The CAN FD branch of the register access: Modbus frames carried in CAN FD
// frames, split into chunks a frame can carry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace torva {

// Reads `count` registers (function 3 or 4) in chunks of at most 29.
Result<std::vector<uint16_t>> canfd_read_chunked(uint8_t master_id, uint8_t slave, uint8_t function,
                                                 uint16_t address, uint16_t count);
// Writes `values` (function 6 when `single`, else 16 in chunks of at most 27
// values); each reply is checked as the write's echo.
Result<void> canfd_write_chunked(uint8_t master_id, uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                 bool single);

} // namespace torva
