// Threads started with clone on mapped stacks; futex mutex and condition variable.
#include "lib/linux/pthread.hpp"

#include <atomic>
#include <cstring>

#include "lib/debug.hpp"
#include "lib/linux/bindings/errno.hpp"
#include "lib/linux/bindings/syscall.hpp"

namespace lib::linux::pthread {

namespace sc = bindings::syscall;

int pthreadMutexInit(pthread_mutex_t* mutex, const void*) {
    *mutex = PTHREAD_MUTEX_INITIALIZER_;
    return 0;
}

int pthreadMutexLock(pthread_mutex_t* mutex) {
    std::atomic_ref<std::uint32_t> locked(mutex->locked);
    for (;;) {
        std::uint32_t expected = 0;
        if (locked.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
            return 0;
        }
        // Returns at once when the word is no longer 1, or on a signal: try again.
        sc::futexWaitPrivate(&mutex->locked, 1);
    }
}

int pthreadMutexUnlock(pthread_mutex_t* mutex) {
    std::atomic_ref<std::uint32_t>(mutex->locked).store(0, std::memory_order_release);
    sc::futexWakePrivate(&mutex->locked, 1);
    return 0;
}

int pthreadMutexDestroy(pthread_mutex_t*) { return 0; }

int pthreadCondInit(pthread_cond_t* condition, const void*) {
    *condition = PTHREAD_COND_INITIALIZER_;
    return 0;
}

int pthreadCondSignal(pthread_cond_t* condition) {
    std::atomic_ref<std::uint32_t>(condition->sequence).fetch_add(1, std::memory_order_seq_cst);
    sc::futexWakePrivate(&condition->sequence, 1);
    return 0;
}

int pthreadCondWait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    std::atomic_ref<std::uint32_t> sequence(condition->sequence);
    const std::uint32_t seen = sequence.load(std::memory_order_seq_cst);
    pthreadMutexUnlock(mutex);
    // A signal between the read and the wait changes the word, so the kernel returns
    // at once instead of sleeping; spurious wake-ups go round the loop.
    while (sequence.load(std::memory_order_seq_cst) == seen) {
        sc::futexWaitPrivate(&condition->sequence, seen);
    }
    pthreadMutexLock(mutex);
    return 0;
}

int pthreadCondDestroy(pthread_cond_t*) { return 0; }

namespace {

// Each new thread gets its own thread-pointer area at the top of its control-block
// mapping. Only this program's system-call error number is ever used there (the thread
// never runs C library code that touches thread-local state), so the area holds the
// thread header the compiler relies on (the self pointer at offset 0, the stack-guard
// word at 0x28) and, below it, room for the executable's own thread-local block, which
// starts out zero as the error number must.
constexpr std::size_t thread_header_size = 64;
constexpr std::size_t thread_pointer_offset = control_block_mapping_size - thread_header_size;
constexpr std::size_t stack_guard_offset = 0x28;

std::uintptr_t currentThreadPointer() {
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
}

} // namespace

void threadEntryTrampoline(void* control_block) {
    threadEntry(static_cast<ThreadControlBlock*>(control_block));
}

void threadEntry(ThreadControlBlock* block) {
    block->start_routine(block->argument);
    std::atomic_ref<std::uint32_t>(block->exit_futex).store(1, std::memory_order_release);
    sc::futexWakePrivate(&block->exit_futex, 1);
    sc::exit(0);
}

int pthreadCreate(pthread_t* handle, const void*, StartRoutine start_routine, void* argument) {
    // Where the error number sits relative to the thread pointer is fixed at link time;
    // the same offset must fall inside the new thread's area, above its control block.
    const std::uintptr_t main_pointer = currentThreadPointer();
    const auto errno_address =
        reinterpret_cast<std::uintptr_t>(bindings::errno_::threadErrnoAddress());
    if (errno_address >= main_pointer ||
        main_pointer - errno_address > thread_pointer_offset - sizeof(ThreadControlBlock)) {
        debug::fail("");
    }

    const std::optional<void*> stack = sc::mapAnonymous(default_stack_size);
    if (!stack) {
        return -1;
    }
    const std::optional<void*> block_mapping = sc::mapAnonymous(control_block_mapping_size);
    if (!block_mapping) {
        sc::unmap(*stack, default_stack_size);
        return -1;
    }

    auto* block = static_cast<ThreadControlBlock*>(*block_mapping);
    block->start_routine = start_routine;
    block->argument = argument;
    block->exit_futex = 0;
    block->stack_mapping = *stack;
    block->stack_size = default_stack_size;
    block->control_block_mapping = *block_mapping;
    block->control_block_size = control_block_mapping_size;
    block->thread_id = 0;

    auto* area = static_cast<std::uint8_t*>(*block_mapping);
    std::uint8_t* thread_pointer = area + thread_pointer_offset;
    const std::uintptr_t self = reinterpret_cast<std::uintptr_t>(thread_pointer);
    std::memcpy(thread_pointer, &self, sizeof(self));
    std::memcpy(thread_pointer + stack_guard_offset,
                reinterpret_cast<const void*>(main_pointer + stack_guard_offset),
                sizeof(std::uintptr_t));

    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(*stack) + default_stack_size;
    const std::uintptr_t stack_pointer = (top - stack_red_zone) & ~static_cast<std::uintptr_t>(15);

    const std::int64_t result =
        sc::cloneThread(reinterpret_cast<void*>(stack_pointer), block, threadEntryTrampoline,
                        {thread_pointer, &block->thread_id});
    if (result < 0) {
        sc::unmap(*block_mapping, control_block_mapping_size);
        sc::unmap(*stack, default_stack_size);
        return -1;
    }
    // The kernel has already stored the id (it does so before the thread can run, so a
    // thread that ends at once cannot have its cleared id overwritten here).
    *handle = reinterpret_cast<pthread_t>(block);
    return 0;
}

int pthreadJoin(pthread_t handle, void**) {
    if (handle == 0) {
        return -1;
    }
    auto* block = reinterpret_cast<ThreadControlBlock*>(handle);
    // A wait that finds the word already changed fails with EAGAIN; a join that succeeds
    // leaves the caller's error number as it was.
    const std::int32_t caller_errno = lib::linux::bindings::errno_::getErrno();
    std::atomic_ref<std::uint32_t> exit_futex(block->exit_futex);
    while (exit_futex.load(std::memory_order_acquire) == 0) {
        sc::futexWaitPrivate(&block->exit_futex, 0);
    }
    // The thread still runs its wake and exit calls on this stack and block: wait for
    // the kernel to clear the id word, which it does once the thread has left.
    auto* id_word = reinterpret_cast<std::uint32_t*>(&block->thread_id);
    std::atomic_ref<std::uint32_t> thread_id(*id_word);
    for (std::uint32_t id = thread_id.load(std::memory_order_acquire); id != 0;
         id = thread_id.load(std::memory_order_acquire)) {
        sc::futexWaitShared(id_word, id);
    }
    void* stack = block->stack_mapping;
    const std::size_t stack_size = block->stack_size;
    void* mapping = block->control_block_mapping;
    const std::size_t mapping_size = block->control_block_size;
    sc::unmap(stack, stack_size);
    sc::unmap(mapping, mapping_size);
    lib::linux::bindings::errno_::setErrno(caller_errno);
    return 0;
}

} // namespace lib::linux::pthread
