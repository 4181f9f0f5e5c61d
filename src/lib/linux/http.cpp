// HTTP/1.1 GET over a fresh blocking TCP connection per request.
#include "lib/linux/http.hpp"

#include "lib/buffer.hpp"
#include "lib/bytes.hpp"
#include "lib/linux/bindings/errno.hpp"
#include "lib/linux/bindings/socket.hpp"
#include "lib/linux/dns.hpp"
#include "lib/linux/performance.hpp"
#include "lib/linux/tcp.hpp"
#include "lib/linux/time.hpp"
#include "lib/string.hpp"
#include "lib/telemetry.hpp"
#include "lib/tls/client.hpp"
#include "lib/tls/trust_anchors.hpp"

namespace lib::linux::http {

namespace {
namespace sock = bindings::socket;
namespace errno_ = bindings::errno_;

constexpr std::string_view content_length_field = "content-length:";
constexpr std::size_t max_failure_line = 48;

bool isHostByte(std::uint8_t byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.';
}

// Anything printable but the space: what may stand in a path or header without
// splitting a line or a field.
bool isVisibleByte(std::uint8_t byte) { return byte > ' ' && byte != 0x7F; }

template <typename Predicate>
bool all(Text text, Predicate accept) {
    for (const std::uint8_t byte : text) {
        if (!accept(byte)) {
            return false;
        }
    }
    return true;
}

bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

FailureKind last_failure_kind = FailureKind::none;

// A blocking wait that makes no progress this long fails with EAGAIN (or EINPROGRESS for
// a connect) instead of waiting for ever.
void boundBlockingWaits(std::int32_t fd) {
    const sock::socket_timeval limit{idle_timeout_seconds, 0};
    sock::setsockopt(fd, sock::SOL_SOCKET_, sock::SO_RCVTIMEO_, &limit, sizeof limit);
    sock::setsockopt(fd, sock::SOL_SOCKET_, sock::SO_SNDTIMEO_, &limit, sizeof limit);
}

std::optional<std::uint64_t> fail(std::string_view step, std::uint16_t detail = 0) {
    logHttpFailure(step, detail);
    return std::nullopt;
}

// A host goes to the resolver only when it is a plain DNS name or dotted quad.
bool isValidHost(Text host) {
    return !host.empty() && host.size() <= 255 && all(host, isHostByte);
}

std::int64_t nanosecondsPerSecond() { return performance::readFrequency(); }

ChunkedResult walkChunked(Text text, std::size_t body_start, std::uint8_t* out);

// One receive that waits at most until `deadline` and at most the idle limit: the count,
// 0 when the server closed, -1 on failure; `timed_out` tells a wait that ran out (the idle
// limit or the deadline) apart from other failures. The socket's idle limit was set when it
// was made; it is lowered only once less than that remains before the deadline, so a fetch
// pays no option call per receive.
std::int64_t receiveWithin(std::int32_t fd, std::span<std::uint8_t> buffer, std::int64_t deadline,
                           bool& timed_out) {
    const std::int64_t idle = idle_timeout_seconds * nanosecondsPerSecond();
    for (;;) {
        if (deadline != no_deadline) {
            const std::int64_t remaining = deadline - performance::readCounter();
            if (remaining <= 0) {
                timed_out = true;
                return -1;
            }
            if (remaining < idle) {
                // At least one microsecond: a zero time-out would mean no limit at all.
                const sock::socket_timeval limit{
                    remaining / nanosecondsPerSecond(),
                    std::max<std::int64_t>(1, remaining % nanosecondsPerSecond() / 1000)};
                sock::setsockopt(fd, sock::SOL_SOCKET_, sock::SO_RCVTIMEO_, &limit, sizeof limit);
            }
        }
        const std::int64_t received = sock::recv(fd, buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            return received;
        }
        const std::int32_t error = sock::getLastError();
        if (error == errno_::EINTR_) {
            continue;
        }
        // A blocking socket gives EAGAIN only when its receive time-out ran out.
        if (error == errno_::EAGAIN_ ||
            (deadline != no_deadline && performance::readCounter() >= deadline)) {
            timed_out = true;
        }
        return -1;
    }
}

bool isChunked(Text coding) {
    constexpr std::string_view chunked = "chunked";
    return coding.size() == chunked.size() && headerFieldMatches(coding, chunked);
}

std::optional<std::size_t> hexDigit(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    const std::uint8_t lower = toLowerAscii(byte);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return std::nullopt;
}

// Index of the CR of the next CR LF at or after `from`; absent while none has arrived, and
// `malformed` set when a CR or an LF stands alone.
std::optional<std::size_t> findLineEnd(Text text, std::size_t from, bool& malformed) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\n') {
            malformed = true;
            return std::nullopt;
        }
        if (text[i] == '\r' && i + 1 < text.size()) {
            if (text[i + 1] != '\n') {
                malformed = true;
                return std::nullopt;
            }
            return i;
        }
    }
    return std::nullopt;
}
} // namespace

