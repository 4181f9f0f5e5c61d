// The debug port's sockets over the TCP operations.
#include "lib/linux/obd.hpp"

#include "lib/linux/bindings/socket.hpp"
#include "lib/linux/tcp.hpp"

namespace lib::linux::obd {

namespace sock = bindings::socket;

Result<std::uint64_t> createSocket(std::uint16_t port) {
    const Result<std::uint64_t> listener = tcp::listen(sock::INADDR_LOOPBACK_, port, 1);
    if (!listener) {
        return listener;
    }
    if (!sock::setNonBlocking(*listener)) {
        sock::closesocket(*listener);
        return std::unexpected(Error::SocketCreateFailed);
    }
    return listener;
}

Result<std::uint64_t> accept(std::uint64_t listen_socket) {
    return tcp::accept(listen_socket, nullptr, nullptr);
}

std::optional<std::uint64_t> read(std::uint64_t socket, std::span<std::uint8_t> buffer) {
    return tcp::read(socket, buffer);
}

bool write(std::uint64_t socket, std::span<const std::uint8_t> bytes, std::int64_t deadline) {
    return tcp::write(socket, bytes, deadline);
}

void destroySocket(std::uint64_t socket) { sock::closesocket(socket); }

} // namespace lib::linux::obd
