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
    // A block that fills the buffer may go on past it: a flag there would be lost, or a
    // value cut short, and the arguments past it would escape the count. Like more
    // arguments than the list holds, a command line that does not fit is refused.
    if (block->size() == buffer.size()) {
        return std::unexpected(lib::Error::OutOfMemory);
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
