// The debug and automation port: one loopback client at a time sends text commands,
// one per read and one per frame, dispatched through the application's command table;
// subscribed texts are pushed whenever they change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.hpp"

namespace lib::obd {

inline constexpr std::uint16_t default_port = 1962;
inline constexpr std::uint64_t invalid_socket = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::size_t max_subscriptions = 32;
inline constexpr std::size_t recv_buffer_size = 2048;
inline constexpr std::size_t resp_buf_size = 256;
// The text a subscription poll may write.
inline constexpr std::size_t poll_buffer_size = 2048;
inline constexpr std::size_t max_words = 16;
// The longest a client may take over one reply (a command's answers, or one push) before
// it is dropped, however it paces its reads.
inline constexpr std::int64_t reply_time_limit_milliseconds = 2000;

struct ObdPort;

// One word of a command: a slice of the port's receive buffer, valid during the call.
using Word = std::span<const std::uint8_t>;

// Answers with sendLine/sendRaw on the port it is given; the first word is its name.
using CommandHandler = void (*)(void* user_data, std::span<const Word> words, ObdPort* port);
// Writes the subscription's current text (no newline) and gives its length.
using SubscriptionPoll = std::size_t (*)(void* user_data, std::span<std::uint8_t> response);

struct ObdCommand {
    std::string_view name;
    CommandHandler execute;
};

struct ObdSubscription {
    std::string_view name;
    SubscriptionPoll poll;
    std::uint32_t bit; // distinct per row
};

struct ObdPort {
    std::uint64_t listen_fd;
    std::uint64_t client_fd;
    std::uint64_t frame_counter;
    void* user_data;
    std::span<const ObdCommand> commands;
    std::span<const ObdSubscription> subscriptions;
    std::size_t resp_len;
    std::uint32_t subscription_bits;
    std::array<std::uint32_t, max_subscriptions> last_hashes;
    std::array<std::uint8_t, recv_buffer_size> recv_buffer;
    std::array<std::uint8_t, resp_buf_size> resp_buf;
    // Performance-counter value by which the current reply must be out; 0 for none.
    std::int64_t reply_deadline;
};

// A port listening on 127.0.0.1:port with no client yet; SocketCreateFailed, BindFailed
// or ListenFailed. More than max_subscriptions rows is a programming error.
[[nodiscard]]
Result<ObdPort> create(std::uint16_t port, void* user_data, std::span<const ObdCommand> commands,
                       std::span<const ObdSubscription> subscriptions);

// One frame: accept a client or handle at most one command, then push changed
// subscriptions.
void update(ObdPort* port);

// Closes the client and the listening socket.
void destroy(ObdPort* port);

// Writes the text and a newline to the client, if there is one.
void sendLine(ObdPort* port, std::span<const std::uint8_t> text);
void sendLine(ObdPort* port, std::string_view text);
// Writes the bytes as they are.
void sendRaw(ObdPort* port, std::span<const std::uint8_t> bytes);

// Handles the first `length` bytes of the receive buffer as one command.
void processCommand(ObdPort* port, std::size_t length);

// Polls every active subscription and pushes the texts whose hash changed.
void advanceSubscriptions(ObdPort* port);

// Depth values to grey bytes, nearest 255 and farthest 0, all 0 for a flat image.
// `grey` may start at the same address as `depth` (the conversion runs in place).
void depthToGrayscale(std::span<const float> depth, std::span<std::uint8_t> grey);

} // namespace lib::obd
