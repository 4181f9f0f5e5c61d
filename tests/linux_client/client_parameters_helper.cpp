// Child program for the command-line tests: prints the settings this process resolves
// from its own /proc/self/cmdline, or the error's name.
#include <cstdio>
#include <string>

#include "linux_client/parameters.hpp"

int main() {
    const auto result = linux_client::resolveClientParameters();
    if (!result) {
        const std::string_view name = lib::errorName(result.error());
        std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
        return 0;
    }
    const auto host = client::parameters::serverHost(*result);
    std::printf("%.*s %u %u\n", static_cast<int>(host.size()),
                reinterpret_cast<const char*>(host.data()), result->server_port,
                result->obd_listen_port);
    return 0;
}
