// A debug-port client over a C-library loopback socket, and the frames that serve it:
// every wait is bounded, and replies are read once the engine's frame has returned.
#pragma once

#include <poll.h>

#include <string>

#include "lib/obd.hpp"
#include "support/loopback.hpp"

namespace test_support {

inline bool waitReadable(int fd, int timeout_ms = 5000) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

class ObdClient {
public:
    explicit ObdClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address = loopbackAddress(port);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~ObdClient() { close(); }
    ObdClient(const ObdClient&) = delete;
    ObdClient& operator=(const ObdClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const std::string& value) { ::send(fd_, value.data(), value.size(), MSG_NOSIGNAL); }
    // Everything already queued: the engine's writes are done when its frame returns.
    std::string takeAvailable() {
        std::string out;
        char chunk[65536];
        for (;;) {
            const ssize_t got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) {
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

inline std::uint16_t obdListenPort(const lib::obd::ObdPort& port) {
    return localPort(static_cast<int>(port.listen_fd));
}

// Runs frames until the engine has accepted the client; false if it never does.
inline bool acceptClient(lib::obd::ObdPort& port, const ObdClient& client) {
    if (!client.connected() || !waitReadable(static_cast<int>(port.listen_fd))) {
        return false;
    }
    lib::obd::update(&port);
    return port.client_fd != lib::obd::invalid_socket;
}

// Sends one command, waits until it has arrived and runs the one frame that answers it.
inline std::string serveCommand(lib::obd::ObdPort& port, ObdClient& client,
                                const std::string& command) {
    client.send(command);
    if (port.client_fd == lib::obd::invalid_socket ||
        !waitReadable(static_cast<int>(port.client_fd))) {
        return "(not received)";
    }
    lib::obd::update(&port);
    return client.takeAvailable();
}

} // namespace test_support
