// Bounded readiness wait over ppoll.
#include "lib/linux/readiness.hpp"

#include <array>

#include "lib/debug.hpp"
#include "lib/linux/bindings/errno.hpp"
#include "lib/linux/bindings/unistd.hpp"
#include "lib/linux/performance.hpp"

namespace lib::linux::readiness {

namespace {

namespace unistd = bindings::unistd;

constexpr std::int16_t watched = unistd::POLLIN_ | unistd::POLLRDHUP_;
constexpr std::int16_t ended =
    unistd::POLLRDHUP_ | unistd::POLLHUP_ | unistd::POLLERR_ | unistd::POLLNVAL_;

bindings::syscall::unistd_timespec untilDeadline(std::int64_t left) {
    return {left / 1'000'000'000, left % 1'000'000'000};
}

} // namespace

WaitOutcome waitReadable(std::span<const std::int32_t> descriptors, std::int64_t deadline) {
    if (descriptors.size() > max_descriptors) {
        debug::fail("too many descriptors to wait on");
    }
    std::array<unistd::unistd_pollfd, max_descriptors> entries{};
    std::size_t count = 0;
    for (const std::int32_t descriptor : descriptors) {
        if (descriptor >= 0) {
            entries[count++] = {descriptor, watched, 0};
        }
    }
    for (;;) {
        const std::int64_t left = deadline - performance::readCounter();
        if (left <= 0) {
            return WaitOutcome::timed_out;
        }
        bindings::syscall::unistd_timespec timeout = untilDeadline(left);
        const std::int64_t result = unistd::ppoll(entries.data(), count, &timeout);
        if (result == 0) {
            return WaitOutcome::timed_out;
        }
        if (result < 0) {
            if (bindings::errno_::getErrno() == bindings::errno_::EINTR_) {
                continue;
            }
            // The wait itself failed: sleep the rest rather than turn at full speed.
            timeout = untilDeadline(left);
            unistd::nanosleep(&timeout, nullptr);
            return WaitOutcome::timed_out;
        }
        bool ready = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const unistd::unistd_pollfd entry = entries[i];
            if ((entry.revents & ended) != 0) {
                continue;
            }
            ready = ready || (entry.revents & unistd::POLLIN_) != 0;
            entries[kept++] = {entry.fd, entry.events, 0};
        }
        if (ready) {
            return WaitOutcome::ready;
        }
        count = kept;
    }
}

} // namespace lib::linux::readiness
