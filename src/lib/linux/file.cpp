// Files and paths beside the executable. Every file opened here is closed again on
// every way out of the operation that opened it.
#include "lib/linux/file.hpp"

#include <cstring>

#include "lib/linux/bindings/fcntl.hpp"
#include "lib/linux/bindings/unistd.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::file {

namespace unistd = bindings::unistd;
namespace fcntl = bindings::fcntl;

namespace {

bool isSeparator(std::uint8_t byte) { return byte == '/' || byte == '\\'; }

// A path copied into a NUL-terminated stack buffer; none when it has 260 bytes or more.
struct PathBuffer {
    char bytes[path_buffer_size];
};

bool copyPath(PathBuffer& buffer, std::span<const std::uint8_t> path) {
    if (path.size() >= path_buffer_size) {
        return false;
    }
    if (!path.empty()) {
        std::memcpy(buffer.bytes, path.data(), path.size());
    }
    buffer.bytes[path.size()] = '\0';
    return true;
}

std::optional<std::int32_t> openPath(const char* path, std::int32_t flags, std::uint32_t mode) {
    const std::int64_t descriptor = unistd::open(path, flags, mode);
    if (descriptor < 0) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(descriptor);
}

} // namespace

Result<std::span<std::uint8_t>> copyExeDir(std::span<std::uint8_t> output) {
    char link[path_buffer_size];
    const std::int64_t length = unistd::readlink(unistd::proc_self_exe, link, sizeof link);
    if (length <= 0 || length >= static_cast<std::int64_t>(path_buffer_size)) {
        lib::telemetry::log("exe path too long");
        return std::unexpected(Error::PathTooLong);
    }
    const std::span<const std::uint8_t> target(reinterpret_cast<const std::uint8_t*>(link),
                                               static_cast<std::size_t>(length));
    const std::optional<std::size_t> directory_length = findDirectoryEnd(target);
    if (!directory_length) {
        lib::telemetry::log("exe directory missing");
        return std::unexpected(Error::PathTooLong);
    }
    if (*directory_length > output.size()) {
        lib::telemetry::log("exe directory too long");
        return std::unexpected(Error::PathTooLong);
    }
    std::memcpy(output.data(), link, *directory_length);
    return output.first(*directory_length);
}

