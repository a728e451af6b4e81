// Logging initialisers: run directly on the caller's thread.
#include "qv_torva_sdk.h"

#include "core/log.h"

extern "C" {

QV_TORVA_API void init_logging(LogLevel level) {
    try {
        torva::log::init_logging_with_options_impl(level, 0);
    } catch (...) {
    }
}

QV_TORVA_API void init_logging_with_options(LogLevel level, uint8_t options) {
    try {
        torva::log::init_logging_with_options_impl(level, options);
    } catch (...) {
    }
}

} // extern "C"
