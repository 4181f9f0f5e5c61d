// The TLS client over an in-memory transport: application data under the RFC 8448 keys byte
// for byte, record reassembly from any split, and the refusals before and during a handshake.
// Whole handshakes against real and scripted servers are in tls_live_test.
#include "lib/tls/client.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "lib/tls/record.hpp"
#include "tls_test_support.hpp"

namespace {

namespace client = lib::tls::client;
namespace record = lib::tls::record;
using namespace tls_test;

// A client as it stands right after the RFC 8448 handshake.
std::unique_ptr<client::Client> readyClient() {
    const Rfc8448& v = Rfc8448::get();
    auto c = std::make_unique<client::Client>();
    client::initialize(*c);
    std::copy_n(v["client_application_key"].begin(), 16, c->client_write_key.begin());
    std::copy_n(v["client_application_iv"].begin(), 12, c->client_write_iv.begin());
    std::copy_n(v["server_application_key"].begin(), 16, c->server_write_key.begin());
    std::copy_n(v["server_application_iv"].begin(), 12, c->server_write_iv.begin());
    c->application_ready = true;
    return c;
}

Bytes serverRecord(std::uint64_t sequence, std::uint8_t type, const Bytes& content,
                   const std::string& key = "server_application_key",
                   const std::string& iv = "server_application_iv") {
    const Rfc8448& v = Rfc8448::get();
    Bytes out(record::max_record_size);
    out.resize(record::protect(out, v.fixed<16>(key), v.fixed<12>(iv), sequence, type, content));
    return out;
}

std::optional<std::size_t> read(client::Client& c, MemoryTransport& t, Bytes& out) {
    return client::readApplicationData(c, t.transport(), out);
}

TEST(ClientApplicationData, RfcRecordsInBothDirections) {
    const Rfc8448& v = Rfc8448::get();
    // Whole records, and the same bytes one at a time: the reassembly must not matter.
    for (const bool bytewise : {false, true}) {
        auto c = readyClient();
        MemoryTransport t;
        ASSERT_TRUE(client::writeApplicationData(*c, t.transport(), v["application_data"]));
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(toHex(t.sent[0]), toHex(v["record_client_data"]));
        EXPECT_EQ(c->client_sequence, 1u);

        const Bytes stream = concat({v["record_ticket"], v["record_server_data"], v["record_server_alert"]});
        if (bytewise) {
            for (std::uint8_t b : stream) t.pieces.push_back({b});
        } else {
            t.pieces.push_back(stream);
        }
        Bytes out(100);
        EXPECT_EQ(read(*c, t, out), 0u);  // the NewSessionTicket is dropped
        ASSERT_EQ(read(*c, t, out), 50u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), v["application_data"]);
        EXPECT_FALSE(c->close_notify_received);
        EXPECT_FALSE(read(*c, t, out).has_value());
        EXPECT_TRUE(c->close_notify_received);
        EXPECT_EQ(c->server_sequence, 3u);
    }
}

TEST(ClientApplicationData, WriteLimits) {
    auto c = readyClient();
    MemoryTransport t;
    EXPECT_TRUE(client::writeApplicationData(*c, t.transport(), {}));
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(c->client_sequence, 0u);
    EXPECT_TRUE(client::writeApplicationData(*c, t.transport(), Bytes(16384, 1)));
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].size(), 16406u);
    EXPECT_FALSE(client::writeApplicationData(*c, t.transport(), Bytes(16385, 1)));
    EXPECT_EQ(t.sent.size(), 1u);
    // A failed send still uses up its sequence number.
    t.fail_sends = true;
    EXPECT_FALSE(client::writeApplicationData(*c, t.transport(), Bytes(3, 1)));
    EXPECT_EQ(c->client_sequence, 2u);

    client::Client fresh;
    client::initialize(fresh);
    Bytes out(10);
    EXPECT_FALSE(client::writeApplicationData(fresh, t.transport(), Bytes(3, 1)));
    EXPECT_FALSE(client::readApplicationData(fresh, t.transport(), out).has_value());
}

