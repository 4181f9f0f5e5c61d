// The game connection record.
#pragma once

#include <cstdint>

namespace lib::network::connection {

// The all-ones handle: no socket.
inline constexpr std::uint64_t invalid_socket_handle = ~static_cast<std::uint64_t>(0);

struct Connection {
    std::uint64_t socket_handle; // all ones when there is none
    std::uint32_t peer_address;  // network byte order
    std::uint16_t peer_port;     // network byte order, as placed in the socket address
};

// Handle all ones, address 0, port 0. Inline: the runtime uses it without linking the net
// layer.
inline constexpr Connection invalidConnection() { return Connection{invalid_socket_handle, 0, 0}; }

} // namespace lib::network::connection
