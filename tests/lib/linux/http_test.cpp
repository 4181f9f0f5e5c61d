// The HTTP/1.1 GET client: the request bytes, the response parsers, the failure lines,
// scripted loopback peers for exact wire behaviour, and the content server tool with curl
// as the reference for the bodies.
#include "lib/linux/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/linux/bindings/errno.hpp"
#include "lib/linux/bindings/socket.hpp"
#include "support/content_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace {

namespace http = lib::linux::http;
namespace en = lib::linux::bindings::errno_;
using namespace test_support;
using Text = http::Text;

// Runs getUrl with the text arguments and returns the body (or nothing) and the lines.
struct Fetch {
    std::optional<std::string> body;
    std::vector<std::string> lines;
};

Fetch fetch(const std::string& host, std::uint16_t port, const std::string& path,
            std::size_t output_size, bool use_tls = false,
            const std::vector<std::string>& names = {},
            const std::vector<std::string>& values = {}) {
    const std::vector<Text> name_texts = bytesOfEach(names);
    const std::vector<Text> value_texts = bytesOfEach(values);
    std::vector<std::uint8_t> output(output_size);
    takeLogLines();
    const std::optional<std::uint64_t> length =
        http::getUrl(nullptr, bytesOf(host), port, use_tls, bytesOf(path), name_texts,
                     value_texts, output);
    Fetch result;
    if (length) {
        EXPECT_LE(*length, output_size);
        result.body = std::string(reinterpret_cast<const char*>(output.data()), *length);
    }
    result.lines = takeLogLines();
    return result;
}

// Parses a canned response placed in an output buffer of the given size (at least the
// response's length), with the bytes past it marked.
Fetch parse(const std::string& response, std::size_t output_size) {
    std::vector<std::uint8_t> output(output_size, '~');
    std::copy(response.begin(), response.end(), output.begin());
    takeLogLines();
    const std::optional<std::uint64_t> length = http::parseHttpResponse(output, response.size());
    Fetch result;
    if (length) {
        result.body = std::string(reinterpret_cast<const char*>(output.data()), *length);
    }
    result.lines = takeLogLines();
    return result;
}

std::string buildRequest(const std::string& host, std::uint16_t port, const std::string& path,
                         const std::vector<std::string>& names = {},
                         const std::vector<std::string>& values = {},
                         std::size_t buffer_size = http::max_request_length) {
    const std::vector<Text> name_texts = bytesOfEach(names);
    const std::vector<Text> value_texts = bytesOfEach(values);
    std::vector<std::uint8_t> buffer(buffer_size);
    const std::optional<std::size_t> length = http::buildGetRequest(
        buffer, bytesOf(host), port, bytesOf(path), name_texts, value_texts);
    if (!length) {
        return "<refused>";
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), *length);
}

// ---------------------------------------------------------------------------------------
// Request builder

TEST(BuildGetRequest, ExactBytes) {
    EXPECT_EQ(buildRequest("localhost", 8080, "/chunk/1_-2_3"),
              "GET /chunk/1_-2_3 HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
    // The port is always written, the default ones included.
    EXPECT_EQ(buildRequest("cdn.example", 80, "/content/index"),
              "GET /content/index HTTP/1.1\r\nHost: cdn.example:80\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(buildRequest("cdn.example", 443, "/x"),
              "GET /x HTTP/1.1\r\nHost: cdn.example:443\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(buildRequest("h", 0, "/"), "GET / HTTP/1.1\r\nHost: h:0\r\nConnection: close\r\n\r\n");
    // Extra headers pair up to the shorter list.
    EXPECT_EQ(buildRequest("10.0.0.7", 65535, "/mesh/rock", {"Accept", "X-Trace", "X-Lost"},
                           {"*/*", "7"}),
              "GET /mesh/rock HTTP/1.1\r\nHost: 10.0.0.7:65535\r\nAccept: */*\r\nX-Trace: 7\r\n"
              "Connection: close\r\n\r\n");
}

TEST(BuildGetRequest, LengthLimitIsTheBuffer) {
    // Host of 8 bytes and port 80: 55 bytes plus the path.
    const std::string host = "10.0.0.7";
    const std::string fits(457, 'p');
    const std::string request = buildRequest(host, 80, fits);
    EXPECT_EQ(request.size(), 512u);
    EXPECT_EQ(buildRequest(host, 80, fits + "p"), "<refused>");
    // The same holds wherever the overflow starts: in the host header, a header value,
    // or only in the closing piece.
    EXPECT_EQ(buildRequest(host, 80, "/x", {"A"}, {std::string(600, 'v')}), "<refused>");
    EXPECT_EQ(buildRequest(host, 80, "/", {}, {}, 30), "<refused>");
    EXPECT_EQ(buildRequest(host, 80, "/", {}, {}, 56).size(), 56u);
    EXPECT_EQ(buildRequest(host, 80, "/", {}, {}, 55), "<refused>");
}

TEST(BuildGetRequest, RefusesTextThatWouldReshapeTheRequest) {
    struct Case {
        std::string host;
        std::string path;
        std::string name;
        std::string value;
        bool accepted;
    };
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"cdn-1.Example.org", "/a/b?mode=x&y=%20", "X-Good", "a,b;c=\"d\"", true},
        {"127.0.0.1", "/", "", "", true},
        // Host: only letters, digits, '-' and '.'.
        {"localhost\r\nX-Injected: 1", "/", "", "", false},
        {"localhost\n", "/", "", "", false},
        {"local host", "/", "", "", false},
        {"localhost:81", "/", "", "", false},
        {"user@localhost", "/", "", "", false},
        {"local_host", "/", "", "", false},
        {"localhost/x", "/", "", "", false},
        {"local" + nul + "host", "/", "", "", false},
        {"h\xc3\xa9", "/", "", "", false},
        // Path: no spaces and no control bytes.
        {"localhost", "/a b", "", "", false},
        {"localhost", "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", "", "", false},
        {"localhost", "/a\n", "", "", false},
        {"localhost", "/a\t", "", "", false},
        {"localhost", "/a\x7f", "", "", false},
        {"localhost", "/a" + nul, "", "", false},
        // Header names and values likewise.
        {"localhost", "/", "X-A\r\nX-B", "1", false},
        {"localhost", "/", "X A", "1", false},
        {"localhost", "/", "X-A", "1\r\nX-Injected: 1", false},
        {"localhost", "/", "X-A", "1 2", false},
        {"localhost", "/", "X-A", "\x01", false},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> names =
            c.name.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.name};
        const std::vector<std::string> values =
            c.name.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.value};
        EXPECT_EQ(buildRequest(c.host, 80, c.path, names, values) != "<refused>", c.accepted)
            << c.host << " " << c.path << " " << c.name << " " << c.value;
    }
}