TEST(ClientApplicationData, SmallOutputDrainsThePendingBytesFirst) {
    auto c = readyClient();
    MemoryTransport t;
    Bytes content(100);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    t.pieces.push_back(concat({serverRecord(0, 23, content), serverRecord(1, 23, {0xAB})}));
    Bytes out(10);
    Bytes gathered;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(*c, t, out), 10u) << i;
        gathered.insert(gathered.end(), out.begin(), out.end());
        EXPECT_EQ(t.receive_calls, 1) << i;
    }
    EXPECT_EQ(gathered, content);
    ASSERT_EQ(read(*c, t, out), 1u);
    EXPECT_EQ(out[0], 0xAB);
}

TEST(ClientApplicationData, ReadFailures) {
    struct Case {
        const char* name;
        std::vector<Bytes> stream;  // after the failing read, the next record (if any) must open
        bool next_opens;
    };
    Bytes bad_tag = serverRecord(0, 23, {1, 2, 3});
    bad_tag.back() ^= 1;
    Bytes plain_handshake = {22, 3, 3, 0, 4, 2, 0, 0, 0};
    Bytes oversized = {23, 3, 3, 0x60, 0x00};
    Bytes cut = serverRecord(0, 23, {1, 2, 3});
    cut.resize(12);
    const Case cases[] = {
        {"a corrupted tag leaves the sequence number", {bad_tag, serverRecord(0, 23, {7})}, true},
        {"end of stream mid-record", {cut}, false},
        {"end of stream mid-header", {Bytes{23, 3}}, false},
        {"plaintext handshake record after protection", {plain_handshake}, false},
        {"a record longer than the buffer", {oversized}, false},
        {"an unknown inner type", {serverRecord(0, 24, {1})}, false},
        {"an alert other than close_notify", {serverRecord(0, 21, {2, 40})}, false},
    };
    for (const Case& c : cases) {
        auto tls = readyClient();
        MemoryTransport t;
        for (const Bytes& piece : c.stream) t.pieces.push_back(piece);
        Bytes out(64);
        EXPECT_FALSE(read(*tls, t, out).has_value()) << c.name;
        EXPECT_FALSE(tls->close_notify_received) << c.name;
        if (c.next_opens) {
            EXPECT_EQ(tls->server_sequence, 0u) << c.name;
            EXPECT_EQ(read(*tls, t, out), 1u) << c.name;
        }
    }
}

// Records that carry nothing are bounded in a row, so a server cannot hold a read with
// them; any record with content starts the count again. A change_cipher_spec after the
// handshake is refused outright.
TEST(ClientApplicationData, RecordsWithoutDataInARow) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, Bytes>> records;  // inner type, content
        int zero_reads;  // reads that give 0 before the last read
        bool last_opens;  // the last read gives the one byte 9
    };
    const auto empties = [](int n, std::uint8_t type) {
        return std::vector<std::pair<std::uint8_t, Bytes>>(static_cast<std::size_t>(n), {type, Bytes{}});
    };
    auto seven_then_data = empties(7, 23);
    seven_then_data.push_back({23, {9}});
    auto eight = empties(8, 23);
    eight.push_back({23, {9}});
    auto interrupted = empties(7, 22);
    interrupted.push_back({22, {4, 0, 0, 0}});  // a message with content resets the count
    for (const auto& record : empties(7, 23)) interrupted.push_back(record);
    interrupted.push_back({23, {9}});
    const Case cases[] = {
        {"seven empty records", seven_then_data, 7, true},
        {"eight empty records", eight, 7, false},
        {"seven and seven around a message", interrupted, 15, true},
    };
    for (const Case& c : cases) {
        auto tls = readyClient();
        MemoryTransport t;
        std::uint64_t sequence = 0;
        for (const auto& [type, content] : c.records) t.pieces.push_back(serverRecord(sequence++, type, content));
        Bytes out(16);
        for (int i = 0; i < c.zero_reads; ++i) {
            ASSERT_EQ(read(*tls, t, out), 0u) << c.name << " read " << i;
        }
        const auto last = read(*tls, t, out);
        EXPECT_EQ(last.has_value(), c.last_opens) << c.name;
        if (c.last_opens) {
            EXPECT_EQ(*last, 1u) << c.name;
            EXPECT_EQ(out[0], 9) << c.name;
        }
    }
    auto tls = readyClient();
    MemoryTransport t;
    t.pieces.push_back(concat({Bytes{20, 3, 3, 0, 1, 1}, serverRecord(0, 23, {9})}));
    Bytes out(16);
    EXPECT_FALSE(read(*tls, t, out).has_value());
}

