// Command-line settings: flag values collected from the argument list, then validated.
#include "client/parameters.hpp"

#include <algorithm>

#include "lib/arguments.hpp"
#include "lib/obd.hpp"
#include "lib/string.hpp"

namespace client::parameters {

using lib::Error;
using lib::string::asBytes;

namespace {

// Both port parsers share this check: unparsable text, 0 and values above 65535 are refused. For
// example, "70000" gives nullopt and "27500" gives 27500; the callers differ only in the error
// code they attach.
std::optional<std::uint16_t> portNumber(std::span<const std::uint8_t> value) {
    const std::optional<std::uint32_t> number = lib::string::toU32(value);
    if (!number || *number == 0 || *number > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*number);
}

} // namespace

std::string_view defaultServerHost() { return default_server_host; }

std::span<const std::uint8_t> serverHost(const Parameters& parameters) {
    return std::span<const std::uint8_t>(parameters.server_host)
        .first(parameters.server_host_length);
}

// A bad server port counts as a bad URL because the port is read from the URL's text.
lib::Result<std::uint16_t> parseServerPortValue(std::span<const std::uint8_t> value) {
    const std::optional<std::uint16_t> port = portNumber(value);
    if (!port) {
        return std::unexpected(Error::InvalidServerUrl);
    }
    return *port;
}

lib::Result<std::uint16_t> parseObdPortValue(std::span<const std::uint8_t> value) {
    const std::optional<std::uint16_t> port = portNumber(value);
    if (!port) {
        return std::unexpected(Error::InvalidObdPort);
    }
    return *port;
}

lib::Result<void> setServerHost(Parameters& parameters, std::span<const std::uint8_t> value) {
    // The size check comes before any write, so a refused host leaves the old bytes and length
    // untouched.
    if (value.empty() || value.size() > max_server_host_length) {
        return std::unexpected(Error::InvalidServerUrl);
    }
    // Zeroing first keeps every byte after the new length at zero when a shorter host replaces a
    // longer one.
    parameters.server_host.fill(0);
    std::copy(value.begin(), value.end(), parameters.server_host.begin());
    parameters.server_host_length = static_cast<std::uint16_t>(value.size());
    return {};
}

// Splits at the first colon. "host:8080" gives host "host" and port 8080, "host" alone keeps port
// 27500, and "host:" is refused. The port is validated before anything is written, so a bad port
// leaves `parameters` unchanged.
lib::Result<void> setServerUrl(Parameters& parameters, std::span<const std::uint8_t> value) {
    if (value.empty()) {
        return std::unexpected(Error::InvalidServerUrl);
    }
    std::span<const std::uint8_t> host = value;
    std::uint16_t port = default_server_port;
    const auto colon = std::find(value.begin(), value.end(), std::uint8_t{':'});
    if (colon != value.end()) {
        const auto at = static_cast<std::size_t>(colon - value.begin());
        host = value.first(at);
        const std::span<const std::uint8_t> port_text = value.subspan(at + 1);
        if (port_text.empty()) {
            return std::unexpected(Error::InvalidServerUrl);
        }
        const lib::Result<std::uint16_t> parsed = parseServerPortValue(port_text);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        port = *parsed;
    }
    // The host is written before the port. A refused host returns here, so server_port still holds
    // its old value.
    if (const lib::Result<void> set = setServerHost(parameters, host); !set) {
        return set;
    }
    parameters.server_port = port;
    return {};
}

// Starts from localhost, 27500 and the library's default debug port, then applies the entries in
// order. Names other than the two known ones are skipped, and a later entry with the same name
// overwrites an earlier one.
lib::Result<Parameters> parse(std::span<const Parameter> entries) {
    Parameters parameters{};
    // The default host always fits.
    (void)setServerHost(parameters, asBytes(default_server_host));
    parameters.server_port = default_server_port;
    parameters.obd_listen_port = lib::obd::default_port;
    for (const Parameter& entry : entries) {
        if (lib::string::equals(entry.name, asBytes(server_url_name))) {
            if (const lib::Result<void> set = setServerUrl(parameters, entry.value); !set) {
                return std::unexpected(set.error());
            }
        } else if (lib::string::equals(entry.name, asBytes(obd_port_name))) {
            const lib::Result<std::uint16_t> port = parseObdPortValue(entry.value);
            if (!port) {
                return std::unexpected(port.error());
            }
            parameters.obd_listen_port = *port;
        }
    }
    return parameters;
}

// The outer error means an occurrence of the flag had no value. An empty inner optional means the
// flag is absent, which keeps the default.
lib::Result<std::optional<Argument>> serverUrlFromArguments(std::span<const Argument> arguments) {
    const auto value = lib::arguments::lastFlagValue(arguments, asBytes(server_url_flag_name));
    if (!value) {
        return std::unexpected(Error::InvalidServerUrl);
    }
    return *value;
}

lib::Result<std::optional<Argument>> obdPortFromArguments(std::span<const Argument> arguments) {
    const auto value = lib::arguments::lastFlagValue(arguments, asBytes(obd_port_flag_name));
    if (!value) {
        return std::unexpected(Error::InvalidObdPort);
    }
    return *value;
}

// Builds at most two entries, each holding its flag's last value. A malformed "--server-url" is
// reported before the debug-port flag is even looked up, and both lookups finish before any value
// is validated.
lib::Result<Parameters> resolveFromArgumentList(std::span<const Argument> arguments) {
    std::array<Parameter, 2> entries{};
    std::size_t count = 0;
    const auto server_url = serverUrlFromArguments(arguments);
    if (!server_url) {
        return std::unexpected(server_url.error());
    }
    if (*server_url) {
        entries[count++] = Parameter{asBytes(server_url_name), **server_url};
    }
    const auto obd_port = obdPortFromArguments(arguments);
    if (!obd_port) {
        return std::unexpected(obd_port.error());
    }
    if (*obd_port) {
        entries[count++] = Parameter{asBytes(obd_port_name), **obd_port};
    }
    // Only the filled prefix goes to parse; with no flags the span is empty and the result is just
    // the defaults.
    return parse(std::span<const Parameter>(entries).first(count));
}

} // namespace client::parameters