// ---------------------------------------------------------------------------------------
// Response parsing

TEST(ParseStatusCode, Variants) {
    struct Case {
        std::string headers;
        std::optional<std::uint32_t> status;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/1.1 200", 200}, // 12 bytes, nothing after the code
        {"HTTP/1.x 404 Not Found", 404},
        {"HTTP/1.1 204 No Content\r\nA: b", 204},
        {"HTTP/1.1 2000 OK", std::nullopt},
        {"HTTP/1.1 20 OK", std::nullopt},
        {"HTTP/1.1 20x OK", std::nullopt},
        {"HTTP/1.1  200 OK", std::nullopt}, // the code must follow the first space
        {"HTTP/1.1 20", std::nullopt},      // too short
        {"HTTP/2 200 OK", std::nullopt},
        {"http/1.1 200 OK", std::nullopt},
        {"HTTP/1.1-200-OK\r\nX: 302", 302}, // the first space anywhere in the block counts
        {"HTTP/1.1\t200 OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::parseStatusCode(bytesOf(c.headers)), c.status) << c.headers;
    }
}

TEST(ParseContentLength, SpellingsAndPlaces) {
    struct Case {
        std::string headers;
        std::optional<std::uint64_t> length;
    };
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {status + "Content-Length: 5", 5},
        {status + "content-length:5", 5},
        {status + "CONTENT-LENGTH:   5", 5},
        {status + "CoNtEnT-LeNgTh: 0", 0},
        {status + "Content-Length: 12ab", 12},
        {status + "Content-Length: 18446744073709551615", 18446744073709551615ull},
        {status + "A: b\r\nContent-Length: 7\r\nC: d", 7},
        {status + "Content-Length:\t5", std::nullopt},
        {status + "Content-Length : 5", std::nullopt},
        {status + "Content-Length: ", std::nullopt},
        {status + "Content-Length: x5\r\nContent-Length: 6", std::nullopt}, // first decides
        {status + "Content-Length: 5\r\nContent-Length: 6", 5},
        {status + "Content-Type: text", std::nullopt},
        // Only a field name at the start of a line counts.
        {status + "X-Content-Length: 1\r\nContent-Length: 3", 3},
        {status + "X-Content-Length: 1", std::nullopt},
        {status + "X-Note: content-length: 1\r\nContent-Length: 3", 3},
        {status + "X-A: 1\nContent-Length: 4", 4}, // a bare LF also starts a line
        {"Content-Length: 9", 9},
        // A value beyond 64 bits reads as the largest value, which nothing holds.
        {status + "Content-Length: 18446744073709551616", 18446744073709551615ull},
        {status + "Content-Length: 99999999999999999999999999", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::parseContentLength(bytesOf(c.headers)), c.length) << c.headers;
    }
}