std::optional<std::uint64_t> getUrl(void* user_data, Text host, std::uint16_t port, bool use_tls,
                                    Text path, TextList header_names, TextList header_values,
                                    std::span<std::uint8_t> output) {
    const Text anchor = use_tls ? tls::trust_anchors::activeTrustAnchor() : Text();
    return getUrlWithTrustAnchor(user_data, host, port, use_tls, anchor, path, header_names,
                                 header_values, output);
}

std::optional<std::uint64_t> getUrlWithTrustAnchor(void*, Text host, std::uint16_t port,
                                                   bool use_tls, Text trust_anchor_der, Text path,
                                                   TextList header_names, TextList header_values,
                                                   std::span<std::uint8_t> output) {
    last_failure_kind = FailureKind::refused;
    if (use_tls && trust_anchor_der.empty()) {
        return fail("http tls trust");
    }
    // Checked before any lookup: a name with CR, LF or NUL must never reach the resolver.
    if (!isValidHost(host)) {
        return fail("http host");
    }
    const std::int64_t deadline =
        performance::readCounter() + request_timeout_seconds * nanosecondsPerSecond();
    // From here until a response is in hand, a failure means the server was not reached.
    last_failure_kind = FailureKind::unreachable;
    const std::optional<std::uint32_t> address = dns::resolveIpv4Host(host);
    if (!address) {
        return fail("http host");
    }
    const std::int32_t fd = sock::socket(sock::AF_INET_, sock::SOCK_STREAM_, sock::IPPROTO_TCP_);
    if (fd < 0) {
        return fail("http socket");
    }
    boundBlockingWaits(fd);
    // From here on every path closes the socket before it returns.
    struct Closer {
        std::int32_t fd;
        ~Closer() { sock::closesocket(sock::socketHandleFromFd(fd)); }
    } closer{fd};

    sock::sockaddr_in peer{};
    peer.sin_family = sock::AF_INET_;
    peer.sin_port = __builtin_bswap16(port);
    peer.sin_addr = *address;
    if (sock::connect(fd, &peer, sizeof peer) != 0) {
        // A connect the send limit cut short ends with EINPROGRESS; the kernel's own
        // give-up with ETIMEDOUT. Either is a time-out, not a refusal.
        const std::int32_t error = sock::getLastError();
        const bool timed_out = error == errno_::EINPROGRESS_ || error == errno_::ETIMEDOUT_;
        return fail(timed_out ? "http timeout" : "http connect", port);
    }
    std::uint8_t request_buffer[max_request_length];
    const std::optional<std::size_t> request_length =
        buildGetRequest(request_buffer, host, port, path, header_names, header_values);
    if (!request_length) {
        last_failure_kind = FailureKind::refused;
        return fail("http request");
    }
    const Text request(request_buffer, *request_length);
    if (use_tls) {
        return getUrlOverTls(fd, host, trust_anchor_der, request, output, deadline);
    }
    if (!sendAll(fd, request)) {
        return fail("http send");
    }
    std::size_t total = 0;
    ResponseProgress progress;
    while (total < output.size()) {
        bool timed_out = false;
        const std::int64_t received = receiveWithin(fd, output.subspan(total), deadline, timed_out);
        if (received == 0) {
            break;
        }
        if (received < 0) {
            return fail(timed_out ? "http timeout" : "http read");
        }
        total += static_cast<std::size_t>(received);
        // A response that says where it ends is not held open until the server closes.
        if (responseComplete(Text(output.data(), total), progress)) {
            break;
        }
    }
    return parseHttpResponse(output, total);
}

