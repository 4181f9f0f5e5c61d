// The blocking HTTP/1.1 GET client of the content server: one connection per request,
// "Connection: close", status 200 only, the body left at the front of the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lib::linux::http {

inline constexpr std::size_t max_request_length = 512;
// How long one connect, send or receive may wait without progress before the request
// fails, so a server that accepts and then goes quiet cannot hold the frame loop for ever.
inline constexpr std::int64_t idle_timeout_seconds = 10;
// How long a whole request may take from connect to the last byte, so a server that
// trickles a byte now and then cannot hold the frame loop either.
inline constexpr std::int64_t request_timeout_seconds = 30;
// A SocketTransport deadline that never passes.
inline constexpr std::int64_t no_deadline = INT64_MAX;
// Empty application reads in a row (post-handshake messages) after which a TLS response
// that is not complete fails.
inline constexpr std::uint32_t max_empty_tls_reads = 64;

using Text = std::span<const std::uint8_t>;
using TextList = std::span<const Text>;

// The byte stream under the TLS client: the request's socket.
struct SocketTransport {
    std::int32_t fd;
    // Monotonic counter value (lib::linux::performance) after which receives fail.
    std::int64_t deadline = no_deadline;
    // Set when a receive failed because its wait ran out: the idle limit or the deadline.
    bool timed_out = false;
};

// The HTTP transport's get_url, over TLS verified against the active trust anchor
// (lib::tls::trust_anchors::activeTrustAnchor): `user_data` is not read; `port` in host order;
// `header_names`/`header_values` pair up to the shorter list. The body length, with the
// body at the start of `output`; absent on any failure (each logged, a status other than
// 200 silently).
std::optional<std::uint64_t> getUrl(void* user_data, Text host, std::uint16_t port, bool use_tls,
                                    Text path, TextList header_names, TextList header_values,
                                    std::span<std::uint8_t> output);
// How the calling thread's last getUrl or getUrlWithTrustAnchor that gave nothing failed:
// `unreachable` when no usable connection was had (resolution, connect, send, receive,
// TLS, or a time-out), `refused` when the request was refused before any connection or
// the response that arrived was not usable (its status, headers or framing). Only the
// main thread fetches, so one record serves.
enum class FailureKind : std::uint8_t { none, refused, unreachable };
FailureKind lastFailureKind();

// As getUrl, with the TLS trust anchor given. The host must be a plain name or dotted quad
// ("http host" otherwise, before any lookup). A connect or a receive that waits
// idle_timeout_seconds without progress, or a request that runs past
// request_timeout_seconds from resolution to the last byte, fails with "http timeout"
// (a connect's line keeps its port).
std::optional<std::uint64_t> getUrlWithTrustAnchor(void* user_data, Text host, std::uint16_t port,
                                                   bool use_tls, Text trust_anchor_der, Text path,
                                                   TextList header_names, TextList header_values,
                                                   std::span<std::uint8_t> output);

// "GET path HTTP/1.1", "Host: host:port", the extra headers, "Connection: close", blank
// line. Absent when it does not fit `buffer`, when the host holds anything but letters,
// digits, '-' and '.', or when the path or a header name or value holds a space or a
// control byte (any of which would let the text change the request's shape).
std::optional<std::size_t> buildGetRequest(std::span<std::uint8_t> buffer, Text host,
                                           std::uint16_t port, Text path, TextList header_names,
                                           TextList header_values);

// Sends every byte, retrying interrupted calls and never raising SIGPIPE.
bool sendAll(std::int32_t fd, Text data);

// The request over TLS on the connected socket `fd`; the body length as for getUrl. The
// body ends well only at a close_notify or once the declared length or the last chunk
// has arrived; any other stop of the TLS stream fails with "http tls read".
std::optional<std::uint64_t> getUrlOverTls(std::int32_t fd, Text host, Text trust_anchor_der,
                                           Text request, std::span<std::uint8_t> output,
                                           std::int64_t deadline = no_deadline);

// The TLS client's transport operations over a SocketTransport.
bool socketSend(void* context, Text data);
// One receive, retrying interrupted calls and bounded by the socket's idle limit and the
// transport's deadline; absent when the server closed, on failure or when the wait ran out.
std::optional<std::size_t> socketReceive(void* context, std::span<std::uint8_t> buffer);

// Parses the response in output[0 .. read_total] and moves the body to the front: the
// Content-Length bytes, the decoded chunks of a chunked body (any other transfer coding is
// refused with "http encoding"), or everything after the headers.
std::optional<std::uint64_t> parseHttpResponse(std::span<std::uint8_t> output,
                                               std::size_t read_total);
// True once output[0 .. read_total] holds a whole response by its own framing: the
// headers and then the Content-Length bytes or the chunked body through its last chunk (or
// framing that can never become valid, which parsing then refuses).
bool responseComplete(Text response);
// How a response being received ends, once its headers are in.
enum class ResponseFraming { unknown, length, chunked, until_close, refused };
// What the reading loops know of a response so far, so that a receive costs about its own
// bytes instead of a new pass over the whole response.
struct ResponseProgress {
    std::size_t header_searched = 0;
    ResponseFraming framing = ResponseFraming::unknown;
    std::size_t body_start = 0;
    std::uint64_t body_end = 0;
};
// responseComplete for a response that only grows between calls with the same `progress`.
bool responseComplete(Text response, ResponseProgress& progress);
// The value of the Transfer-Encoding header, spaces around it trimmed; absent without one.
std::optional<Text> findTransferEncoding(Text headers);
// Decodes the chunked body in buf[body_start .. body_end]: with `write`, the data moves to
// the front of `buf`. Complete gives the decoded length.
enum class ChunkedState { complete, incomplete, malformed };
struct ChunkedResult {
    ChunkedState state;
    std::size_t length;
};
ChunkedResult decodeChunked(std::span<std::uint8_t> buf, std::size_t body_start,
                            std::size_t body_end, bool write);
// Index of the first CR LF CR LF.
std::optional<std::size_t> findHeaderEnd(Text response);
// The three-digit code after the first space of a block that starts "HTTP/1.".
std::optional<std::uint32_t> parseStatusCode(Text headers);
// The value of the first header line whose name is Content-Length (any case, spaces
// before the digits); absent when there is none or it has no digits. A value beyond 64
// bits reads as the largest 64-bit value, which no buffer holds.
std::optional<std::uint64_t> parseContentLength(Text headers);
// `header` starts with the lower-case `field_name`, compared case-insensitively.
bool headerFieldMatches(Text header, std::string_view field_name);
bool startsWith(Text haystack, std::string_view prefix);
std::uint8_t toLowerAscii(std::uint8_t character);
void shiftBodyToFront(std::span<std::uint8_t> buf, std::size_t body_start,
                      std::size_t body_length);

// Logs "<step> err 0x<error>" and, when `detail` is not 0, " p 0x<detail>", the error
// being this thread's last system-call error code.
void logHttpFailure(std::string_view step, std::uint16_t detail);

} // namespace lib::linux::http
