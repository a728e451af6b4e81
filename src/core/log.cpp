/*
 * Carries a formatted record from the logging macros to its outputs. write drops the chatter of
 * listed components, hands the record to the observer if one is set, then to an spdlog logger that
 * feeds a console sink and, on request, a file sink. That logger is built once and published
 * through an atomic pointer; the maximum level, zero until then, is raised only afterwards. Levels
 * exist on three scales (the host's byte, Level and spdlog's), so small conversions sit at the
 * boundaries.
 */
#include "core/log.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "core/enums.h"

namespace torva::log {
namespace detail {
// Starts at Off, so Error (1) and everything above it fails the test in enabled until
// setup_logging_once stores a filter.
std::atomic<uint8_t> g_max_level{0};
}

namespace {

constexpr std::string_view kVersionBanner = "qv_torva_sdk version: 2.0.9";

// Component prefixes whose records pass only at Error or Warn.
constexpr std::array<std::string_view, 12> kNoisyPrefixes = {
    "tokio",     "tokio_modbus", "mio",       "hyper",            "reqwest", "rustls",
    "h2",        "tower",        "tungstenite", "tokio_tungstenite", "want",    "tracing",
};

std::string_view level_name(Level l) {
    switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
    }
}

// Returns the SGR colour number that the console sink puts between "ESC[" and "m"; Trace shares
// the default, 37.
std::string_view level_colour(Level l) {
    switch (l) {
    case Level::Error: return "31";
    case Level::Warn: return "33";
    case Level::Info: return "32";
    case Level::Debug: return "34";
    default: return "37";
    }
}

// Inverse of to_spd for Error to Trace; critical, which to_spd does not produce, folds into Error.
Level from_spd(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    default: return spdlog::level::trace;
    }
}

// UTC time in RFC 3339 form with `digits` fraction digits (cut, not rounded).
void append_utc(std::string &out, std::chrono::system_clock::time_point tp, int digits) {
    using namespace std::chrono;
    auto since = tp.time_since_epoch();
    // Floor rather than truncation keeps the fraction non-negative before the epoch: -0.25 s gives
    // second -1 and 750000 microseconds.
    auto secs = floor<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    out += buf;
    if (digits == 3)
        out += fmt::format(".{:03}Z", micros / 1000);
    else
        out += fmt::format(".{:06}Z", micros);
}

// Console: "<time>[<coloured LEVEL>] <message>\n" on standard output.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        Level l = from_spd(msg.level);
        std::string line;
        line.reserve(64 + msg.payload.size());
        append_utc(line, msg.time, 3);
        line += "[\x1b[";
        line += level_colour(l);
        line += 'm';
        line += level_name(l);
        line += "\x1b[0m] ";
        line.append(msg.payload.data(), msg.payload.size());
        line += '\n';
        // The whole line goes out in one call, so stdio output of other threads cannot land in the
        // middle of it.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

// File: "<time with microseconds>[LEVEL] <message>\n", appended.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes ownership of `f`, which must be an open file: the destructor closes it and no test for
    // null follows.
    explicit FileSink(std::FILE *f) : file_(f) {}
    ~FileSink() override { std::fclose(file_); }

  protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        std::string line;
        line.reserve(64 + msg.payload.size());
        append_utc(line, msg.time, 6);
        line += '[';
        line += level_name(from_spd(msg.level));
        line += "] ";
        line.append(msg.payload.data(), msg.payload.size());
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
    void flush_() override { std::fflush(file_); }

  private:
    std::FILE *file_;
};

std::once_flag g_once;
// Set once under g_once and never released: worker threads may still log
// while the process exits.
std::shared_ptr<spdlog::logger> *g_logger_owner = nullptr;
// Borrowed from g_logger_owner, so write needs no reference count; null until setup has finished
// building the logger.
std::atomic<spdlog::logger *> g_logger{nullptr};

std::mutex g_observer_mutex;
// Lets write skip the mutex when no observer is set; g_observer itself is read and changed only
// under g_observer_mutex.
std::atomic<bool> g_has_observer{false};
Observer g_observer;

