// The debug port engine: accepting its one client, reading and dispatching commands,
// replies, subscription pushes, and depth captures turned grey.
#include "lib/obd.hpp"

#include <algorithm>

#include "lib/bytes.hpp"
#include "lib/debug.hpp"
#include "lib/linux/obd.hpp"
#include "lib/linux/performance.hpp"
#include "lib/string.hpp"
#include "lib/telemetry.hpp"

namespace lib::obd {

namespace {

using string::asBytes;

constexpr std::string_view ok_reply = "ok";
constexpr std::string_view unknown_command_reply = "error unknown command";
constexpr std::string_view unknown_subscription_reply = "error unknown subscription";
constexpr std::string_view too_many_words_reply = "error too many words";

// A failed write leaves the stream mid-reply, so the client cannot be answered again:
// drop it now rather than let its next reply stall the frame loop once more.
void writeToClient(ObdPort* port, std::span<const std::uint8_t> bytes) {
    if (port->client_fd == invalid_socket) {
        return;
    }
    if (!linux::obd::write(port->client_fd, bytes, port->reply_deadline)) {
        linux::obd::destroySocket(port->client_fd);
        port->client_fd = invalid_socket;
    }
}

struct Words {
    std::array<Word, max_words> items;
    std::size_t count;
    bool overflow; // a word past the table's capacity
};

// Runs of spaces separate words; every other byte, tabs and newlines included, is part
// of a word.
Words splitWords(std::span<const std::uint8_t> line) {
    Words words{};
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ') {
            ++at;
        }
        if (words.count == max_words) {
            words.overflow = true;
            break;
        }
        words.items[words.count++] = line.subspan(begin, at - begin);
    }
    return words;
}

std::optional<std::size_t> findSubscription(const ObdPort* port, Word name) {
    for (std::size_t i = 0; i < port->subscriptions.size(); ++i) {
        if (string::equals(asBytes(port->subscriptions[i].name), name)) {
            return i;
        }
    }
    return std::nullopt;
}

// Starts the time limit of the reply about to be written.
void startReply(ObdPort* port) {
    const std::int64_t ticks_per_millisecond = linux::performance::readFrequency() / 1000;
    port->reply_deadline =
        linux::performance::readCounter() + reply_time_limit_milliseconds * ticks_per_millisecond;
}

void answerAndLog(ObdPort* port, std::span<const std::uint8_t> line, std::string_view reply) {
    sendLine(port, reply);
    telemetry::logf<"obd cmd: {s} -> {s}">(line, reply);
}

} // namespace

Result<ObdPort> create(std::uint16_t port_number, void* user_data,
                       std::span<const ObdCommand> commands,
                       std::span<const ObdSubscription> subscriptions) {
    if (subscriptions.size() > max_subscriptions) {
        debug::fail("obd subscription table too large");
    }
    const Result<std::uint64_t> listener = linux::obd::createSocket(port_number);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    ObdPort port{};
    port.listen_fd = *listener;
    port.client_fd = invalid_socket;
    port.user_data = user_data;
    port.commands = commands;
    port.subscriptions = subscriptions;
    return port;
}

void update(ObdPort* port) {
    bool have_client = port->client_fd != invalid_socket;
    if (!have_client) {
        if (const Result<std::uint64_t> client = linux::obd::accept(port->listen_fd)) {
            port->client_fd = *client;
            have_client = true;
        }
    }
    if (have_client) {
        const std::optional<std::uint64_t> count =
            linux::obd::read(port->client_fd, port->recv_buffer);
        if (count && *count == 0) {
            linux::obd::destroySocket(port->client_fd);
            port->client_fd = invalid_socket;
        } else if (count) {
            processCommand(port, static_cast<std::size_t>(*count));
        }
    }
    advanceSubscriptions(port);
}

void destroy(ObdPort* port) {
    linux::obd::destroySocket(port->client_fd);
    port->client_fd = invalid_socket;
    linux::obd::destroySocket(port->listen_fd);
    port->listen_fd = invalid_socket;
}

void sendLine(ObdPort* port, std::span<const std::uint8_t> text) {
    if (port->client_fd == invalid_socket) {
        return;
    }
    if (port->resp_len == 0) {
        const std::size_t count = std::min(text.size(), resp_buf_size);
        std::copy_n(text.begin(), count, port->resp_buf.begin());
        port->resp_len = count;
    }
    writeToClient(port, text);
    static constexpr std::uint8_t newline[] = {'\n'};
    writeToClient(port, newline);
}

