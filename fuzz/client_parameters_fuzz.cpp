// The command-line settings on arbitrary argument lists (the input split at NUL bytes,
// as in /proc/self/cmdline): a result must be a well-formed record whose host is a slice
// of some argument.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using client::parameters::Argument;
    const std::span<const std::uint8_t> block(data, size);
    std::array<Argument, 64> arguments{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size && count < arguments.size(); ++i) {
        if (i == size || data[i] == 0) {
            arguments[count++] = block.subspan(start, i - start);
            start = i + 1;
        }
    }
    const std::span<const Argument> list(arguments.data(), count);
    const auto result = client::parameters::resolveFromArgumentList(list);
    if (!result) {
        if (result.error() != lib::Error::InvalidServerUrl &&
            result.error() != lib::Error::InvalidObdPort) {
            __builtin_trap();
        }
        return 0;
    }
    const auto host = client::parameters::serverHost(*result);
    if (host.empty() || host.size() > 253 || result->server_port == 0 ||
        result->obd_listen_port == 0) {
        __builtin_trap();
    }
    for (std::size_t i = host.size(); i < result->server_host.size(); ++i) {
        if (result->server_host[i] != 0) {
            __builtin_trap();
        }
    }
    if (std::find(host.begin(), host.end(), std::uint8_t{':'}) != host.end()) {
        __builtin_trap();
    }
    return 0;
}
