// The process-wide ZQWL USB-to-CAN adapter.
#pragma once

namespace torva {

// Closes the adapter's port when one is open; safe to call at any time and
// repeatedly.
void zqwl_close();

} // namespace torva
