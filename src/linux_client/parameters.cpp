// Command-line settings read from the kernel's copy of the argument list.
#include "linux_client/parameters.hpp"

#include <array>

#include "lib/linux/cmdline.hpp"

namespace linux_client {

lib::Result<client::parameters::Parameters> resolveClientParameters() {
    using client::parameters::Argument;
    std::array<std::uint8_t, cmdline_buffer_size> buffer;
    const auto block = lib::linux::cmdline::readInto(buffer);
    if (!block) {
        return client::parameters::parse({});
    }
    std::array<Argument, max_arguments> arguments{};
    std::size_t count = 0;
    std::size_t offset = 0;
    while (const auto argument = lib::linux::cmdline::nextArgument(*block, offset)) {
        if (count == max_arguments) {
            return std::unexpected(lib::Error::OutOfMemory);
        }
        arguments[count++] = *argument;
    }
    return client::parameters::resolveFromArgumentList(
        std::span<const Argument>(arguments).first(count));
}

} // namespace linux_client
