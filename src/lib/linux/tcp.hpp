// TCP over the socket calls: the game connection and its stream transport operations,
// and the listener, accept, read and write of the debug port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"
#include "lib/linux/bindings/socket.hpp"
#include "lib/network/connection.hpp"
#include "lib/network/transport.hpp"

namespace lib::linux::tcp {

using network::connection::Connection;

// The longest stretch `write` waits for a debug client that has stopped reading.
inline constexpr std::int64_t write_stall_limit_milliseconds = 1000;

// Sends every byte of `data` on `fd`, never raising SIGPIPE. After a send that makes
// progress it calls policy.progress(); after a failed one, policy.retry(error) says
// whether to try again. A send of 0 bytes ends it. True when every byte went out.
template <typename Policy>
bool sendWhole(std::int32_t fd, std::span<const std::uint8_t> data, Policy&& policy) {
    namespace sock = bindings::socket;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const std::int64_t result =
            sock::send(fd, data.data() + sent, data.size() - sent, sock::MSG_NOSIGNAL_);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            policy.progress();
        } else if (result == 0 || !policy.retry(sock::getLastError())) {
            return false;
        }
    }
    return true;
}

// Blocking connect to `address` (network order) and `port` (host order), then TCP_NODELAY
// and non-blocking mode. `out` is filled only on success (peer port in network order).
// SocketCreateFailed or ConnectFailed, each logged; no socket is left open.
[[nodiscard]]
Result<void> connectTcp(Connection* out, std::uint32_t address, std::uint16_t port);

// The stream transport's operations; `user_data` is not read.
bool streamSend(void* user_data, Connection* conn, std::span<const std::uint8_t> data);
std::optional<network::transport::FrameMetadata> streamRead(void* user_data, Connection* conn,
                                                            std::span<std::uint8_t> buffer);
network::transport::StreamReadResult streamPoll(void* user_data, Connection* conn,
                                                std::span<std::uint8_t> buffer);
// Closes the socket once and empties the handle; address and port stay.
void streamClose(void* user_data, Connection* conn);

// Hands every byte to the kernel, never raising SIGPIPE; false on a send of 0 bytes, any
// error other than would-block, or the 128th would-block in a row.
bool sendAllStreamBytes(std::uint64_t socket_handle, std::span<const std::uint8_t> data);

// A blocking listening socket with SO_REUSEADDR on `address` (network order) and `port`
// (host order). SocketCreateFailed, BindFailed or ListenFailed, each logged.
[[nodiscard]]
Result<std::uint64_t> listen(std::uint32_t address, std::uint16_t port, std::int32_t backlog);

// One accepted client, non-blocking with TCP_NODELAY; the peer's address and port
// (network order) go to the outputs given. AcceptFailed, not logged, when nobody waits.
[[nodiscard]]
Result<std::uint64_t> accept(std::uint64_t listen_fd, std::uint32_t* out_peer_addr,
                             std::uint16_t* out_peer_port);

// One receive: the count; 0 when the client has gone (closed or failed); absent when
// nothing has arrived yet.
std::optional<std::uint64_t> read(std::uint64_t fd, std::span<std::uint8_t> buf);

// Sends all of `data`. False when the rest is abandoned: a send of 0 bytes, an error, or
// no progress for write_stall_limit_milliseconds while the client does not read, or, with
// a `deadline` (a performance-counter value; 0 for none), a would-block once it has passed.
bool write(std::uint64_t fd, std::span<const std::uint8_t> data, std::int64_t deadline = 0);

} // namespace lib::linux::tcp
