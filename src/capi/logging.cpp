// Logging initialisers: run directly on the caller's thread.
#include "qv_torva_sdk.h"

#include "core/forced_unwind.h"
#include "core/log.h"

extern "C" {

QV_TORVA_API void init_logging(LogLevel level) {
    torva::guarded(
        [&] {
            // Same as init_logging_with_options with options 0.
            torva::log::init_logging_with_options_impl(level, 0);
            return 0;
        },
        0);
}

QV_TORVA_API void init_logging_with_options(LogLevel level, uint8_t options) {
    torva::guarded(
        [&] {
            // The 0 returned here is not read by anyone; the lambda only needs a result of the
            // same type as the fallback.
            torva::log::init_logging_with_options_impl(level, options);
            return 0;
        },
        0);
}

} // extern "C"
