// TCP connections, the stream transport and the debug port's socket operations.
#include "lib/linux/tcp.hpp"

#include "lib/linux/bindings/errno.hpp"
#include "lib/linux/bindings/socket.hpp"
#include "lib/linux/performance.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::tcp {

namespace {
namespace sock = bindings::socket;
namespace errno_ = bindings::errno_;
using network::transport::FrameMetadata;
using network::transport::StreamReadResult;

constexpr std::uint32_t max_would_block_in_a_row = 128;

std::uint16_t toNetworkOrder(std::uint16_t port) { return __builtin_bswap16(port); }

sock::sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t network_port) {
    sock::sockaddr_in result{};
    result.sin_family = sock::AF_INET_;
    result.sin_port = network_port;
    result.sin_addr = address;
    return result;
}

void setNoDelay(std::int32_t fd) {
    const std::int32_t one = 1;
    sock::setsockopt(fd, sock::IPPROTO_TCP_, sock::TCP_NODELAY_, &one, sizeof one);
}

std::int64_t receiveOnce(std::uint64_t handle, std::span<std::uint8_t> buffer) {
    return sock::recv(sock::fdFromSocketHandle(handle), buffer.data(), buffer.size(), 0);
}
} // namespace

Result<void> connectTcp(Connection* out, std::uint32_t address, std::uint16_t port) {
    const std::int32_t fd = sock::socket(sock::AF_INET_, sock::SOCK_STREAM_, sock::IPPROTO_TCP_);
    if (fd < 0) {
        lib::telemetry::log("tcp socket create failed");
        return std::unexpected(Error::SocketCreateFailed);
    }
    const std::uint64_t handle = sock::socketHandleFromFd(fd);
    const sock::sockaddr_in peer = ipv4Address(address, toNetworkOrder(port));
    if (sock::connect(fd, &peer, sizeof peer) != 0) {
        lib::telemetry::logf<"tcp connect failed port {d}">(port);
        sock::closesocket(handle);
        return std::unexpected(Error::ConnectFailed);
    }
    setNoDelay(fd);
    if (!sock::setNonBlocking(handle)) {
        lib::telemetry::log("tcp nonblocking failed");
        sock::closesocket(handle);
        return std::unexpected(Error::ConnectFailed);
    }
    *out = Connection{handle, address, peer.sin_port};
    return {};
}

bool streamSend(void*, Connection* conn, std::span<const std::uint8_t> data) {
    return sendAllStreamBytes(conn->socket_handle, data);
}

bool sendAllStreamBytes(std::uint64_t socket_handle, std::span<const std::uint8_t> data) {
    // At most 127 zero-length sleeps between two sends that make progress.
    struct WouldBlockBudget {
        std::uint32_t in_a_row = 0;
        void progress() { in_a_row = 0; }
        bool retry(std::int32_t error) {
            if (error != errno_::EAGAIN_ || ++in_a_row == max_would_block_in_a_row) {
                return false;
            }
            performance::sleepMilliseconds(0);
            return true;
        }
    };
    return sendWhole(sock::fdFromSocketHandle(socket_handle), data, WouldBlockBudget{});
}

std::optional<FrameMetadata> streamRead(void*, Connection* conn, std::span<std::uint8_t> buffer) {
    const std::int64_t result = receiveOnce(conn->socket_handle, buffer);
    if (result > 0) {
        return FrameMetadata{static_cast<std::uint64_t>(result)};
    }
    return std::nullopt;
}

StreamReadResult streamPoll(void*, Connection* conn, std::span<std::uint8_t> buffer) {
    const std::int64_t result = receiveOnce(conn->socket_handle, buffer);
    if (result > 0) {
        return {StreamReadResult::Tag::metadata, {static_cast<std::uint64_t>(result)}};
    }
    if (result == 0 || sock::getLastError() == errno_::ECONNRESET_) {
        return {StreamReadResult::Tag::disconnected, {0}};
    }
    // Nothing waiting, and any other receive error, is "no data this frame".
    return {StreamReadResult::Tag::would_block, {0}};
}