TEST(FindHeaderEnd, FirstBlankLine) {
    EXPECT_EQ(http::findHeaderEnd(bytesOf("\r\n\r\n")), 0u);
    EXPECT_EQ(http::findHeaderEnd(bytesOf("HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n")), 15u);
    EXPECT_FALSE(http::findHeaderEnd(bytesOf("\r\n\r")).has_value());
    EXPECT_FALSE(http::findHeaderEnd(bytesOf("HTTP/1.1 200 OK\n\n")).has_value());
    EXPECT_FALSE(http::findHeaderEnd(bytesOf("")).has_value());
}

TEST(ParseHttpResponse, Outcomes) {
    struct Case {
        const char* name;
        std::string response;
        std::size_t output_size; // 0: exactly the response's length
        std::optional<std::string> body;
        std::vector<std::string> lines;
    };
    en::setErrno(0);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {"with length", ok + "Content-Length: 5\r\n\r\nhello", 64, "hello", {}},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 64, "hi", {}},
        {"bare status", "HTTP/1.1 200\r\n\r\nxyz", 64, "xyz", {}},
        {"zero length", ok + "Content-Length: 0\r\n\r\nignored", 64, "", {}},
        {"longer than declared", ok + "Content-Length: 3\r\n\r\nabcdef", 64, "abc", {}},
        {"declared length fills the buffer", ok + "Content-Length: 4\r\n\r\nabcd", 0, "abcd", {}},
        {"no length, server closed", ok + "A: b\r\n\r\nuntil close", 64, "until close", {}},
        {"no length, empty body", ok + "\r\n", 64, "", {}},
        {"tab before digits: no length", ok + "Content-Length:\t2\r\n\r\nabcd", 64, "abcd", {}},
        {"X-Content-Length first", ok + "X-Content-Length: 1\r\nContent-Length: 3\r\n\r\nabc", 64,
         "abc", {}},
        {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", 64, std::nullopt,
         {}},
        {"status 204", "HTTP/1.1 204 No Content\r\n\r\n", 64, std::nullopt, {}},
        {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", 64, std::nullopt, {}},
        {"empty", "", 64, std::nullopt, {"http empty err 0x00000000"}},
        {"no blank line", ok + "Content-Length: 1\r\n", 64, std::nullopt,
         {"http headers err 0x00000000"}},
        {"bare LF blank line", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", 64, std::nullopt,
         {"http headers err 0x00000000"}},
        {"HTTP/2", "HTTP/2 200\r\n\r\nx", 64, std::nullopt, {"http status err 0x00000000"}},
        {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\nx", 64, std::nullopt,
         {"http status err 0x00000000"}},
        {"two-digit code", "HTTP/1.1 20 OK\r\n\r\nx", 64, std::nullopt,
         {"http status err 0x00000000"}},
        {"short body", ok + "Content-Length: 10\r\n\r\nabc", 64, std::nullopt,
         {"http short err 0x00000000"}},
        {"length beyond the buffer", ok + "Content-Length: 100\r\n\r\nabc", 0, std::nullopt,
         {"http short err 0x00000000"}},
        {"length beyond 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\nabc", 64,
         std::nullopt, {"http short err 0x00000000"}},
        {"largest length", ok + "Content-Length: 18446744073709551615\r\n\r\nabc", 64,
         std::nullopt, {"http short err 0x00000000"}},
        // With no declared length a full buffer may hold only the start of the body.
        {"no length, full buffer", ok + "A: b\r\n\r\nmaybe more", 0, std::nullopt,
         {"http short err 0x00000000"}},
    };
    for (const Case& c : cases) {
        const std::size_t size = c.output_size == 0 ? c.response.size() : c.output_size;
        const Fetch result = parse(c.response, size);
        EXPECT_EQ(result.body, c.body) << c.name;
        EXPECT_EQ(result.lines, c.lines) << c.name;
    }
}

