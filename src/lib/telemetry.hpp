// Logging as the rest of the system calls it: fixed messages and formatted templates,
// each recorded as one line of at most 128 bytes without waiting for output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.hpp"
#include "lib/linux/telemetry.hpp"
#include "lib/string.hpp"

namespace lib::telemetry {

// The room a message is formatted into: exactly what a record keeps, so that a long
// message ends where the formatter stopped, between two escapes, never inside one.
inline constexpr std::size_t message_buffer_size = linux::telemetry::max_payload_length;

// A log record is one line: every text that goes into one, a whole message or a "{s}"
// argument, is written with its control bytes escaped (string::ControlEscaped), since
// much of it comes from outside (debug-port commands, server text, URLs, host names,
// paths) and a newline in it would forge a line of its own. Printable text is unchanged.
namespace detail {

template <typename T>
auto forLog(const T& argument) {
    if constexpr (string::StringArgument<std::decay_t<T>>) {
        return string::ControlEscaped{string::textOf(argument)};
    } else {
        return argument;
    }
}

} // namespace detail

// Records a message; longer than 128 bytes it is cut without a mark.
void log(std::span<const std::uint8_t> message);
void log(std::string_view message);

// Formats the template into a buffer of its own and records the result like log():
// logf<"chunk loaded ({d},{d},{d})">(x, y, z).
template <string::Template T, typename... Args>
    requires(string::detail::matches<T, Args...>())
void logf(const Args&... arguments) {
    std::array<std::uint8_t, message_buffer_size> message;
    const std::size_t count = string::format<T>(message, detail::forLog(arguments)...);
    linux::telemetry::record(linux::telemetry::EventKind::log,
                             std::span<const std::uint8_t>(message.data(), count));
}

// Starts the drain thread printing to standard output and logs the first line;
// ThreadCreationFailed (and nothing logged) when the thread cannot be started.
[[nodiscard]]
Result<void> initializeLogToStdout();

// Stops logging: prints what is left in the ring and the drop count. Cannot fail.
void shutdown();

} // namespace lib::telemetry