// Gives the file name its time part, for example "20240305_140709_042"; the milliseconds separate
// runs started within the same second.
std::string local_time_stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = floor<seconds>(now.time_since_epoch());
    auto millis = duration_cast<milliseconds>(now.time_since_epoch() - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return fmt::format("{}_{:03}", buf, millis);
}

void setup_logging_once(uint8_t options, Level filter) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<ConsoleSink>());
    // Holds the reason until the logger is installed, because a failed open can only be logged
    // after that; the console keeps working either way.
    std::string file_error;
    if (options != 0) {
        std::string path = fmt::format("logs/vorn2_{}.log", local_time_stamp());
        std::error_code ec;
        std::filesystem::create_directories("logs", ec); // an error here is left to the open below
        std::FILE *f = std::fopen(path.c_str(), "a");
        if (f == nullptr) f = std::fopen(path.c_str(), "a");
        if (f != nullptr)
            sinks.push_back(std::make_shared<FileSink>(f));
        else
            file_error = strerrordesc_np(errno) ? strerrordesc_np(errno) : "unknown error";
    }
    auto logger = std::make_shared<spdlog::logger>("qv_torva_sdk", sinks.begin(), sinks.end());
    // Both thresholds are trace, spdlog's lowest: g_max_level has already filtered the record, and
    // each one is flushed at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    g_logger_owner = new std::shared_ptr<spdlog::logger>(std::move(logger));
    g_logger.store(g_logger_owner->get(), std::memory_order_release);
    // Comes after the logger is stored and before the error below, which would otherwise be
    // dropped. enabled reads this value relaxed, so write still tests the pointer for null.
    detail::g_max_level.store(static_cast<uint8_t>(filter), std::memory_order_release);
    if (!file_error.empty()) TLOG_ERROR(kLoggingTarget, "Failed to create log file: {}", file_error);
}

} // namespace

bool filter_noisy_targets(Level level, std::string_view target) {
    for (auto prefix : kNoisyPrefixes) {
        // A plain prefix test, not a whole path segment: "hyper_util::client" matches "hyper", so
        // its Info records are dropped and its Warn records pass.
        if (target.starts_with(prefix)) return level == Level::Error || level == Level::Warn;
    }
    return true;
}

void detail::write(Level level, std::string_view target, std::string_view message) {
    if (!filter_noisy_targets(level, target)) return;
    if (g_has_observer.load(std::memory_order_acquire)) {
        // The callback runs with the lock held, so set_observer cannot replace it mid-call; an
        // observer must therefore neither log nor call set_observer itself.
        std::lock_guard lock(g_observer_mutex);
        if (g_observer) g_observer(level, target, message);
    }
    if (auto *logger = g_logger.load(std::memory_order_acquire))
        logger->log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

void set_observer(Observer observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
    g_has_observer.store(static_cast<bool>(g_observer), std::memory_order_release);
}

void init_logging_with_options_impl(uint8_t level, uint8_t options) {
    const uint8_t clamped = level > 4 ? 4 : level;
    // The host's scale starts at Error = 0 and Level at Off = 0, hence the shift: 2 (Info) becomes
    // 3, and 200 is clamped to 4 and becomes 5 (Trace).
    const Level filter = static_cast<Level>(clamped + 1);
    // Later calls leave sinks and level as they are; a concurrent first call waits here until
    // setup is done, so the lines below find the logger in place.
    std::call_once(g_once, [&] { setup_logging_once(options, filter); });
    TLOG_INFO(kLoggingTarget, "{}", kVersionBanner);
    // Only the first call sets the level: name the one in effect.
    const uint8_t in_effect = static_cast<uint8_t>(max_level()) - 1;
    // Undoes the shift: a stored 3 prints as Info. If the first call chose Warn or Error, neither
    // this line nor the banner passes the level test.
    TLOG_INFO(kConfigTarget, "Logging initialized with level: {}", static_cast<LogLevel>(in_effect));
}

} // namespace torva::log
