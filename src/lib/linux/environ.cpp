// Environment lookups over /proc/self/environ: entries NAME=value, each ended by NUL.
#include "lib/linux/environ.hpp"

#include <cstring>

#include "lib/linux/bindings/fcntl.hpp"
#include "lib/linux/bindings/unistd.hpp"

namespace lib::linux::environ {

namespace unistd = bindings::unistd;

char getenv_buffer[getenv_buffer_size];

bool startsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
    if (data.size() < prefix.size()) {
        return false;
    }
    return prefix.empty() || std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<std::size_t> findByte(std::span<const std::uint8_t> data, std::size_t start,
                                    std::uint8_t byte) {
    for (std::size_t i = start; i < data.size(); ++i) {
        if (data[i] == byte) {
            return i;
        }
    }
    return std::nullopt;
}

VariableLookup lookupVariable(std::span<const std::uint8_t> name, std::span<std::uint8_t> buffer) {
    const std::int64_t descriptor = unistd::open(environ_path, bindings::fcntl::O_RDONLY_, 0);
    if (descriptor < 0) {
        return {std::nullopt, true};
    }
    const auto fd = static_cast<std::int32_t>(descriptor);
    std::uint8_t block_storage[block_capacity];
    const std::int64_t count = unistd::read(fd, block_storage, sizeof block_storage);
    if (count <= 0) {
        unistd::close(fd);
        return {std::nullopt, true};
    }
    const std::span<const std::uint8_t> block(block_storage, static_cast<std::size_t>(count));
    // A full read may have left part of the environment unread.
    const bool block_full = block.size() == block_capacity;
    std::size_t position = 0;
    while (position < block.size()) {
        // An entry cut by the read limit is taken with the bytes that were read.
        const std::optional<std::size_t> nul = findByte(block, position, 0);
        const std::size_t end = nul.value_or(block.size());
        const std::span<const std::uint8_t> entry = block.subspan(position, end - position);
        position = end + 1;
        if (entry.size() > name.size() + 1 && entry[name.size()] == '=' &&
            startsWith(entry, name)) {
            const bool whole = nul.has_value() || !block_full;
            const std::span<const std::uint8_t> value = entry.subspan(name.size() + 1);
            if (value.size() > buffer.size()) {
                unistd::close(fd);
                return {std::nullopt, whole};
            }
            std::memcpy(buffer.data(), value.data(), value.size());
            unistd::close(fd);
            return {buffer.first(value.size()), whole};
        }
    }
    unistd::close(fd);
    return {std::nullopt, !block_full};
}

std::optional<std::span<std::uint8_t>> getVariable(std::span<const std::uint8_t> name,
                                                   std::span<std::uint8_t> buffer) {
    return lookupVariable(name, buffer).value;
}

std::optional<const char*> getenvC(const char* name) {
    const std::span<const std::uint8_t> name_bytes(reinterpret_cast<const std::uint8_t*>(name),
                                                   std::strlen(name));
    const auto value = getVariable(
        name_bytes, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(getenv_buffer),
                                            getenv_buffer_size));
    if (!value || value->size() >= getenv_buffer_size) {
        return std::nullopt;
    }
    getenv_buffer[value->size()] = '\0';
    return getenv_buffer;
}

} // namespace lib::linux::environ
