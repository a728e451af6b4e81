// The library's logger: records with a level, a target and a message.
//
// Nothing is written until a host calls init_logging*; every statement tests
// the process-wide maximum level before it formats anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace torva::log {

// The facade's scale: Off 0, Error 1 ... Trace 5.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
extern std::atomic<uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string_view message);
} // namespace detail

inline bool enabled(Level level) {
    return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args &&...args) {
    if (!enabled(level)) return;
    detail::write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// True when a record may pass the filter that quiets third-party components.
bool filter_noisy_targets(Level level, std::string_view target);

// Installs the logger once (console, and a file when options != 0) and logs
// the start-up lines. The body of both exported initialisers.
void init_logging_with_options_impl(uint8_t level, uint8_t options);

// Test hook: every record that passes the filters is also handed to the
// observer. One observer at a time; pass nullptr to remove it.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

// Log targets of the library's modules.
inline constexpr std::string_view kLoggingTarget = "qv_torva_sdk::utils::logging_desktop";
inline constexpr std::string_view kConfigTarget = "qv_torva_sdk::torva::config";
inline constexpr std::string_view kDeviceCtxTarget = "qv_torva_sdk::modbus::device_ctx";
inline constexpr std::string_view kSerialTarget = "qv_torva_sdk::serial::serialport";
inline constexpr std::string_view kConnectionTarget = "qv_torva_sdk::modbus::modbus_c::connection_base";

} // namespace torva::log

// The arguments are evaluated only when the level passes, so a disabled line
// costs one relaxed load, whatever it would have formatted.
#define TLOG_AT(level, target, ...)                                                                                    \
    do {                                                                                                               \
        if (::torva::log::enabled(level)) ::torva::log::logf(level, target, __VA_ARGS__);                              \
    } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::torva::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::torva::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::torva::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::torva::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::torva::log::Level::Trace, target, __VA_ARGS__)
