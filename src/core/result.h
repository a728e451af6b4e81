// Result<T>: the value of an operation or the error text that explains why
// it failed. Wrappers add context by prefixing the inner text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace torva {

struct Error {
    std::string message;
    // The operating system's error number (errno) of the system call that
    // failed, or of the argument the call was refused for (EINVAL), kept for
    // hosts that read errno after a failed open; 0 otherwise.
    int os_error = 0;

    Error() = default;
    explicit Error(std::string m, int os = 0) : message(std::move(m)), os_error(os) {}

    // "prefix{inner}" style context, e.g. Error("x").wrap("Failed, ").
    Error prefixed(std::string_view prefix) const { return Error(std::string(prefix) + message, os_error); }
};

template <typename T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// A failed system call: its text and its errno.
inline std::unexpected<Error> fail_os(int os_error, std::string message) {
    return std::unexpected(Error(std::move(message), os_error));
}

template <typename... Args> std::unexpected<Error> failf(fmt::format_string<Args...> f, Args &&...args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

} // namespace torva

template <> struct fmt::formatter<torva::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx> auto format(const torva::Error &e, Ctx &ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