void sendLine(ObdPort* port, std::string_view text) { sendLine(port, asBytes(text)); }

void sendRaw(ObdPort* port, std::span<const std::uint8_t> bytes) {
    if (port->client_fd == invalid_socket) {
        return;
    }
    if (port->resp_len == 0) {
        port->resp_len = string::format<"(raw {d} bytes)">(port->resp_buf, bytes.size());
    }
    writeToClient(port, bytes);
}

void processCommand(ObdPort* port, std::size_t length) {
    std::span<const std::uint8_t> line =
        std::span<const std::uint8_t>(port->recv_buffer).first(std::min(length, recv_buffer_size));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line = line.first(line.size() - 1);
    }
    const Words words = splitWords(line);
    startReply(port);
    if (words.count == 0) {
        sendLine(port, ok_reply);
        telemetry::log("obd cmd: (empty) -> ok");
        return;
    }
    port->resp_len = 0;
    if (words.overflow) {
        answerAndLog(port, line, too_many_words_reply);
        return;
    }
    const std::span<const Word> args(words.items.data(), words.count);
    for (const ObdCommand& command : port->commands) {
        if (string::equals(asBytes(command.name), args[0])) {
            command.execute(port->user_data, args, port);
            telemetry::logf<"obd cmd: {s} -> {s}">(
                line, std::span<const std::uint8_t>(port->resp_buf).first(port->resp_len));
            return;
        }
    }
    const bool subscribe = string::equals(asBytes("subscribe"), args[0]);
    const bool unsubscribe = string::equals(asBytes("unsubscribe"), args[0]);
    if ((subscribe || unsubscribe) && args.size() >= 2) {
        const std::optional<std::size_t> row = findSubscription(port, args[1]);
        if (!row) {
            answerAndLog(port, line, unknown_subscription_reply);
            return;
        }
        const std::uint32_t bit = port->subscriptions[*row].bit;
        port->subscription_bits = subscribe ? (port->subscription_bits | bit)
                                            : (port->subscription_bits & ~bit);
        port->last_hashes[*row] = 0;
        answerAndLog(port, line, ok_reply);
        return;
    }
    answerAndLog(port, line, unknown_command_reply);
}

void advanceSubscriptions(ObdPort* port) {
    if (port->subscription_bits == 0) {
        return;
    }
    std::array<std::uint8_t, poll_buffer_size> response;
    for (std::size_t i = 0; i < port->subscriptions.size(); ++i) {
        const ObdSubscription& row = port->subscriptions[i];
        if ((port->subscription_bits & row.bit) == 0) {
            continue;
        }
        const std::size_t length = std::min(row.poll(port->user_data, response), response.size());
        const std::span<const std::uint8_t> text(response.data(), length);
        const std::uint32_t hash = bytes::fnv1aHash(text);
        if (hash == port->last_hashes[i]) {
            continue;
        }
        port->last_hashes[i] = hash;
        telemetry::logf<"obd push: {s}">(text);
        startReply(port);
        sendRaw(port, asBytes("push "));
        sendLine(port, text);
    }
}

void depthToGrayscale(std::span<const float> depth, std::span<std::uint8_t> grey) {
    const std::size_t n = depth.size();
    if (n == 0 || grey.size() < n) {
        return;
    }
    float min = depth[0];
    float max = depth[0];
    for (std::size_t i = 1; i < n; ++i) {
        const float v = depth[i];
        if (v < min) {
            min = v;
        }
        if (v > max) {
            max = v;
        }
    }
    const float range = max - min;
    if (!(range > 0.0f)) {
        std::fill_n(grey.begin(), n, std::uint8_t{0});
        return;
    }
    const float scale = 255.0f / range;
    // Index order: grey[i] lies at or before the bytes of depth[i], so a conversion in
    // place only overwrites values already read.
    for (std::size_t i = 0; i < n; ++i) {
        const float value = (max - depth[i]) * scale;
        // A NaN (or an infinite range's 0 x inf) gives 0; never convert what is out of range.
        std::uint8_t byte = 0;
        if (value >= 255.0f) {
            byte = 255;
        } else if (value > 0.0f) {
            byte = static_cast<std::uint8_t>(value);
        }
        grey[i] = byte;
    }
}

} // namespace lib::obd
