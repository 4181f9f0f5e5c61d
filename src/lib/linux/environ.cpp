// Environment lookups over /proc/self/environ: entries NAME=value, each ended by NUL.
#include "lib/linux/environ.hpp"

#include <cstring>

#include "lib/linux/file.hpp"

namespace lib::linux::environ {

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

namespace {

// What a scan of one block found: the value as a slice of the block, and the flags of
// VariableLookup.
struct Scan {
    std::optional<std::span<std::uint8_t>> value;
    bool whole;
    bool empty;
};

Scan scanBlock(std::span<std::uint8_t> block, std::span<const std::uint8_t> name) {
    // A full read may have left part of the environment unread.
    const bool block_full = block.size() == block_capacity;
    std::size_t position = 0;
    bool seen_empty = false;
    while (position < block.size()) {
        // An entry cut by the read limit is taken with the bytes that were read.
        const std::optional<std::size_t> nul = findByte(block, position, 0);
        const std::size_t end = nul.value_or(block.size());
        const std::span<std::uint8_t> entry = block.subspan(position, end - position);
        position = end + 1;
        if (entry.size() > name.size() && entry[name.size()] == '=' && startsWith(entry, name)) {
            if (entry.size() == name.size() + 1) {
                seen_empty = true;
                continue;
            }
            const bool whole = nul.has_value() || !block_full;
            return {entry.subspan(name.size() + 1), whole, false};
        }
    }
    return {std::nullopt, !block_full, seen_empty};
}

// The start-up settings' one buffer: room for the whole block, so the value found in it
// is moved to its start and never copied elsewhere.
std::uint8_t setting_storage[block_capacity];

} // namespace

VariableLookup lookupVariable(std::span<const std::uint8_t> name, std::span<std::uint8_t> buffer) {
    std::uint8_t block_storage[block_capacity];
    const std::optional<std::span<std::uint8_t>> read = file::readOnce(environ_path, block_storage);
    if (!read) {
        return {std::nullopt, true, false};
    }
    const Scan found = scanBlock(*read, name);
    if (!found.value) {
        return {std::nullopt, found.whole, found.empty};
    }
    if (found.value->size() > buffer.size()) {
        return {std::nullopt, found.whole, false};
    }
    std::memcpy(buffer.data(), found.value->data(), found.value->size());
    return {buffer.first(found.value->size()), found.whole, false};
}

VariableLookup lookupSetting(std::span<const std::uint8_t> name) {
    const std::span<std::uint8_t> storage(setting_storage);
    const std::optional<std::span<std::uint8_t>> read = file::readOnce(environ_path, storage);
    if (!read) {
        return {std::nullopt, true, false};
    }
    const std::size_t read_length = read->size();
    const Scan found = scanBlock(*read, name);
    const std::size_t length = found.value ? found.value->size() : 0;
    if (found.value) {
        std::memmove(storage.data(), found.value->data(), length);
    }
    // The rest of the environment (another setting's secret among it) does not stay behind.
    std::memset(storage.data() + length, 0, read_length - length);
    if (!found.value) {
        return {std::nullopt, found.whole, found.empty};
    }
    return {storage.first(length), found.whole, false};
}

std::optional<std::span<std::uint8_t>> getVariable(std::span<const std::uint8_t> name,
                                                   std::span<std::uint8_t> buffer) {
    return lookupVariable(name, buffer).value;
}

std::optional<std::size_t> valueLength(std::span<const std::uint8_t> name) {
    std::uint8_t block_storage[block_capacity];
    const std::optional<std::span<std::uint8_t>> read = file::readOnce(environ_path, block_storage);
    if (!read) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> block = *read;
    std::size_t position = 0;
    while (position < block.size()) {
        const std::size_t end = findByte(block, position, 0).value_or(block.size());
        const std::span<const std::uint8_t> entry = block.subspan(position, end - position);
        position = end + 1;
        if (entry.size() > name.size() && entry[name.size()] == '=' && startsWith(entry, name)) {
            return entry.size() - name.size() - 1;
        }
    }
    return std::nullopt;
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
