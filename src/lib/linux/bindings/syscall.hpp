// Raw x86-64 Linux system calls: one entry per argument count, the result check, and
// the memory, futex, clone and exit wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lib::linux::bindings::syscall {

inline constexpr std::int64_t SYS_read_ = 0;
inline constexpr std::int64_t SYS_write_ = 1;
inline constexpr std::int64_t SYS_open_ = 2;
inline constexpr std::int64_t SYS_close_ = 3;
inline constexpr std::int64_t SYS_mmap_ = 9;
inline constexpr std::int64_t SYS_munmap_ = 11;
inline constexpr std::int64_t SYS_rt_sigaction_ = 13;
inline constexpr std::int64_t SYS_nanosleep_ = 35;
inline constexpr std::int64_t SYS_socket_ = 41;
inline constexpr std::int64_t SYS_connect_ = 42;
inline constexpr std::int64_t SYS_accept_ = 43;
inline constexpr std::int64_t SYS_sendto_ = 44;
inline constexpr std::int64_t SYS_recvfrom_ = 45;
inline constexpr std::int64_t SYS_bind_ = 49;
inline constexpr std::int64_t SYS_listen_ = 50;
inline constexpr std::int64_t SYS_setsockopt_ = 54;
inline constexpr std::int64_t SYS_clone_ = 56;
inline constexpr std::int64_t SYS_exit_ = 60;
inline constexpr std::int64_t SYS_fcntl_ = 72;
inline constexpr std::int64_t SYS_mkdir_ = 83;
inline constexpr std::int64_t SYS_readlink_ = 89;
inline constexpr std::int64_t SYS_futex_ = 202;
inline constexpr std::int64_t SYS_clock_gettime_ = 228;
inline constexpr std::int64_t SYS_ppoll_ = 271;
inline constexpr std::int64_t SYS_getrandom_ = 318;

inline constexpr std::uint64_t PROT_READ_ = 1;
inline constexpr std::uint64_t PROT_WRITE_ = 2;
inline constexpr std::uint64_t MAP_PRIVATE_ = 2;
inline constexpr std::uint64_t MAP_ANONYMOUS_ = 32;

inline constexpr std::uint64_t FUTEX_WAIT_ = 0;
inline constexpr std::uint64_t FUTEX_WAKE_ = 1;
inline constexpr std::uint64_t FUTEX_PRIVATE_FLAG_ = 128;

inline constexpr std::uint64_t CLONE_VM_ = 256;
inline constexpr std::uint64_t CLONE_FS_ = 512;
inline constexpr std::uint64_t CLONE_FILES_ = 1024;
inline constexpr std::uint64_t CLONE_SIGHAND_ = 2048;
inline constexpr std::uint64_t CLONE_THREAD_ = 65536;
inline constexpr std::uint64_t CLONE_SYSVSEM_ = 262144;
inline constexpr std::uint64_t CLONE_SETTLS_ = 0x80000;
inline constexpr std::uint64_t CLONE_PARENT_SETTID_ = 0x100000;
inline constexpr std::uint64_t CLONE_CHILD_CLEARTID_ = 0x200000;
// The sharing flags of a thread of this process (0x50F00).
inline constexpr std::uint64_t thread_sharing_flags =
    CLONE_VM_ | CLONE_FS_ | CLONE_FILES_ | CLONE_SIGHAND_ | CLONE_THREAD_ | CLONE_SYSVSEM_;

// The kernel's timespec.
struct unistd_timespec {
    std::int64_t tv_sec;
    std::int64_t tv_nsec;
};

inline std::int64_t invoke0(std::int64_t number) {
    std::int64_t result;
    asm volatile("syscall" : "=a"(result) : "a"(number) : "rcx", "r11", "memory");
    return result;
}

inline std::int64_t invoke1(std::int64_t number, std::uint64_t a1) {
    std::int64_t result;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a1) : "rcx", "r11", "memory");
    return result;
}

inline std::int64_t invoke2(std::int64_t number, std::uint64_t a1, std::uint64_t a2) {
    std::int64_t result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2)
                 : "rcx", "r11", "memory");
    return result;
}

inline std::int64_t invoke3(std::int64_t number, std::uint64_t a1, std::uint64_t a2,
                            std::uint64_t a3) {
    std::int64_t result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3)
                 : "rcx", "r11", "memory");
    return result;
}

// The kernel takes the fourth argument in r10 (a function call would use rcx, which
// the syscall instruction overwrites).
inline std::int64_t invoke4(std::int64_t number, std::uint64_t a1, std::uint64_t a2,
                            std::uint64_t a3, std::uint64_t a4) {
    std::int64_t result;
    register std::uint64_t r10 asm("r10") = a4;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

inline std::int64_t invoke5(std::int64_t number, std::uint64_t a1, std::uint64_t a2,
                            std::uint64_t a3, std::uint64_t a4, std::uint64_t a5) {
    std::int64_t result;
    register std::uint64_t r10 asm("r10") = a4;
    register std::uint64_t r8 asm("r8") = a5;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

inline std::int64_t invoke6(std::int64_t number, std::uint64_t a1, std::uint64_t a2,
                            std::uint64_t a3, std::uint64_t a4, std::uint64_t a5,
                            std::uint64_t a6) {
    std::int64_t result;
    register std::uint64_t r10 asm("r10") = a4;
    register std::uint64_t r8 asm("r8") = a5;
    register std::uint64_t r9 asm("r9") = a6;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

// A raw result from -4095 to -1 stores its negation as the thread's error number and
// gives -1; every other value passes through (mapping addresses are large unsigned).
std::int64_t check(std::int64_t raw);

// A new private anonymous read/write mapping of `size` bytes, or none.
std::optional<void*> mapAnonymous(std::size_t size);
// Releases a mapping; true when the call succeeded.
bool unmap(void* base, std::size_t size);

// Waits while *address holds `expected` (process-private futex): 0 when woken, or -1
// (EAGAIN when the word had changed, EINTR when interrupted).
std::int64_t futexWaitPrivate(std::uint32_t* address, std::uint32_t expected,
                              const unistd_timespec* timeout = nullptr);
// Wakes at most `count` private waiters; the number woken, or -1.
std::int64_t futexWakePrivate(std::uint32_t* address, std::uint32_t count);
// The shared-key wait, which matches the kernel's own wake when a thread that was
// started with a child thread-id word exits.
std::int64_t futexWaitShared(std::uint32_t* address, std::uint32_t expected,
                             const unistd_timespec* timeout = nullptr);

using ThreadEntry = void (*)(void* control_block);

// Where the kernel keeps a new thread's bookkeeping: the thread pointer it starts with
// and the thread-id word it fills at creation and clears (with a futex wake) at exit.
struct ThreadKernelState {
    void* thread_pointer;
    std::int32_t* thread_id_word;
};

// Starts a thread of this process on `child_stack_pointer` (16-byte aligned) running
// entry(control_block). In the caller the result is the new thread's id, or the
// kernel's negative error code as it is. The entry routine must end the thread with
// exit(); a return traps.
std::int64_t cloneThread(void* child_stack_pointer, void* control_block, ThreadEntry entry,
                         ThreadKernelState kernel_state);

// Ends the calling thread only (not the process).
[[noreturn]] void exit(std::uint32_t status);

} // namespace lib::linux::bindings::syscall