void streamClose(void*, Connection* conn) {
    if (conn->socket_handle != sock::INVALID_SOCKET) {
        sock::closesocket(conn->socket_handle);
        conn->socket_handle = sock::INVALID_SOCKET;
    }
}

Result<std::uint64_t> listen(std::uint32_t address, std::uint16_t port, std::int32_t backlog) {
    const std::int32_t fd = sock::socket(sock::AF_INET_, sock::SOCK_STREAM_, sock::IPPROTO_TCP_);
    if (fd < 0) {
        lib::telemetry::log("tcp listen socket create failed");
        return std::unexpected(Error::SocketCreateFailed);
    }
    const std::uint64_t handle = sock::socketHandleFromFd(fd);
    const std::int32_t one = 1;
    sock::setsockopt(fd, sock::SOL_SOCKET_, sock::SO_REUSEADDR_, &one, sizeof one);
    const sock::sockaddr_in local = ipv4Address(address, toNetworkOrder(port));
    if (sock::bind(fd, &local, sizeof local) != 0) {
        lib::telemetry::logf<"tcp bind failed port {d}">(port);
        sock::closesocket(handle);
        return std::unexpected(Error::BindFailed);
    }
    if (sock::listen(fd, backlog) != 0) {
        lib::telemetry::log("tcp listen failed");
        sock::closesocket(handle);
        return std::unexpected(Error::ListenFailed);
    }
    return handle;
}

Result<std::uint64_t> accept(std::uint64_t listen_fd, std::uint32_t* out_peer_addr,
                             std::uint16_t* out_peer_port) {
    sock::sockaddr_in peer{};
    std::uint32_t peer_length = sizeof peer;
    const std::int32_t fd = sock::accept(sock::fdFromSocketHandle(listen_fd), &peer, &peer_length);
    if (fd < 0) {
        return std::unexpected(Error::AcceptFailed);
    }
    if (out_peer_addr != nullptr) {
        *out_peer_addr = peer.sin_addr;
    }
    if (out_peer_port != nullptr) {
        *out_peer_port = peer.sin_port;
    }
    const std::uint64_t handle = sock::socketHandleFromFd(fd);
    if (!sock::setNonBlocking(handle)) {
        sock::closesocket(handle);
        return std::unexpected(Error::AcceptFailed);
    }
    setNoDelay(fd);
    return handle;
}

std::optional<std::uint64_t> read(std::uint64_t fd, std::span<std::uint8_t> buf) {
    const std::int64_t result = receiveOnce(fd, buf);
    if (result > 0) {
        return static_cast<std::uint64_t>(result);
    }
    if (result < 0 && sock::getLastError() == errno_::EAGAIN_) {
        return std::nullopt;
    }
    return 0;
}

bool write(std::uint64_t fd, std::span<const std::uint8_t> data, std::int64_t deadline) {
    // Would-block is retried until the client has taken nothing for the stall limit, or
    // the deadline has passed: a client that keeps taking a little now and then would
    // otherwise hold the caller for as long as it likes.
    struct StallLimit {
        std::int64_t deadline;
        std::int64_t limit = write_stall_limit_milliseconds * (performance::readFrequency() / 1000);
        std::int64_t last_progress = performance::readCounter();
        void progress() { last_progress = performance::readCounter(); }
        bool retry(std::int32_t error) {
            const std::int64_t now = performance::readCounter();
            if (error != errno_::EAGAIN_ || now - last_progress >= limit ||
                (deadline != 0 && now >= deadline)) {
                return false;
            }
            performance::sleepMilliseconds(0);
            return true;
        }
    };
    return sendWhole(sock::fdFromSocketHandle(fd), data, StallLimit{deadline});
}

} // namespace lib::linux::tcp
