// Receive-buffer housekeeping.
#include "lib/buffer.hpp"

#include <cstring>

#include "lib/debug.hpp"

namespace lib::buffer {

std::size_t compact(std::span<std::uint8_t> buffer, std::size_t consumed) {
    if (consumed > buffer.size()) {
        debug::fail("compact past the end");
    }
    const std::size_t remaining = buffer.size() - consumed;
    // Nothing moves when nothing was consumed or nothing is left: the usual case for a
    // buffer drained whole. The ranges may overlap, so memmove.
    if (consumed > 0 && remaining > 0) {
        std::memmove(buffer.data(), buffer.data() + consumed, remaining);
    }
    return remaining;
}

} // namespace lib::buffer