std::optional<std::size_t> buildGetRequest(std::span<std::uint8_t> buffer, Text host,
                                           std::uint16_t port, Text path, TextList header_names,
                                           TextList header_values) {
    const std::size_t header_count = std::min(header_names.size(), header_values.size());
    if (!all(host, isHostByte) || !all(path, isVisibleByte)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < header_count; ++i) {
        if (!all(header_names[i], isVisibleByte) || !all(header_values[i], isVisibleByte)) {
            return std::nullopt;
        }
    }
    using string::asBytes;
    std::size_t at = 0;
    at += bytes::writeBytes(buffer, at, asBytes("GET "));
    at += bytes::writeBytes(buffer, at, path);
    at += bytes::writeBytes(buffer, at, asBytes(" HTTP/1.1\r\nHost: "));
    at += bytes::writeBytes(buffer, at, host);
    at += bytes::writeByte(buffer, at, ':');
    at += string::writeDecimal(buffer, at, port);
    for (std::size_t i = 0; i < header_count; ++i) {
        at += bytes::writeBytes(buffer, at, asBytes("\r\n"));
        at += bytes::writeBytes(buffer, at, header_names[i]);
        at += bytes::writeBytes(buffer, at, asBytes(": "));
        at += bytes::writeBytes(buffer, at, header_values[i]);
    }
    // Every writer stops at the buffer's end, so the request fits exactly when this last,
    // never empty, piece is written whole.
    const Text ending = asBytes("\r\nConnection: close\r\n\r\n");
    const std::size_t written = bytes::writeBytes(buffer, at, ending);
    if (written != ending.size()) {
        return std::nullopt;
    }
    return at + written;
}

bool sendAll(std::int32_t fd, Text data) {
    struct RetryInterrupted {
        void progress() {}
        bool retry(std::int32_t error) { return error == errno_::EINTR_; }
    };
    return tcp::sendWhole(fd, data, RetryInterrupted{});
}

std::optional<std::uint64_t> getUrlOverTls(std::int32_t fd, Text host, Text trust_anchor_der,
                                           Text request, std::span<std::uint8_t> output,
                                           std::int64_t deadline) {
    tls::client::Client client;
    tls::client::initialize(client);
    const std::int64_t epoch_seconds = time::getUtcEpochSeconds();
    SocketTransport socket_transport{fd, deadline, false};
    const tls::client::Transport transport{&socket_transport, socketSend, socketReceive};
    const tls::client::HandshakeOptions options{host, trust_anchor_der, epoch_seconds, nullptr,
                                                nullptr};
    if (!tls::client::handshake(client, transport, options)) {
        return fail(socket_transport.timed_out ? "http timeout" : "http tls handshake");
    }
    if (!tls::client::writeApplicationData(client, transport, request)) {
        return fail("http tls send");
    }
    std::size_t total = 0;
    std::uint32_t empty_reads = 0;
    bool complete = false;
    ResponseProgress progress;
    while (total < output.size() && !complete) {
        const std::optional<std::size_t> count =
            tls::client::readApplicationData(client, transport, output.subspan(total));
        if (!count) {
            // Only the server's close_notify ends a body that does not say where it ends;
            // a bad record, an unsupported message or a dropped connection is a failure.
            if (client.close_notify_received) {
                break;
            }
            return fail(socket_transport.timed_out ? "http timeout" : "http tls read");
        }
        if (*count == 0) {
            if (++empty_reads == max_empty_tls_reads) {
                return fail("http tls read");
            }
            continue;
        }
        empty_reads = 0;
        total += *count;
        complete = responseComplete(Text(output.data(), total), progress);
    }
    return parseHttpResponse(output, total);
}

