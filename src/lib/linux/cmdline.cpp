// Command-line reading over /proc/self/cmdline.
#include "lib/linux/cmdline.hpp"

#include "lib/linux/file.hpp"
#include "lib/linux/environ.hpp"

namespace lib::linux::cmdline {


std::optional<std::span<std::uint8_t>> readInto(std::span<std::uint8_t> buffer) {
    return file::readOnce(cmdline_path, buffer);
}

std::optional<std::span<const std::uint8_t>> nextArgument(std::span<const std::uint8_t> data,
                                                          std::size_t& offset) {
    if (offset >= data.size()) {
        return std::nullopt;
    }
    const std::size_t end = findByte(data, offset, 0).value_or(data.size());
    const std::span<const std::uint8_t> argument = data.subspan(offset, end - offset);
    offset = end + 1;
    return argument;
}

std::optional<std::size_t> findByte(std::span<const std::uint8_t> data, std::size_t start,
                                    std::uint8_t byte) {
    return environ::findByte(data, start, byte);
}

} // namespace lib::linux::cmdline
