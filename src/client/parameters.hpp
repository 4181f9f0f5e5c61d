// The client's two command-line settings, the game server's address and the debug
// port's number, validated into one record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error.hpp"

namespace client::parameters {

inline constexpr std::size_t max_server_host_length = 253;

struct Parameters {
    std::uint16_t server_host_length;
    std::uint16_t server_port;
    std::uint16_t obd_listen_port;
    std::array<std::uint8_t, max_server_host_length> server_host; // zero after the length
};

// One named value before validation.
struct Parameter {
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> value;
};

inline constexpr std::string_view server_url_name = "server_url";
inline constexpr std::string_view obd_port_name = "obd_port";
inline constexpr std::string_view server_url_flag_name = "server-url";
inline constexpr std::string_view obd_port_flag_name = "obd-port";
inline constexpr std::string_view default_server_host = "localhost";
inline constexpr std::uint16_t default_server_port = 27500;

using Argument = std::span<const std::uint8_t>;

// The settings named by the arguments (argument 0 included), else the defaults.
[[nodiscard]]
lib::Result<Parameters> resolveFromArgumentList(std::span<const Argument> arguments);
// The value of "--server-url"; InvalidServerUrl when an occurrence has no value.
[[nodiscard]]
lib::Result<std::optional<Argument>> serverUrlFromArguments(std::span<const Argument> arguments);
// The value of "--obd-port"; InvalidObdPort when an occurrence has no value.
[[nodiscard]]
lib::Result<std::optional<Argument>> obdPortFromArguments(std::span<const Argument> arguments);
// The defaults with each entry applied in order; the first failure is returned.
[[nodiscard]]
lib::Result<Parameters> parse(std::span<const Parameter> entries);
// HOST or HOST:PORT; nothing changes on failure.
[[nodiscard]]
lib::Result<void> setServerUrl(Parameters& parameters, std::span<const std::uint8_t> value);
// 1 to 253 bytes, copied as they are.
[[nodiscard]]
lib::Result<void> setServerHost(Parameters& parameters, std::span<const std::uint8_t> value);
[[nodiscard]]
lib::Result<std::uint16_t> parseServerPortValue(std::span<const std::uint8_t> value);
[[nodiscard]]
lib::Result<std::uint16_t> parseObdPortValue(std::span<const std::uint8_t> value);
std::string_view defaultServerHost();
std::span<const std::uint8_t> serverHost(const Parameters& parameters);

} // namespace client::parameters
