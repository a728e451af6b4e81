/*
 * Hands the CAN FD register reads and writes straight on to canfd_read_registers and
 * canfd_write_registers, with arguments and results unchanged; splitting into chunks is left to
 * those calls.
 */
#include "link/canfd_path.h"

#include "can/canfd_modbus.h"

namespace torva {

Result<std::vector<uint16_t>> canfd_read_chunked(uint8_t master_id, uint8_t slave, uint8_t function,
                                                 uint16_t address, uint16_t count) {
    return canfd_read_registers(master_id, slave, function, address, count);
}

Result<void> canfd_write_chunked(uint8_t master_id, uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                 bool single) {
    return canfd_write_registers(master_id, slave, address, values, single);
}

} // namespace torva
