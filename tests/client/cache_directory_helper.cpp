// Prints where the chunk cache would live for this executable: "ok <path>" or "err <name>",
// then the lines it logged.
#include <cstdio>

#include "../support/log_capture.hpp"
#include "client/chunk_cache.hpp"

int main() {
    std::uint8_t buffer[client::chunk_cache::max_path_length];
    const auto directory = client::chunk_cache::resolveCacheDirectoryPath(buffer);
    if (directory) {
        std::printf("ok %.*s\n", static_cast<int>(directory->size()),
                    reinterpret_cast<const char*>(directory->data()));
    } else {
        const auto name = lib::errorName(directory.error());
        std::printf("err %.*s\n", static_cast<int>(name.size()), name.data());
    }
    for (const std::string& line : test_support::takeLogLines()) {
        std::printf("log %s\n", line.c_str());
    }
    return 0;
}