TEST(ClientApplicationData, KeyUpdateGivesZeroThenTheNewKeysFail) {
    auto c = readyClient();
    MemoryTransport t;
    t.pieces.push_back(serverRecord(0, 22, {24, 0, 0, 1, 0}));
    // The next record under keys this client never derives.
    t.pieces.push_back(serverRecord(1, 23, {5}, "client_handshake_key", "client_handshake_iv"));
    Bytes out(16);
    EXPECT_EQ(read(*c, t, out), 0u);
    EXPECT_FALSE(read(*c, t, out).has_value());
}

TEST(ClientReceive, BufferingPrimitives) {
    client::Client c;
    client::initialize(c);
    MemoryTransport t;
    t.pieces.push_back({20, 3, 3, 0, 1, 1, 22, 3, 3, 0, 2, 0xAA, 0xBB});
    auto header = client::peekRecordHeader(c, t.transport());
    ASSERT_TRUE(header);
    EXPECT_EQ(client::consumeRecordPayload(c, t.transport(), 1, {}), true);
    header = client::peekRecordHeader(c, t.transport());
    ASSERT_TRUE(header);
    Bytes small(1);
    EXPECT_FALSE(client::consumeRecordPayload(c, t.transport(), 2, small));
    EXPECT_EQ(c.receive_length, 2u);  // nothing consumed
    Bytes two(2);
    EXPECT_TRUE(client::consumeRecordPayload(c, t.transport(), 2, two));
    EXPECT_EQ(two, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(c.receive_length, 0u);
    EXPECT_TRUE(client::consumeRecordPayload(c, t.transport(), 0, {}));
    // More than the buffer can hold never fits.
    t.pieces.push_back(Bytes(client::receive_buffer_size, 0));
    EXPECT_FALSE(client::ensureBuffered(c, t.transport(), client::receive_buffer_size + 1));
}

TEST(ClientPlainRecords, ReadingTheServerHello) {
    const Rfc8448& v = Rfc8448::get();
    const Bytes hello = v["server_hello"];
    const auto plain = [](std::uint8_t type, const Bytes& payload) {
        Bytes r = {type, 3, 3, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    };
    struct Case {
        const char* name;
        Bytes stream;
        bool accepted;
    };
    const Case cases[] = {
        {"one record", plain(22, hello), true},
        {"change_cipher_spec first", concat({plain(20, {1}), plain(22, hello)}), true},
        // One change_cipher_spec, exactly the byte 1, is all a server may send.
        {"two change_cipher_spec", concat({plain(20, {1}), plain(20, {1}), plain(22, hello)}), false},
        {"change_cipher_spec of another byte", concat({plain(20, {2}), plain(22, hello)}), false},
        {"change_cipher_spec of two bytes", concat({plain(20, {1, 1}), plain(22, hello)}), false},
        {"empty change_cipher_spec", concat({plain(20, {}), plain(22, hello)}), false},
        {"split over two records", concat({plain(22, Bytes(hello.begin(), hello.begin() + 20)),
                                           plain(22, Bytes(hello.begin() + 20, hello.end()))}), false},
        {"shares its record", plain(22, concat({hello, Bytes{8, 0, 0, 0}})), false},
        {"an alert", plain(21, {2, 40}), false},
        {"shorter than a message header", plain(22, {2, 0, 0}), false},
        {"longer than the buffer", plain(22, Bytes(513, 0)), false},
    };
    for (const Case& c : cases) {
        client::Client tls;
        client::initialize(tls);
        MemoryTransport t;
        t.pieces.push_back(c.stream);
        Bytes out(512);
        const auto length = client::readPlainHandshakeMessage(tls, t.transport(), out);
        EXPECT_EQ(length.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*length)), hello);
        }
    }
}

