// One plain GET of argv[3] from argv[1]:argv[2], so a test can watch its system calls from
// outside. Exits 0 when a body came back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "lib/linux/http.hpp"

namespace {
std::span<const std::uint8_t> text(const char* value) {
    return {reinterpret_cast<const std::uint8_t*>(value), std::strlen(value)};
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::vector<std::uint8_t> output(65536);
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    return lib::linux::http::getUrl(nullptr, text(argv[1]), port, false, text(argv[3]), {}, {}, output) ? 0 : 1;
}
