#include "can/zqwl_adapter.h"

namespace torva {

// No ZQWL adapter can be opened yet, so there is never a port to close.
void zqwl_close() {}

} // namespace torva
