// The error number of this program's own system calls, kept per thread and apart
// from the C library's errno.
#pragma once

#include <cstdint>

namespace lib::linux::bindings::errno_ {

inline constexpr std::int32_t EINTR_ = 4;
inline constexpr std::int32_t EAGAIN_ = 11;
inline constexpr std::int32_t EWOULDBLOCK_ = EAGAIN_;
inline constexpr std::int32_t EINVAL_ = 22;
inline constexpr std::int32_t EPIPE_ = 32;
inline constexpr std::int32_t EMSGSIZE_ = 90;
inline constexpr std::int32_t ECONNRESET_ = 104;
inline constexpr std::int32_t ETIMEDOUT_ = 110;
inline constexpr std::int32_t EINPROGRESS_ = 115;

// Stores the calling thread's error number.
void setErrno(std::int32_t value);
// The calling thread's error number; meaningful right after a wrapper returned -1.
std::int32_t getErrno();

// Address of the calling thread's error number; thread creation uses it to place the
// number inside each new thread's own storage.
std::int32_t* threadErrnoAddress();

} // namespace lib::linux::bindings::errno_
