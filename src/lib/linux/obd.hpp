// The debug port's sockets: a non-blocking loopback listener and its one client, over
// the TCP operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"

namespace lib::linux::obd {

// A non-blocking listener on 127.0.0.1:port with backlog 1. The listen errors pass
// through; SocketCreateFailed when the socket cannot be made non-blocking.
[[nodiscard]]
Result<std::uint64_t> createSocket(std::uint16_t port);
// A waiting client, non-blocking with TCP_NODELAY; AcceptFailed also when nobody waits.
[[nodiscard]]
Result<std::uint64_t> accept(std::uint64_t listen_socket);
// One receive: the count, 0 when the client has gone, none when nothing has arrived.
std::optional<std::uint64_t> read(std::uint64_t socket, std::span<std::uint8_t> buffer);
// Writes every byte; false when the rest was abandoned (the client failed, took nothing
// for the stall limit, or had not taken it all by `deadline`, a performance-counter
// value, 0 for none), after which the client is of no further use.
bool write(std::uint64_t socket, std::span<const std::uint8_t> bytes, std::int64_t deadline);
// Closes the socket; the all-ones handle is ignored.
void destroySocket(std::uint64_t socket);

} // namespace lib::linux::obd