TEST(ChunkedBody, DecodingAndCompleteness) {
    struct Case {
        const char* name;
        std::string body;
        http::ChunkedState state;
        std::string decoded;
    };
    const Case cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", http::ChunkedState::complete, "abcde"},
        {"upper-case size and extension", "A;name=v\r\n0123456789\r\n0\r\n\r\n",
         http::ChunkedState::complete, "0123456789"},
        {"trailer lines", "1\r\nx\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", http::ChunkedState::complete, "x"},
        {"only the last chunk", "0\r\n\r\n", http::ChunkedState::complete, ""},
        {"bytes after the end are ignored", "1\r\ny\r\n0\r\n\r\nGARBAGE", http::ChunkedState::complete, "y"},
        {"no last chunk yet", "3\r\nabc\r\n", http::ChunkedState::incomplete, ""},
        {"cut in the data", "5\r\nab", http::ChunkedState::incomplete, ""},
        {"cut in the size line", "5", http::ChunkedState::incomplete, ""},
        {"no blank line after the last chunk", "0\r\n", http::ChunkedState::incomplete, ""},
        {"empty", "", http::ChunkedState::incomplete, ""},
        {"no size", "\r\nabc\r\n", http::ChunkedState::malformed, ""},
        {"not hexadecimal", "zz\r\n", http::ChunkedState::malformed, ""},
        {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", http::ChunkedState::malformed, ""},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", http::ChunkedState::malformed, ""},
        {"size beyond 60 bits", "1000000000000000\r\n", http::ChunkedState::malformed, ""},
    };
    for (const Case& c : cases) {
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n";
        std::string response = head + c.body;
        std::vector<std::uint8_t> buffer(response.begin(), response.end());
        // The reading loop looks for the end only where the bytes so far end in a blank line;
        // anything else is judged once the server closes.
        const bool ends_in_blank_line = response.size() >= 4 && response.substr(response.size() - 4) == "\r\n\r\n";
        EXPECT_EQ(http::responseComplete(buffer),
                  ends_in_blank_line && c.state != http::ChunkedState::incomplete) << c.name;
        const http::ChunkedResult result = http::decodeChunked(buffer, head.size(), buffer.size(), true);
        EXPECT_EQ(result.state, c.state) << c.name;
        if (c.state == http::ChunkedState::complete) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.length)),
                      c.decoded) << c.name;
            std::vector<std::uint8_t> output(response.begin(), response.end());
            takeLogLines();
            const auto length = http::parseHttpResponse(output, output.size());
            ASSERT_TRUE(length) << c.name;
            EXPECT_EQ(std::string(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(*length)), c.decoded);
        }
    }
}

TEST(ResponseComplete, ByDeclaredLengthAndAcrossReceives) {
    const auto complete = [](const std::string& text) {
        return http::responseComplete(bytesOf(text));
    };
    EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"));
    EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"));
    EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\n\r\nanything"));  // only the close ends it
    // A length no buffer can hold needs no more bytes to be refused ("http short").
    EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nab"));
    // A transfer coding this client refuses needs nothing more to be refused.
    EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"));
    // Fed one byte at a time with the same progress, as the reading loops do.
    for (const std::string& text : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"),
                                    std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "2\r\nab\r\n0\r\nT: 1\r\n\r\n")}) {
        http::ResponseProgress progress;
        for (std::size_t n = 1; n <= text.size(); ++n) {
            EXPECT_EQ(http::responseComplete(bytesOf(text.substr(0, n)), progress), n == text.size())
                << n << " of " << text;
        }
    }
}

TEST(ShiftBodyToFront, OverlappingMove) {
    std::string text = "HEADbody-bytes";
    std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    http::shiftBodyToFront(buffer, 4, 10);
    EXPECT_EQ(text, "body-bytesytes");
    http::shiftBodyToFront(buffer, 0, 4);
    EXPECT_EQ(text, "body-bytesytes");
    std::string overlap = "ab0123456789";
    http::shiftBodyToFront(std::span(reinterpret_cast<std::uint8_t*>(overlap.data()), 12), 2, 10);
    EXPECT_EQ(overlap, "012345678989");
}

TEST(LogHttpFailure, ExactLines) {
    struct Case {
        const char* step;
        std::int32_t error;
        std::uint16_t detail;
        std::string line;
    };
    const Case cases[] = {
        {"http connect", 111, 8080, "http connect err 0x0000006f p 0x00001f90"},
        {"http connect", 111, 0, "http connect err 0x0000006f"},
        {"http read", 104, 0, "http read err 0x00000068"},
        {"http tls handshake", 11, 65535, "http tls handshake err 0x0000000b p 0x0000ffff"},
        {"http host", 0, 0, "http host err 0x00000000"},
    };
    for (const Case& c : cases) {
        takeLogLines();
        en::setErrno(c.error);
        http::logHttpFailure(c.step, c.detail);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(std::string("http connect err 0x0000006f p 0x00001f90").size(), 40u);
}

// ---------------------------------------------------------------------------------------
// Scripted loopback peers

// A one-connection server on a thread: it reads the request head (up to the blank line,
// or until the client closes) and then runs `answer` on the connection.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> answer) : listener_(listenLoopback()) {
        port_ = localPort(listener_);
        thread_ = std::thread([this, answer] {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 10000) != 1) {
                return;
            }
            const int fd = accept(listener_, nullptr, nullptr);
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char chunk[4096];
            while (request_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                request_.append(chunk, got);
            }
            answer(fd);
            close(fd);
        });
    }
    ~ScriptedPeer() {
        finish();
        close(listener_);
    }
    // Waits for the peer to finish; a client that never connected is stood in for by a
    // connection that sends nothing.
    void finish() {
        if (thread_.joinable()) {
            const int waker = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = loopbackAddress(port_);
            connect(waker, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            close(waker);
            thread_.join();
        }
    }
    std::uint16_t port() const { return port_; }
    const std::string& request() {
        finish();
        return request_;
    }

private:
    int listener_;
    std::uint16_t port_;
    std::string request_;
    std::thread thread_;
};