bool socketSend(void* context, Text data) {
    return sendAll(static_cast<SocketTransport*>(context)->fd, data);
}

std::optional<std::size_t> socketReceive(void* context, std::span<std::uint8_t> buffer) {
    SocketTransport& transport = *static_cast<SocketTransport*>(context);
    const std::int64_t received =
        receiveWithin(transport.fd, buffer, transport.deadline, transport.timed_out);
    if (received <= 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(received);
}

FailureKind lastFailureKind() { return last_failure_kind; }

std::optional<std::uint64_t> parseHttpResponse(std::span<std::uint8_t> output,
                                               std::size_t read_total) {
    // The connection did its part; whatever fails now is the response itself.
    last_failure_kind = FailureKind::refused;
    if (read_total == 0) {
        return fail("http empty");
    }
    const Text response(output.data(), read_total);
    const std::optional<std::size_t> header_end = findHeaderEnd(response);
    if (!header_end) {
        return fail("http headers");
    }
    const Text headers = response.first(*header_end);
    const std::optional<std::uint32_t> status = parseStatusCode(headers);
    if (!status) {
        return fail("http status");
    }
    if (*status != 200) {
        return std::nullopt;
    }
    const std::size_t body_start = *header_end + 4;
    std::size_t body_length = read_total - body_start;
    // A transfer coding overrides any Content-Length (RFC 9112 section 6.3).
    if (const std::optional<Text> coding = findTransferEncoding(headers)) {
        if (!isChunked(*coding)) {
            return fail("http encoding");
        }
        const ChunkedResult decoded = decodeChunked(output, body_start, read_total, true);
        if (decoded.state == ChunkedState::malformed) {
            return fail("http chunked");
        }
        if (decoded.state == ChunkedState::incomplete) {
            return fail("http short");
        }
        return decoded.length;
    }
    if (const std::optional<std::uint64_t> declared = parseContentLength(headers)) {
        std::uint64_t body_end = 0;
        if (__builtin_add_overflow(body_start, *declared, &body_end) || body_end > read_total) {
            return fail("http short");
        }
        body_length = *declared;
    } else if (read_total == output.size()) {
        // With no declared length only the server's close marks the end; a full buffer
        // may hold just the start of the body.
        return fail("http short");
    }
    shiftBodyToFront(output, body_start, body_length);
    return body_length;
}

bool responseComplete(Text response) {
    ResponseProgress progress;
    return responseComplete(response, progress);
}

bool responseComplete(Text response, ResponseProgress& progress) {
    if (progress.framing == ResponseFraming::unknown) {
        const std::optional<std::size_t> found =
            findHeaderEnd(response.subspan(progress.header_searched));
        if (!found) {
            // The blank line may straddle this receive and the next.
            progress.header_searched = response.size() < 3 ? 0 : response.size() - 3;
            return false;
        }
        const std::size_t header_end = progress.header_searched + *found;
        const Text headers = response.first(header_end);
        progress.body_start = header_end + 4;
        if (const std::optional<Text> coding = findTransferEncoding(headers)) {
            progress.framing = isChunked(*coding) ? ResponseFraming::chunked : ResponseFraming::refused;
        } else if (const std::optional<std::uint64_t> declared = parseContentLength(headers)) {
            std::uint64_t body_end = 0;
            progress.framing = __builtin_add_overflow(progress.body_start, *declared, &body_end)
                                   ? ResponseFraming::refused
                                   : ResponseFraming::length;
            progress.body_end = body_end;
        } else {
            progress.framing = ResponseFraming::until_close;
        }
    }
    switch (progress.framing) {
    case ResponseFraming::length:
        return progress.body_end <= response.size();
    case ResponseFraming::chunked: {
        // A chunked body ends in the blank line after its last chunk (and trailers), so the
        // chunks are walked only when the bytes so far end in CR LF CR LF.
        const std::size_t n = response.size();
        if (n < progress.body_start + 5 || response[n - 4] != '\r' || response[n - 3] != '\n' ||
            response[n - 2] != '\r' || response[n - 1] != '\n') {
            return false;
        }
        return walkChunked(response, progress.body_start, nullptr).state != ChunkedState::incomplete;
    }
    case ResponseFraming::refused:
        return true;
    case ResponseFraming::until_close:
    case ResponseFraming::unknown:
        return false;
    }
    return false;
}

std::optional<Text> findTransferEncoding(Text headers) {
    constexpr std::string_view field = "transfer-encoding:";
    for (std::size_t i = 0; i + field.size() <= headers.size(); ++i) {
        if ((i != 0 && headers[i - 1] != '\n') || !headerFieldMatches(headers.subspan(i), field)) {
            continue;
        }
        std::size_t start = i + field.size();
        std::size_t end = start;
        while (end < headers.size() && headers[end] != '\r') {
            ++end;
        }
        while (start < end && (headers[start] == ' ' || headers[start] == '\t')) {
            ++start;
        }
        while (end > start && (headers[end - 1] == ' ' || headers[end - 1] == '\t')) {
            --end;
        }
        return headers.subspan(start, end - start);
    }
    return std::nullopt;
}

ChunkedResult decodeChunked(std::span<std::uint8_t> buf, std::size_t body_start,
                            std::size_t body_end, bool write) {
    return walkChunked(Text(buf.data(), body_end), body_start, write ? buf.data() : nullptr);
}

namespace {
// Walks the chunks of text[body_start ..]; with `out`, each chunk's data is moved to
// out[decoded so far], where `out` is the start of the same buffer as `text`.
ChunkedResult walkChunked(Text text, std::size_t body_start, std::uint8_t* out) {
    const std::size_t body_end = text.size();
    std::size_t read = body_start;
    std::size_t written = 0;
    bool malformed = false;
    const auto stopped = [&] {
        return ChunkedResult{malformed ? ChunkedState::malformed : ChunkedState::incomplete, 0};
    };
    for (;;) {
        // chunk-size in hex, then optional extensions up to CR LF.
        std::size_t size = 0;
        std::size_t digits = 0;
        while (read + digits < body_end) {
            const std::optional<std::size_t> digit = hexDigit(text[read + digits]);
            if (!digit) {
                break;
            }
            if (++digits > 15) {
                return {ChunkedState::malformed, 0};
            }
            size = size * 16 + *digit;
        }
        if (read + digits == body_end) {
            return {ChunkedState::incomplete, 0};
        }
        if (digits == 0 || (text[read + digits] != ';' && text[read + digits] != '\r')) {
            return {ChunkedState::malformed, 0};
        }
        const std::optional<std::size_t> line_end = findLineEnd(text, read + digits, malformed);
        if (!line_end) {
            return stopped();
        }
        read = *line_end + 2;
        if (size == 0) {
            // Trailer lines, then the blank line that ends the message.
            for (;;) {
                const std::optional<std::size_t> trailer_end = findLineEnd(text, read, malformed);
                if (!trailer_end) {
                    return stopped();
                }
                const bool blank = *trailer_end == read;
                read = *trailer_end + 2;
                if (blank) {
                    return {ChunkedState::complete, written};
                }
            }
        }
        if (body_end - read < size || body_end - read - size < 2) {
            return {ChunkedState::incomplete, 0};
        }
        if (text[read + size] != '\r' || text[read + size + 1] != '\n') {
            return {ChunkedState::malformed, 0};
        }
        if (out != nullptr) {
            // The decoded data never overtakes the encoded text it comes from, so a
            // forward copy in place is safe.
            std::copy(out + read, out + read + size, out + written);
        }
        written += size;
        read += size + 2;
    }
}
} // namespace

std::optional<std::size_t> findHeaderEnd(Text response) {
    for (std::size_t i = 0; i + 4 <= response.size(); ++i) {
        if (response[i] == '\r' && response[i + 1] == '\n' && response[i + 2] == '\r' &&
            response[i + 3] == '\n') {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parseStatusCode(Text headers) {
    if (headers.size() < 12 || !startsWith(headers, "HTTP/1.")) {
        return std::nullopt;
    }
    std::size_t space = 0;
    while (space < headers.size() && headers[space] != ' ') {
        ++space;
    }
    if (space == headers.size() || headers.size() - space - 1 < 3) {
        return std::nullopt;
    }
    std::uint32_t code = 0;
    std::size_t digits = 0;
    for (std::size_t i = space + 1; i < headers.size() && isDigit(headers[i]); ++i) {
        if (++digits > 3) {
            return std::nullopt;
        }
        code = code * 10 + static_cast<std::uint32_t>(headers[i] - '0');
    }
    if (digits != 3) {
        return std::nullopt;
    }
    return code;
}

std::optional<std::uint64_t> parseContentLength(Text headers) {
    for (std::size_t i = 0; i + content_length_field.size() <= headers.size(); ++i) {
        // Only a field name at the start of a line counts: "X-Content-Length:" is another
        // header, and so is a value that happens to contain the name.
        const bool line_start = i == 0 || headers[i - 1] == '\n';
        if (!line_start || !headerFieldMatches(headers.subspan(i), content_length_field)) {
            continue;
        }
        std::size_t at = i + content_length_field.size();
        while (at < headers.size() && headers[at] == ' ') {
            ++at;
        }
        if (at == headers.size() || !isDigit(headers[at])) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (; at < headers.size() && isDigit(headers[at]); ++at) {
            const auto digit = static_cast<std::uint64_t>(headers[at] - '0');
            if (__builtin_mul_overflow(value, 10, &value) ||
                __builtin_add_overflow(value, digit, &value)) {
                return ~static_cast<std::uint64_t>(0);
            }
        }
        return value;
    }
    return std::nullopt;
}

bool headerFieldMatches(Text header, std::string_view field_name) {
    if (header.size() < field_name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < field_name.size(); ++i) {
        if (toLowerAscii(header[i]) != static_cast<std::uint8_t>(field_name[i])) {
            return false;
        }
    }
    return true;
}

bool startsWith(Text haystack, std::string_view prefix) {
    if (haystack.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (haystack[i] != static_cast<std::uint8_t>(prefix[i])) {
            return false;
        }
    }
    return true;
}

std::uint8_t toLowerAscii(std::uint8_t character) {
    return character >= 'A' && character <= 'Z' ? static_cast<std::uint8_t>(character + 32)
                                                : character;
}

void shiftBodyToFront(std::span<std::uint8_t> buf, std::size_t body_start,
                      std::size_t body_length) {
    if (body_start != 0) {
        buffer::compact(buf.first(body_start + body_length), body_start);
    }
}

void logHttpFailure(std::string_view step, std::uint16_t detail) {
    std::uint8_t line[max_failure_line];
    std::size_t at = 0;
    at += bytes::writeBytes(line, at, string::asBytes(step));
    at += bytes::writeBytes(line, at, string::asBytes(" err "));
    at += bytes::writeHexU32(line, at, static_cast<std::uint32_t>(sock::getLastError()));
    if (detail != 0) {
        at += bytes::writeBytes(line, at, string::asBytes(" p "));
        at += bytes::writeHexU32(line, at, detail);
    }
    lib::telemetry::log(std::span<const std::uint8_t>(line, at));
}

} // namespace lib::linux::http