std::optional<std::size_t> findDirectoryEnd(std::span<const std::uint8_t> path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> appendDirectoryPath(std::span<std::uint8_t> buffer,
                                               std::span<const std::uint8_t> directory,
                                               std::span<const std::uint8_t> suffix) {
    // Room for a separator and a NUL is reserved even when neither is written.
    if (buffer.size() < directory.size() || buffer.size() - directory.size() < 2 ||
        buffer.size() - directory.size() - 2 < suffix.size()) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (!directory.empty()) {
        std::memmove(buffer.data(), directory.data(), directory.size());
        length = directory.size();
        if (!isSeparator(directory.back())) {
            buffer[length++] = '/';
        }
    }
    if (!suffix.empty()) {
        std::memmove(buffer.data() + length, suffix.data(), suffix.size());
        length += suffix.size();
    }
    return length;
}

Result<std::span<std::uint8_t>> joinDirectoryPath(std::span<std::uint8_t> buffer,
                                                  std::span<const std::uint8_t> directory,
                                                  std::span<const std::uint8_t> suffix) {
    const std::optional<std::size_t> length = appendDirectoryPath(buffer, directory, suffix);
    if (!length) {
        lib::telemetry::log("path too long");
        return std::unexpected(Error::PathTooLong);
    }
    return buffer.first(*length);
}

void normalizePathSeparators(std::span<std::uint8_t> path) {
    for (std::uint8_t& byte : path) {
        if (byte == '\\') {
            byte = '/';
        }
    }
}

Result<std::span<std::uint8_t>> readFile(memory::arena::Arena& arena,
                                         std::span<const std::uint8_t> name) {
    std::uint8_t path[path_buffer_size];
    const Result<std::span<std::uint8_t>> directory = copyExeDir(path);
    if (!directory) {
        return std::unexpected(Error::PathTooLong);
    }
    if (name.empty() || directory->size() + name.size() + 1 > path_buffer_size) {
        return std::unexpected(Error::PathTooLong);
    }
    const std::span<std::uint8_t> appended(path + directory->size(), name.size());
    std::memcpy(appended.data(), name.data(), name.size());
    // Only the name is rewritten: a "\" in the executable's own directory stays.
    normalizePathSeparators(appended);
    path[directory->size() + name.size()] = '\0';
    return readFileAtPath(arena, reinterpret_cast<const char*>(path));
}

Result<std::span<std::uint8_t>> readFileAtPath(memory::arena::Arena& arena, const char* path) {
    const std::optional<std::int32_t> fd = openPath(path, fcntl::O_RDONLY_, 0);
    if (!fd) {
        return std::unexpected(Error::FileOpenFailed);
    }
    Result<std::span<std::uint8_t>> block =
        memory::arena::allocate<std::uint8_t>(arena, first_read_block_size);
    if (!block) {
        unistd::close(*fd);
        return std::unexpected(block.error());
    }
    std::uint64_t total = 0;
    for (;;) {
        // Grow before every read, so a file of exactly a block's length still doubles
        // once more before the read that sees its end.
        if (total == block->size()) {
            Result<std::span<std::uint8_t>> bigger =
                memory::arena::allocate<std::uint8_t>(arena, block->size() * 2);
            if (!bigger) {
                unistd::close(*fd);
                return std::unexpected(bigger.error());
            }
            std::memcpy(bigger->data(), block->data(), total);
            block = bigger;
        }
        const std::span<std::uint8_t> rest = block->subspan(total);
        const std::int64_t count = unistd::read(*fd, rest.data(), rest.size());
        if (count < 0) {
            unistd::close(*fd);
            return std::unexpected(Error::FileReadFailed);
        }
        if (count == 0) {
            unistd::close(*fd);
            return block->first(total);
        }
        total += static_cast<std::uint64_t>(count);
        if (total > max_read_byte_count) {
            unistd::close(*fd);
            return std::unexpected(Error::FileReadFailed);
        }
    }
}

std::optional<std::span<std::uint8_t>> readOnce(const char* path, std::span<std::uint8_t> buffer) {
    const std::optional<std::int32_t> fd = openPath(path, fcntl::O_RDONLY_, 0);
    if (!fd) {
        return std::nullopt;
    }
    const std::int64_t count = unistd::read(*fd, buffer.data(), buffer.size());
    unistd::close(*fd);
    if (count <= 0) {
        return std::nullopt;
    }
    return buffer.first(static_cast<std::size_t>(count));
}

std::optional<std::size_t> readPathBytes(void*, std::span<const std::uint8_t> path,
                                         std::span<std::uint8_t> output) {
    PathBuffer buffer;
    if (!copyPath(buffer, path)) {
        return std::nullopt;
    }
    const std::optional<std::int32_t> fd = openPath(buffer.bytes, fcntl::O_RDONLY_, 0);
    if (!fd) {
        return std::nullopt;
    }
    const std::int64_t count = unistd::read(*fd, output.data(), output.size());
    unistd::close(*fd);
    if (count < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

bool writePathBytes(void*, std::span<const std::uint8_t> path,
                    std::span<const std::uint8_t> data) {
    PathBuffer buffer;
    if (!copyPath(buffer, path)) {
        return false;
    }
    const std::optional<std::int32_t> fd = openPath(
        buffer.bytes, fcntl::O_WRONLY_ | fcntl::O_CREAT_ | fcntl::O_TRUNC_, default_file_mode);
    if (!fd) {
        return false;
    }
    std::size_t written = 0;
    while (written < data.size()) {
        const std::int64_t count = unistd::write(*fd, data.data() + written, data.size() - written);
        if (count <= 0) {
            unistd::close(*fd);
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    unistd::close(*fd);
    return true;
}

void createDirectoryPath(void*, std::span<const std::uint8_t> path) {
    PathBuffer buffer;
    if (path.empty() || !copyPath(buffer, path)) {
        return;
    }
    // From index 1, so a leading "/" does not ask for an empty name.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            const char kept = buffer.bytes[i];
            buffer.bytes[i] = '\0';
            unistd::mkdir(buffer.bytes, default_directory_mode);
            buffer.bytes[i] = kept;
        }
    }
}

} // namespace lib::linux::file