void reply(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(GetUrlWire, RequestBytesAndPlainBody) {
    ScriptedPeer peer([](int fd) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nchunk");
    });
    const Fetch result = fetch("127.0.0.1", peer.port(), "/chunk/0_0_-1", 4096);
    EXPECT_EQ(result.body, "chunk");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(peer.request(), "GET /chunk/0_0_-1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(peer.port()) +
                                  "\r\nConnection: close\r\n\r\n");
}

TEST(GetUrlWire, ResponseThatFillsTheOutputEndsTheReadWithoutAClose) {
    std::atomic<bool> client_done{false};
    ScriptedPeer peer([&](int fd) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd");
        // Keep the connection open until the client has finished on its own.
        for (int i = 0; i < 1000 && !client_done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::size_t exact = std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd").size();
    const auto start = std::chrono::steady_clock::now();
    const Fetch result = fetch("localhost", peer.port(), "/x", exact);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    client_done = true;
    EXPECT_EQ(result.body, "abcd");
}

TEST(GetUrlWire, OversizedRequestSendsNothing) {
    // 512 bytes go out; 513 are refused before anything is sent.
    const std::string host = "127.0.0.1";
    for (const std::size_t request_length : {std::size_t{512}, std::size_t{513}}) {
        ScriptedPeer peer([](int fd) { reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
        // "GET ", " HTTP/1.1\r\nHost: ", ":" and "\r\nConnection: close\r\n\r\n" are 45.
        const std::size_t fixed = 45 + host.size() + std::to_string(peer.port()).size();
        const std::string path = "/" + std::string(request_length - fixed - 1, 'p');
        const Fetch result = fetch(host, peer.port(), path, 256);
        if (request_length == 512) {
            EXPECT_EQ(peer.request().size(), 512u);
            EXPECT_EQ(result.body, "");
        } else {
            EXPECT_EQ(peer.request(), "");
            ASSERT_EQ(result.lines.size(), 1u);
            EXPECT_EQ(result.lines[0].rfind("http request err 0x", 0), 0u) << result.lines[0];
        }
    }
}

TEST(GetUrlWire, InjectedHostNeverReachesTheServer) {
    // Whether or not a resolver makes something of such a name, no request goes out.
    ScriptedPeer peer([](int fd) { reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    // Refused before resolution: the resolver never sees CR, LF or NUL.
    for (const std::string& host : {std::string("127.0.0.1\r\nX-Injected: 1"), std::string("localhost\0.evil", 15),
                                   std::string("local host"), std::string()}) {
        const Fetch result = fetch(host, peer.port(), "/content/index", 256);
        EXPECT_FALSE(result.body.has_value());
        ASSERT_EQ(result.lines.size(), 1u);
        EXPECT_EQ(result.lines[0].rfind("http host err 0x", 0), 0u) << result.lines[0];
    }
    EXPECT_EQ(peer.request(), "");
}

TEST(GetUrlWire, PathAndHeaderInjectionIsRefused) {
    ScriptedPeer peer([](int fd) { reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    const Fetch by_path =
        fetch("localhost", peer.port(), "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", 256);
    EXPECT_FALSE(by_path.body.has_value());
    EXPECT_EQ(peer.request(), "");

    ScriptedPeer second([](int fd) { reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    const Fetch by_header =
        fetch("localhost", second.port(), "/a", 256, false, {"X-A"}, {"1\r\nX-Injected: 1"});
    EXPECT_FALSE(by_header.body.has_value());
    EXPECT_EQ(second.request(), "");
}

TEST(GetUrlWire, ResetAfterTheRequestIsAReadFailure) {
    ScriptedPeer peer([](int fd) {
        const linger abort_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    });
    const Fetch result = fetch("localhost", peer.port(), "/x", 256);
    EXPECT_FALSE(result.body.has_value());
    EXPECT_EQ(result.lines, std::vector<std::string>{"http read err 0x00000068"});
}

// Bytes sent on the loopback connection `fd` that its other end has not read yet: the
// receive queue of that end's row in /proc/net/tcp. Absent when no such row is listed.
std::optional<unsigned long> unreadByTheOtherEnd(int fd) {
    sockaddr_in self{};
    sockaddr_in other{};
    socklen_t length = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    length = sizeof other;
    getpeername(fd, reinterpret_cast<sockaddr*>(&other), &length);
    // The table shows an address as the kernel stores it and a port in host order.
    char ends[32];
    std::snprintf(ends, sizeof ends, "%08X:%04X %08X:%04X", other.sin_addr.s_addr,
                  ntohs(other.sin_port), self.sin_addr.s_addr, ntohs(self.sin_port));
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (fields >> slot >> local >> remote >> state >> queues && local + " " + remote == ends) {
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// The receive limit is the socket's, set when it is made: a response that comes a byte at a
// time costs no option call per receive (strace is the witness). Each byte goes out only
// once the client has read the one before, so the bytes take separate receives however the
// client is scheduled; a client descheduled under a free-running trickle would find many
// bytes waiting at once. The few dozen bytes take far less than the request_timeout_seconds -
// idle_timeout_seconds after which the client rightly lowers the limit before each receive.
TEST(GetUrlWire, ReceiveLimitIsSetOncePerConnection) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntrickled";
    std::atomic<std::size_t> read_singly{0};
    ScriptedPeer peer([&](int fd) {
        for (const char byte : response) {
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The checks come further apart while the client is slow, so that they do not
            // take the processor time it needs to read.
            std::chrono::microseconds pause(100);
            for (;;) {
                const std::optional<unsigned long> unread = unreadByTheOtherEnd(fd);
                if (unread == 0u) {
                    ++read_singly;
                    break;
                }
                if (!unread || std::chrono::steady_clock::now() > deadline) {
                    return;
                }
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::microseconds(10000));
            }
        }
    });
    char trace[] = "/tmp/http-receive-trace-XXXXXX";
    close(mkstemp(trace));
    // The leak checker cannot run under ptrace; the helper is only watched here.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o " + std::string(trace) +
                                " -e trace=setsockopt,recvfrom " + GAME_TEST_HELPER_DIR +
                                "/http_helper 127.0.0.1 " + std::to_string(peer.port()) + " /x";
    const int status = std::system(command.c_str());
    peer.finish();
    std::ifstream in(trace);
    std::size_t receive_limits = 0;
    std::size_t receives = 0;
    for (std::string line; std::getline(in, line);) {
        receive_limits += line.find("SO_RCVTIMEO") != std::string::npos;
        receives += line.rfind("recvfrom(", 0) == 0;
    }
    std::remove(trace);
    ASSERT_EQ(status, 0) << command;
    EXPECT_EQ(read_singly, response.size()) << "the peer stopped waiting for the client to read";
    // Only a byte that arrives in the instant between the client's copy of the one before
    // and the end of that receive can share it.
    EXPECT_GE(receives, response.size() / 2);
    EXPECT_EQ(receive_limits, 1u);
}

TEST(GetUrlFailures, StepsBeforeAnyResponse) {
    std::uint16_t closed_port = 0;
    const int reserved = reserveClosedPort(&closed_port);
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", closed_port);
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", closed_port,
         {"http connect err 0x0000006f p 0x0000" + std::string(hex)}},
        // A name of 256 bytes is never looked up.
        {"unresolvable", std::string(256, 'h'), 80, {"http host err 0x0000006f"}},
    };
    for (const Case& c : cases) {
        const Fetch result = fetch(c.host, c.port, "/x", 256);
        EXPECT_FALSE(result.body.has_value()) << c.name;
        EXPECT_EQ(result.lines, c.lines) << c.name;
    }
    close(reserved);
}

// A listener whose accept queue is full drops every further handshake, so a connect to it
// hangs until the socket's own limit ends it: a time-out on either path, logged as one.
TEST(GetUrlFailures, ConnectThatNeverCompletesIsATimeout) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The one connection a backlog of 0 admits, never accepted.
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", port);
    for (const bool use_tls : {false, true}) {
        const Fetch result = fetch("127.0.0.1", port, "/x", 256, use_tls);
        EXPECT_FALSE(result.body.has_value()) << use_tls;
        EXPECT_EQ(result.lines,
                  std::vector<std::string>{"http timeout err 0x00000073 p 0x0000" + std::string(hex)})
            << use_tls;
        EXPECT_EQ(http::lastFailureKind(), http::FailureKind::unreachable) << use_tls;
    }
    close(filler);
    close(listener);
}

// What the runtime's content-fetch hold goes by: a server that could not be reached,
// against one that answered with something unusable or a request refused before it left.
TEST(GetUrlFailures, FailureKindTellsUnreachableFromRefused) {
    using Kind = http::FailureKind;
    std::uint16_t closed_port = 0;
    const int reserved = reserveClosedPort(&closed_port);
    const Fetch refused = fetch("127.0.0.1", closed_port, "/x", 256);
    EXPECT_FALSE(refused.body.has_value());
    EXPECT_EQ(http::lastFailureKind(), Kind::unreachable) << "connection refused";
    close(reserved);

    struct Case {
        const char* name;
        std::function<void(int)> answer;
        Kind kind;
    };
    const Case cases[] = {
        {"reset after the request",
         [](int fd) {
             const linger abort_close{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
         },
         Kind::unreachable},
        {"status 404", [](int fd) { reply(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         Kind::refused},
        {"no status line", [](int fd) { reply(fd, "hello\r\n\r\n"); }, Kind::refused},
        {"closed without a byte", [](int) {}, Kind::refused},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(c.answer);
        const Fetch result = fetch("127.0.0.1", peer.port(), "/x", 256);
        EXPECT_FALSE(result.body.has_value()) << c.name;
        EXPECT_EQ(http::lastFailureKind(), c.kind) << c.name;
    }
    // Refused before any connection: a host that is never looked up, a path that would
    // reshape the request.
    EXPECT_FALSE(fetch("bad host", 80, "/x", 256).body.has_value());
    EXPECT_EQ(http::lastFailureKind(), Kind::refused);
    ScriptedPeer quiet([](int) {});
    EXPECT_FALSE(fetch("127.0.0.1", quiet.port(), "/a b", 256).body.has_value());
    EXPECT_EQ(http::lastFailureKind(), Kind::refused);
}

TEST(GetUrlFailuresDeathTest, NoDescriptorLeftFailsAtTheSocketStep) {
    EXPECT_EXIT(
        {
            useUpDescriptors();
            const Fetch result = fetch("127.0.0.1", 1, "/x", 64);
            std::_Exit(!result.body && result.lines == std::vector<std::string>{
                                                           "http socket err 0x00000018"}
                           ? 7
                           : 1);
        },
        testing::ExitedWithCode(7), "");
}

TEST(GetUrlFailures, TlsWithoutAnchorAndAPeerThatIsNotTls) {
    // An empty anchor fails before anything is resolved or connected.
    std::uint8_t output[64];
    takeLogLines();
    en::setErrno(0);
    EXPECT_FALSE(http::getUrlWithTrustAnchor(nullptr, bytesOf("localhost"), 1, true, {},
                                             bytesOf("/x"), {}, {}, output)
                     .has_value());
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"http tls trust err 0x00000000"});

    // A peer that closes instead of answering the ClientHello.
    const int listener = listenLoopback();
    std::thread peer([listener] {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, 10000) == 1) {
            close(accept(listener, nullptr, nullptr));
        }
    });
    const int descriptors = openDescriptorCount();
    const Fetch result = fetch("localhost", localPort(listener), "/content/index", 256, true);
    peer.join();
    close(listener);
    EXPECT_FALSE(result.body.has_value());
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].rfind("http tls handshake err 0x", 0), 0u) << result.lines[0];
    EXPECT_EQ(openDescriptorCount(), descriptors - 1); // the socket is closed, and the listener
}

TEST(SocketTransport, SendAndReceiveOverTheRequestSocket) {
    ScriptedPeer peer([](int fd) { reply(fd, "pong"); });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopbackAddress(peer.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    http::SocketTransport transport{fd};
    EXPECT_TRUE(http::socketSend(&transport, bytesOf("ping\r\n\r\n")));
    std::uint8_t buffer[16];
    std::string received;
    while (auto got = http::socketReceive(&transport, buffer)) {
        received.append(reinterpret_cast<const char*>(buffer), *got);
    }
    EXPECT_EQ(received, "pong"); // then the close gives no value
    EXPECT_EQ(peer.request(), "ping\r\n\r\n");
    EXPECT_TRUE(http::sendAll(fd, {}));
    close(fd);
}

TEST(SendAllDeathTest, RequestToAGoneServerFailsAndTheProcessLives) {
    // SIGPIPE keeps its default action in the child, so only the send flag keeps it alive.
    // The first sends after the close meet a reset, the later ones a broken pipe.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            const int listener = listenLoopback();
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = loopbackAddress(localPort(listener));
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            close(accept(listener, nullptr, nullptr));
            const std::vector<std::uint8_t> block(1 << 16, 'x');
            http::SocketTransport transport{fd};
            int failures = 0;
            for (int i = 0; i < 16; ++i) {
                failures += http::socketSend(&transport, block) ? 0 : 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::_Exit(failures > 1 ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
}

// ---------------------------------------------------------------------------------------
// Against the content server tool, with curl fetching the same bodies.

class ContentServerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/content-root-XXXXXX";
        root_ = new std::string(mkdtemp(pattern));
        std::ofstream(*root_ + "/index.bin", std::ios::binary) << std::string("GIDX\0\1\2\3", 8);
        server_ = new ContentServer(GAME_SOURCE_DIR,
                                    {"--root", *root_, "--text", "/t=abc", "--pattern",
                                     "/small=4096", "--pattern", "/big=262144", "--pattern",
                                     "/medium=20000"});
    }
    static void TearDownTestSuite() {
        delete server_;
        std::remove((*root_ + "/index.bin").c_str());
        rmdir(root_->c_str());
        delete root_;
    }
    void SetUp() override { ASSERT_NE(server_->port(), 0) << "content server did not start"; }

    static ContentServer* server_;
    static std::string* root_;
};
ContentServer* ContentServerTest::server_ = nullptr;
std::string* ContentServerTest::root_ = nullptr;

TEST_F(ContentServerTest, BodiesMatchWhatCurlFetches) {
    struct Case {
        std::string path;
        std::size_t output_size;
    };
    const Case cases[] = {
        {"/index.bin", 1024},
        {"/t", 1024},
        {"/small", 8192},
        {"/big", 300000},
        {"/medium?mode=no-length", 30000},
        {"/medium?mode=x-content-length", 30000},
        {"/medium?mode=http10", 30000},
        {"/medium?mode=stall-300", 30000},
        {"/medium?mode=oversized-headers", 200000},
        // Complete by its length although the server keeps the connection open or then
        // resets it; decoded from its chunks.
        {"/medium?mode=keep-open", 30000},
        {"/medium?mode=reset-after-body", 30000},
        {"/big?mode=chunked", 300000},
        {"/t?mode=chunked", 1024},
    };
    for (const Case& c : cases) {
        const Fetch ours = fetch("127.0.0.1", server_->port(), c.path, c.output_size);
        const std::optional<std::string> reference = curlFetch(server_->url(c.path));
        ASSERT_TRUE(reference.has_value()) << c.path;
        ASSERT_TRUE(ours.body.has_value()) << c.path;
        EXPECT_TRUE(*ours.body == *reference)
            << c.path << ": " << ours.body->size() << " vs " << reference->size();
        EXPECT_TRUE(ours.lines.empty()) << c.path;
    }
    // "localhost" reaches the same server.
    EXPECT_EQ(fetch("localhost", server_->port(), "/t", 256).body, "abc");
    // Each request was logged by its request line, exactly as sent.
    const std::vector<std::string> logged = server_->requestLines();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "GET /medium?mode=no-length HTTP/1.1"),
              logged.end());
}

TEST_F(ContentServerTest, MisbehavingServer) {
    struct Case {
        std::string path;
        std::size_t output_size;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // No declared length and a buffer that the body fills: not a whole body.
        {"/medium?mode=no-length", 20000, {"http short err "}},
        {"/medium?mode=close-mid-body", 30000, {"http short err "}},
        {"/medium?mode=reset", 30000, {"http read err 0x00000068"}},
        {"/medium?mode=oversized-headers", 30000, {"http headers err "}},
        {"/medium?mode=bare-lf", 30000, {"http headers err "}},
        {"/medium?mode=chunked-bad", 30000, {"http chunked err "}},
        {"/medium?mode=gzip-coding", 30000, {"http encoding err "}},
        {"/big?mode=chunked", 100000, {"http short err "}},
        {"/big", 100000, {"http short err "}}, // declared length beyond the buffer
        // Statuses other than 200 fail without a line.
        {"/medium?mode=status-404", 30000, {}},
        {"/medium?mode=status-204", 30000, {}},
        {"/medium?mode=status-302", 30000, {}},
        {"/no-such-file", 30000, {}},
    };
    for (const Case& c : cases) {
        const Fetch result = fetch("127.0.0.1", server_->port(), c.path, c.output_size);
        EXPECT_FALSE(result.body.has_value()) << c.path;
        ASSERT_EQ(result.lines.size(), c.lines.size()) << c.path;
        if (!c.lines.empty()) {
            EXPECT_EQ(result.lines[0].substr(0, c.lines[0].size()), c.lines[0]) << c.path;
        }
    }
}

TEST_F(ContentServerTest, TrickleBeyondTheRequestLimitFails) {
    // A byte every half second never trips the idle limit, but the whole request does.
    const Fetch result = fetch("127.0.0.1", server_->port(), "/t?mode=trickle-500", 1024);
    EXPECT_FALSE(result.body.has_value());
    EXPECT_EQ(http::lastFailureKind(), http::FailureKind::unreachable);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].rfind("http timeout err ", 0), 0u) << result.lines[0];
}

// A byte every 7 s: the receive that starts 28 s in would wait, under the idle limit alone,
// until the next byte at 35 s. The request bound must cut that last wait short, so the fetch
// ends at the bound, not one idle gap past it.
TEST_F(ContentServerTest, LastWaitIsCutAtTheRequestLimit) {
    static_assert(7 < http::idle_timeout_seconds && http::request_timeout_seconds % 7 != 0);
    const auto start = std::chrono::steady_clock::now();
    const Fetch result = fetch("127.0.0.1", server_->port(), "/t?mode=trickle-7000", 1024);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.body.has_value());
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].rfind("http timeout err ", 0), 0u) << result.lines[0];
    EXPECT_LT(elapsed, std::chrono::seconds(http::request_timeout_seconds) + std::chrono::milliseconds(1500));
}

TEST_F(ContentServerTest, StallBeyondTheIdleLimitFailsTheRead) {
    const std::string path =
        "/t?mode=stall-" + std::to_string((http::idle_timeout_seconds + 2) * 1000);
    const auto start = std::chrono::steady_clock::now();
    const Fetch result = fetch("127.0.0.1", server_->port(), path, 1024);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.body.has_value());
    // The idle limit running out is a time-out, logged as one.
    EXPECT_EQ(result.lines, std::vector<std::string>{"http timeout err 0x0000000b"});
    EXPECT_EQ(http::lastFailureKind(), http::FailureKind::unreachable);
    EXPECT_GE(elapsed, std::chrono::seconds(http::idle_timeout_seconds) -
                           std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(http::idle_timeout_seconds + 2));
}

} // namespace
