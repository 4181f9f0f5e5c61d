// File, directory, sleep and readiness-wait system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/linux/bindings/syscall.hpp"

namespace lib::linux::bindings::unistd {

inline constexpr std::int32_t STDOUT_FILENO_ = 1;
inline constexpr std::int32_t STDERR_FILENO_ = 2;
// The link to the running executable.
inline constexpr const char* proc_self_exe = "/proc/self/exe";

inline constexpr std::int16_t POLLIN_ = 0x0001;
inline constexpr std::int16_t POLLERR_ = 0x0008;
inline constexpr std::int16_t POLLHUP_ = 0x0010;
inline constexpr std::int16_t POLLNVAL_ = 0x0020;
inline constexpr std::int16_t POLLRDHUP_ = 0x2000;

// The kernel's pollfd.
struct unistd_pollfd {
    std::int32_t fd;
    std::int16_t events;
    std::int16_t revents;
};

// Each gives the call's result, or -1 with the thread's error number set.
std::int64_t open(const char* path, std::int32_t flags, std::uint32_t mode);
std::int64_t read(std::int32_t descriptor, void* buffer, std::size_t count);
std::int64_t write(std::int32_t descriptor, const void* bytes, std::size_t count);
// A negative descriptor gives -1 with no call and the error number unchanged.
std::int64_t close(std::int32_t descriptor);
// Bytes placed (no terminator added), or -1.
std::int64_t readlink(const char* path, char* buffer, std::size_t size);
std::int64_t mkdir(const char* path, std::uint32_t mode);
std::int64_t nanosleep(const syscall::unistd_timespec* requested,
                       syscall::unistd_timespec* remainder);
// The number of entries with events, 0 when `timeout` passed first, or -1. The kernel
// writes the time left back into `timeout`; no signal mask is changed.
std::int64_t ppoll(unistd_pollfd* entries, std::size_t count, syscall::unistd_timespec* timeout);

} // namespace lib::linux::bindings::unistd