TEST(ClientHandshake, RefusalsBeforeAndAfterTheClientHello) {
    const Rfc8448& v = Rfc8448::get();
    std::array<std::uint8_t, 32> random;
    std::array<std::uint8_t, 32> key;
    std::copy_n(v["client_random"].begin(), 32, random.begin());
    std::copy_n(v["client_private_key"].begin(), 32, key.begin());
    const Bytes host = bytesOfText("localhost");
    const Bytes anchor = {0x30};
    auto c = std::make_unique<client::Client>();
    MemoryTransport t;
    EXPECT_FALSE(client::handshake(*c, t.transport(), {{}, anchor, 0, &random, &key}));
    EXPECT_FALSE(client::handshake(*c, t.transport(), {host, {}, 0, &random, &key}));
    const Bytes long_host(256, 'a');
    EXPECT_FALSE(client::handshake(*c, t.transport(), {long_host, anchor, 0, &random, &key}));
    EXPECT_TRUE(t.sent.empty());
    // With the RFC's random and key the ClientHello record carries both; the server then
    // answers with the RFC's ServerHello, whose share gives the RFC's secret, but the
    // flight never comes.
    Bytes server = {22, 3, 3, 0, 90};
    server.insert(server.end(), v["server_hello"].begin(), v["server_hello"].end());
    t.pieces.push_back(server);
    EXPECT_FALSE(client::handshake(*c, t.transport(), {host, anchor, 0, &random, &key}));
    ASSERT_EQ(t.sent.size(), 1u);
    const Bytes& hello = t.sent[0];
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 5), (Bytes{22, 3, 1, 0, 132}));
    EXPECT_EQ(Bytes(hello.begin() + 11, hello.begin() + 43), v["client_random"]);
    EXPECT_EQ(Bytes(hello.end() - 39, hello.end() - 7), v["client_public_key"]);
    EXPECT_FALSE(c->application_ready);
}

TEST(ClientHandshake, AllZeroSharedSecretIsRefused) {
    // The ServerHello's share is the point 0, which gives the all-zero secret for every key.
    Bytes hello = Rfc8448::get()["server_hello"];
    std::fill(hello.begin() + 52, hello.begin() + 84, 0);
    auto c = std::make_unique<client::Client>();
    MemoryTransport t;
    Bytes server = {22, 3, 3, 0, 90};
    server.insert(server.end(), hello.begin(), hello.end());
    t.pieces.push_back(server);
    const std::array<std::uint8_t, 32> key{1};
    const int before = t.receive_calls;
    EXPECT_FALSE(client::handshake(*c, t.transport(), {bytesOfText("localhost"), Bytes{0x30}, 0, nullptr, &key}));
    // Refused at the secret: the transport was not asked for the flight.
    EXPECT_EQ(t.receive_calls - before, 1);
}

TEST(ClientHelpers, FlightScanAndComparisons) {
    EXPECT_FALSE(client::flightContainsFinished({}));
    EXPECT_FALSE(client::flightContainsFinished(Bytes{8, 0, 0, 2, 0}));
    EXPECT_TRUE(client::flightContainsFinished(concat({Bytes{8, 0, 0, 2, 0, 0}, Bytes{20, 0, 0, 1, 9}})));
    EXPECT_FALSE(client::flightContainsFinished(concat({Bytes{8, 0, 0, 2, 0, 0}, Bytes{20, 0, 0, 2, 9}})));
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    EXPECT_TRUE(client::constantTimeEqual(a, b));
    EXPECT_TRUE(client::isAllZero(a));
    b[31] = 0x80;
    EXPECT_FALSE(client::constantTimeEqual(a, b));
    EXPECT_FALSE(client::isAllZero(b));
}

} // namespace

namespace {

// A sequence number never wraps: reusing a nonce under the same key would give away the
// GCM authentication key and the XOR of two plaintexts.
TEST(ClientApplicationData, SequenceNumbersNeverWrap) {
    constexpr std::uint64_t last = ~std::uint64_t{0};
    {
        auto c = readyClient();
        MemoryTransport t;
        c->client_sequence = last - 1;
        ASSERT_TRUE(client::writeApplicationData(*c, t.transport(), Bytes{1}));
        EXPECT_EQ(c->client_sequence, last);
        EXPECT_FALSE(client::writeApplicationData(*c, t.transport(), Bytes{2}));
        EXPECT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(c->client_sequence, last);
    }
    {
        auto c = readyClient();
        MemoryTransport t;
        c->server_sequence = last - 1;
        t.pieces.push_back(concat({serverRecord(last - 1, 23, {7}), serverRecord(last, 23, {8})}));
        Bytes out(16);
        ASSERT_EQ(read(*c, t, out), 1u);
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(c->server_sequence, last);
        EXPECT_FALSE(read(*c, t, out).has_value());
        EXPECT_EQ(c->server_sequence, last);
    }
}

} // namespace
