// A bounded wait until one of a few descriptors has something to take: what paces a frame
// loop that has nothing to draw, while a message or an event still wakes it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::linux::readiness {

inline constexpr std::size_t max_descriptors = 8;

enum class WaitOutcome : std::uint8_t {
    ready,     // a descriptor has bytes or a connection waiting
    timed_out, // the deadline came first (or the wait could not be made and was slept)
};

// Waits until one of `descriptors` is readable or the performance counter reaches
// `deadline`. A descriptor that reports its end or an error stays so until its owner
// closes it, so it is left out of the rest of the wait rather than ending it: a loop
// whose turn does not close it would otherwise never wait again. Negative descriptors
// are skipped; more than max_descriptors is a programming error.
WaitOutcome waitReadable(std::span<const std::int32_t> descriptors, std::int64_t deadline);

} // namespace lib::linux::readiness
