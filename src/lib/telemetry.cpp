// Logging front end.
#include "lib/telemetry.hpp"

namespace lib::telemetry {

void log(std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, message_buffer_size> line;
    const std::size_t count = string::format<"{s}">(line, string::ControlEscaped{message});
    linux::telemetry::record(linux::telemetry::EventKind::log,
                             std::span<const std::uint8_t>(line.data(), count));
}

void log(std::string_view message) { log(string::asBytes(message)); }

Result<void> initializeLogToStdout() {
    if (Result<void> started = linux::telemetry::initializeLogToStdout(); !started) {
        return started;
    }
    log("logging initialized, to stdout");
    return {};
}

void shutdown() { linux::telemetry::shutdown(); }

} // namespace lib::telemetry
