// File, directory, sleep and readiness-wait system calls.
#include "lib/linux/bindings/unistd.hpp"

#include "lib/debug.hpp"

namespace lib::linux::bindings::unistd {

using namespace syscall;

namespace {
std::uint64_t address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

std::uint64_t nonNegative(std::int32_t value) {
    if (value < 0) {
        debug::fail("");
    }
    return static_cast<std::uint64_t>(value);
}
} // namespace

std::int64_t open(const char* path, std::int32_t flags, std::uint32_t mode) {
    return check(invoke3(SYS_open_, address(path), nonNegative(flags), mode));
}

std::int64_t read(std::int32_t descriptor, void* buffer, std::size_t count) {
    return check(invoke3(SYS_read_, nonNegative(descriptor), address(buffer), count));
}

std::int64_t write(std::int32_t descriptor, const void* bytes, std::size_t count) {
    return check(invoke3(SYS_write_, nonNegative(descriptor), address(bytes), count));
}

std::int64_t close(std::int32_t descriptor) {
    if (descriptor < 0) {
        return -1;
    }
    return check(invoke1(SYS_close_, static_cast<std::uint64_t>(descriptor)));
}

std::int64_t readlink(const char* path, char* buffer, std::size_t size) {
    return check(invoke3(SYS_readlink_, address(path), address(buffer), size));
}

std::int64_t mkdir(const char* path, std::uint32_t mode) {
    return check(invoke2(SYS_mkdir_, address(path), mode));
}

std::int64_t nanosleep(const unistd_timespec* requested, unistd_timespec* remainder) {
    return check(invoke2(SYS_nanosleep_, address(requested), address(remainder)));
}

std::int64_t ppoll(unistd_pollfd* entries, std::size_t count, unistd_timespec* timeout) {
    // No mask: the size argument is not looked at, but the kernel's sigset size is 8.
    return check(invoke5(SYS_ppoll_, address(entries), count, address(timeout), 0, 8));
}

} // namespace lib::linux::bindings::unistd
