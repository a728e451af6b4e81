#include "link/canfd_path.h"

namespace torva {

Result<std::vector<uint16_t>> canfd_read_chunked(uint8_t, uint8_t, uint8_t, uint16_t, uint16_t) {
    return fail("CAN FD transport not available");
}

Result<void> canfd_write_chunked(uint8_t, uint8_t, uint16_t, std::span<const uint16_t>, bool) {
    return fail("CAN FD transport not available");
}

} // namespace torva
