// The client's UDP endpoint and the datagram transport's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"
#include "lib/network/transport.hpp"

namespace lib::linux::udp {

struct UdpEndpoint {
    std::uint64_t socket; // all ones once closed
};

// A non-blocking, unbound IPv4 datagram socket (the kernel picks the local port at the
// first send). UdpCreateFailed, logged, with nothing left open.
[[nodiscard]]
Result<UdpEndpoint> createUdpSocket();

// `user_data` points at the UdpEndpoint. Address and port are in network byte order.
// One sendto; true when it did not fail. Nothing is retried.
bool datagramSend(void* user_data, std::span<const std::uint8_t> data, std::uint32_t address,
                  std::uint16_t port);
// One waiting datagram, cut to the buffer's length; absent when none waits, on an empty
// datagram and on any error. The sender is reported, not filtered.
std::optional<network::transport::DatagramMetadata> datagramPoll(void* user_data,
                                                                 std::span<std::uint8_t> buffer);
// Closes once; later calls do nothing.
void datagramClose(void* user_data);

} // namespace lib::linux::udp
