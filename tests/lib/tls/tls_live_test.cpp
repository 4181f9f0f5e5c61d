// HTTPS fetches with the system's own TLS client against live loopback servers: openssl
// s_server and the Python ssl content server (bodies compared with curl --cacert), the
// refusal matrix, the trust-anchor setting, and the scripted TLS server's framing cases.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/linux/http.hpp"
#include "lib/tls/trust_anchors.hpp"
#include "support/bytes_of.hpp"
#include "support/content_server.hpp"
#include "support/exec_child.hpp"
#include "support/log_capture.hpp"
#include "support/tls_peers.hpp"

namespace {

namespace http = lib::linux::http;
namespace anchors = lib::tls::trust_anchors;
using namespace test_support;

// Outcome of one fetch: the body only when it succeeded, plus every log line written during it.
struct Fetch {
    std::optional<std::string> body;
    std::vector<std::string> lines;
};

// Drains earlier log lines first, so lines holds only this fetch's. The 300000-byte default leaves
// room for the 262144-byte file. On success the body is cut to the returned length.
Fetch fetchTls(const std::string& host, std::uint16_t port, const std::string& path,
               const std::vector<std::uint8_t>& anchor, std::size_t output_size = 300000) {
    std::vector<std::uint8_t> output(output_size);
    takeLogLines();
    const std::optional<std::uint64_t> length = http::getUrlWithTrustAnchor(
        nullptr, bytesOf(host), port, true, anchor, bytesOf(path), {}, {}, output);
    Fetch result;
    if (length) {
        result.body = std::string(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(*length));
    }
    result.lines = takeLogLines();
    return result;
}

// Deterministic file bytes, seeded with the size so files of different sizes differ.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

class TlsLiveTest : public testing::Test {
protected:
    // Shared by the suite: makes the PKI, writes four files into www, and starts one openssl
    // s_server and one Python content server over them. If the PKI fails it returns early with the
    // servers still null, which SetUp reports.
    static void SetUpTestSuite() {
        pki_ = new TestPki(GAME_SOURCE_DIR);
        if (!pki_->ok()) return;
        std::filesystem::create_directory(pki_->path("www"));
        for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
                 {"f4k", 4096}, {"f20k", 20000}, {"f256k", 262144}, {"empty", 0}}) {
            std::ofstream(pki_->path("www/" + name), std::ios::binary) << pattern(size, static_cast<unsigned>(size));
        }
        // The port comes back through s_server_port_. The handle is released into a raw pointer
        // that TearDownTestSuite deletes.
        s_server_ = startSServer(*pki_, "leaf", "chain_inter.pem", {"-WWW"}, pki_->path("www"), &s_server_port_)
                        .release();
        // Port 0 lets the server pick its port, read later with listeningPort once it prints
        // listening; /t serves the text abc.
        python_ = new ServerProcess({"/usr/bin/python3", std::string(GAME_SOURCE_DIR) + "/tools/peers/content_server.py",
                                     "--host", "127.0.0.1", "--port", "0", "--root", pki_->path("www"),
                                     "--text", "/t=abc", "--tls-cert", pki_->path("chain_leaf.pem"),
                                     "--tls-key", pki_->path("leaf.key")},
                                    "listening");
    }
    // Resetting the trust anchor keeps a loaded anchor from carrying into later suites.
    static void TearDownTestSuite() {
        delete s_server_;
        delete python_;
        delete pki_;
        anchors::resetTrustAnchor();
    }
    // The PKI check comes first so a failed PKI stops each test before the server pointers are
    // used.
    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << "the test PKI could not be made";
        ASSERT_NE(s_server_, nullptr) << "openssl s_server did not start";
        ASSERT_TRUE(python_->ready()) << python_->log();
    }
    // The test root in DER, the anchor handed to most fetches.
    static std::vector<std::uint8_t> root() { return pki_->der("root"); }

    static TestPki* pki_;
    static ServerProcess* s_server_;
    static ServerProcess* python_;
    static std::uint16_t s_server_port_;
};
TestPki* TlsLiveTest::pki_ = nullptr;
ServerProcess* TlsLiveTest::s_server_ = nullptr;
ServerProcess* TlsLiveTest::python_ = nullptr;
std::uint16_t TlsLiveTest::s_server_port_ = 0;

TEST_F(TlsLiveTest, BodiesMatchCurl) {
    struct Case {
        std::uint16_t port;
        std::string path;
    };
    // The Python modes frame the same body differently: chunked, connection held open, reset after
    // the body, no length.
    const std::uint16_t python_port = python_->listeningPort();
    const Case cases[] = {
        {s_server_port_, "/f4k"},         {s_server_port_, "/f20k"},   {s_server_port_, "/f256k"},
        {s_server_port_, "/empty"},       {python_port, "/t"},          {python_port, "/f4k"},
        {python_port, "/f256k"},          {python_port, "/f20k?mode=chunked"},
        {python_port, "/f20k?mode=keep-open"}, {python_port, "/f20k?mode=reset-after-body"},
        {python_port, "/f20k?mode=no-length"},
    };
    for (const Case& c : cases) {
        const std::string url = "https://localhost:" + std::to_string(c.port) + c.path;
        // curl, trusting the PEM form of the same root, supplies the reference body.
        const std::optional<std::string> reference = curlFetchTls(url, pki_->path("root.pem"));
        ASSERT_TRUE(reference.has_value()) << url;
        const Fetch ours = fetchTls("localhost", c.port, c.path, root());
        ASSERT_TRUE(ours.body.has_value()) << url << " " << (ours.lines.empty() ? "" : ours.lines[0]);
        // Comparing sizes first gives a readable message before the full comparison.
        EXPECT_EQ(ours.body->size(), reference->size()) << url;
        EXPECT_TRUE(*ours.body == *reference) << url;
        // A successful fetch logs nothing.
        EXPECT_TRUE(ours.lines.empty()) << url;
    }
}

TEST_F(TlsLiveTest, TrustAnchorSetting) {
    const std::uint16_t port = s_server_port_;
    // getUrl uses whichever trust anchor is active instead of one passed in.
    const auto fetchConfigured = [&] {
        std::vector<std::uint8_t> output(8192);
        takeLogLines();
        const auto length = http::getUrl(nullptr, bytesOf("localhost"), port, true, bytesOf("/f4k"), {}, {}, output);
        return std::make_pair(length, takeLogLines());
    };
    // The built-in root does not vouch for the test server.
    anchors::resetTrustAnchor();
    // With the variable unset this reports success and keeps the built-in anchor.
    EXPECT_TRUE(anchors::configureTrustAnchorFromEnvironment());  // unset: the built-in root stays
    auto [none, lines] = fetchConfigured();
    EXPECT_FALSE(none.has_value());
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 is a prefix check: the only line must begin with the handshake error.
    EXPECT_EQ(lines[0].rfind("http tls handshake err ", 0), 0u);

    // The PEM and DER forms must both load to the same DER bytes and let the 4096-byte file
    // through.
    for (const std::string file : {"root.pem", "root.der"}) {
        anchors::resetTrustAnchor();
        takeLogLines();
        ASSERT_TRUE(anchors::loadTrustAnchorFile(pki_->path(file).c_str())) << file;
        EXPECT_EQ(std::vector<std::uint8_t>(anchors::activeTrustAnchor().begin(), anchors::activeTrustAnchor().end()),
                  root());
        auto [length, fetched_lines] = fetchConfigured();
        EXPECT_EQ(length, 4096u) << file;
        EXPECT_TRUE(fetched_lines.empty()) << file;
    }

    // Refused files keep the anchor that was active and say why; nothing falls back.
    const std::string garbage = pki_->path("garbage.pem");
    // An armoured block whose body is not base64; the next files are two certificates in one, DER
    // one byte short, and an empty file.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    const std::string two = pki_->path("two.pem");
    std::ofstream(two) << readWholeFile(pki_->path("root.pem")) << readWholeFile(pki_->path("inter.pem"));
    const std::string truncated = pki_->path("truncated.der");
    const std::string der = readWholeFile(pki_->path("root.der"));
    std::ofstream(truncated, std::ios::binary) << der.substr(0, der.size() - 1);
    const std::string empty = pki_->path("empty.pem");
    std::ofstream(empty) << "";
    struct Case {
        std::string path;
        std::string line;
    };
    // Unreadable covers a missing file, a directory and an empty file. Unparsable covers bad
    // base64, two certificates, truncated DER and a private key.
    const Case cases[] = {
        {pki_->path("missing.pem"), "trust anchor unreadable"},
        {pki_->directory(), "trust anchor unreadable"},
        {empty, "trust anchor unreadable"},
        {garbage, "trust anchor unparsable"},
        {two, "trust anchor unparsable"},
        {truncated, "trust anchor unparsable"},
        {pki_->path("root.key"), "trust anchor unparsable"},
    };
    for (const Case& c : cases) {
        takeLogLines();
        EXPECT_FALSE(anchors::loadTrustAnchorFile(c.path.c_str())) << c.path;
        // The path is the setting's value: it is never logged.
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{c.line}) << c.path;
        // The anchor stays the root loaded by the last iteration of the earlier loop.
        EXPECT_EQ(std::vector<std::uint8_t>(anchors::activeTrustAnchor().begin(), anchors::activeTrustAnchor().end()),
                  root());
    }
    // Leaves the built-in anchor active for the tests that follow.
    anchors::resetTrustAnchor();
}

// Start-up's reading of CLIENT_TRUST_ANCHOR, in a child with exactly that environment.
TEST_F(TlsLiveTest, TrustAnchorFromTheEnvironment) {
    // The helper prints its result, the active anchor's length and any log lines; each case runs
    // it with exactly the listed environment.
    const std::string helper = std::string(GAME_TEST_HELPER_DIR) + "/trust_anchor_env_helper";
    const std::string root_size = std::to_string(root().size());
    // The built-in anchor's length, expected whenever the setting is unset, empty or refused.
    const std::string builtin_size = std::to_string(anchors::isrg_root_x1_length);
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string expected;
    };
    const std::string missing = pki_->path("missing.pem");
    // An empty value counts as unset, and a refused value keeps the built-in anchor and logs one
    // line. 4096 bytes is one over the 4095 allowed. In the last case the three pads take about
    // 263000 bytes, so the setting starts past the 262144 bytes read.
    const Case cases[] = {
        {"unset", {}, "result 1\nanchor " + builtin_size + "\n"},
        {"empty", {"CLIENT_TRUST_ANCHOR="}, "result 1\nanchor " + builtin_size + "\n"},
        {"PEM root", {"CLIENT_TRUST_ANCHOR=" + pki_->path("root.pem")}, "result 1\nanchor " + root_size + "\n"},
        {"missing file", {"CLIENT_TRUST_ANCHOR=" + missing},
         "result 0\nanchor " + builtin_size + "\nlog trust anchor unreadable\n"},
        {"a key, not a certificate", {"CLIENT_TRUST_ANCHOR=" + pki_->path("leaf.key")},
         "result 0\nanchor " + builtin_size + "\nlog trust anchor unparsable\n"},
        // A value no path can have is refused, never taken for an unset setting.
        {"a value of 4096 bytes", {"CLIENT_TRUST_ANCHOR=" + std::string(4096, 'a')},
         "result 0\nanchor " + builtin_size + "\nlog trust anchor setting too long length=4096 max=4095\n"},
        {"a value far longer", {"CLIENT_TRUST_ANCHOR=/" + std::string(100000, 'a')},
         "result 0\nanchor " + builtin_size + "\nlog trust anchor setting too long length=100001 max=4095\n"},
        // The setting lies past what one read of the environment holds: it may be there.
        {"past the environment read", {"PAD1=" + std::string(131000, 'p'), "PAD2=" + std::string(131000, 'p'),
                                       "PAD3=" + std::string(1000, 'p'),
                                       "CLIENT_TRUST_ANCHOR=" + pki_->path("root.pem")},
         "result 0\nanchor " + builtin_size + "\nlog trust anchor setting unreadable environment at least 262144 bytes\n"},
    };
    for (const Case& c : cases) {
        const ChildRun run = execChild(helper, {helper}, c.environment);
        // The helper exits 0 even when the setting is refused; the result line carries the
        // outcome.
        EXPECT_EQ(run.exit_code, 0) << c.name;
        EXPECT_EQ(run.output, c.expected) << c.name;
    }
}

// The request-wide mends hold inside TLS as well: the host is judged before any lookup,
// and a server trickling its records a byte at a time meets the overall bound.
TEST_F(TlsLiveTest, HostCheckAndRequestBoundOverTls) {
    // The second host is built with an explicit length of 11 so the embedded NUL and the x after
    // it are kept. Both must be refused with a host error.
    for (const std::string& host : {std::string("localhost\r\nX: 1"), std::string("localhost\0x", 11)}) {
        const Fetch refused = fetchTls(host, python_->listeningPort(), "/t", root());
        EXPECT_FALSE(refused.body.has_value());
        ASSERT_EQ(refused.lines.size(), 1u);
        EXPECT_EQ(refused.lines[0].rfind("http host err ", 0), 0u) << refused.lines[0];
    }
    // trickle-500 makes the server send slowly, so the fetch ends with a timeout line instead of a
    // body.
    const Fetch trickled = fetchTls("localhost", python_->listeningPort(), "/t?mode=trickle-500", root());
    EXPECT_FALSE(trickled.body.has_value());
    ASSERT_EQ(trickled.lines.size(), 1u);
    EXPECT_EQ(trickled.lines[0].rfind("http timeout err ", 0), 0u) << trickled.lines[0];
}

// A peer that goes quiet, during the handshake or after it, ends the fetch at the idle
// limit with the time-out line rather than a read error.
TEST_F(TlsLiveTest, SilentPeerIsATimeOut) {
    // silent stops during the handshake; silent-after-handshake stops after it.
    for (const std::string scenario : {"silent", "silent-after-handshake"}) {
        ServerProcess server({"/usr/bin/python3", std::string(GAME_SOURCE_DIR) + "/tools/peers/tls_script_server.py",
                              "--chain", pki_->path("leaf.der") + "," + pki_->path("inter.der"), "--key",
                              pki_->path("leaf.key"), "--scenario", scenario,
                              "--hold", std::to_string(http::idle_timeout_seconds + 5)},
                             "listening");
        ASSERT_TRUE(server.ready()) << scenario << server.log();
        const Fetch ours = fetchTls("localhost", server.listeningPort(), "/x", root(), 20000);
        EXPECT_FALSE(ours.body.has_value()) << scenario;
        // Exactly one line, with the same code for both scenarios.
        EXPECT_EQ(ours.lines, std::vector<std::string>{"http timeout err 0x0000000b"}) << scenario;
    }
}

// Each refusal against its own openssl s_server; curl, trusting the same root, is the
// oracle where it judges the same thing.
TEST_F(TlsLiveTest, RefusalMatrix) {
    // When curl_refuses is false, curl's outcome is not checked for that case. The anchor name
    // selects both the DER file for the client and the PEM file for curl.
    struct Case {
        const char* name;
        std::string leaf;
        std::string chain;
        std::vector<std::string> extra;
        std::string anchor = "root";
        std::string host = "localhost";
        bool curl_refuses = true;
    };
    const Case cases[] = {
        {"wrong host name", "leaf_other", "chain_inter.pem", {}},
        {"expired leaf", "leaf_expired", "chain_inter.pem", {}},
        {"intermediate not yet valid", "leaf_future_parent", "chain_inter_future.pem", {}},
        {"leaf signed by a CA:FALSE certificate", "leaf_under_not_ca", "chain_not_ca.pem", {}},
        {"chain not ending at the anchor", "leaf", "chain_inter.pem", {}, "other_root"},
        {"more certificates than the client takes", "leaf", "chain_too_long.pem", {}, "root", "localhost", false},
        {"only another suite", "leaf", "chain_inter.pem", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "root", "localhost", false},
        {"only another group", "leaf", "chain_inter.pem", {"-groups", "P-256"}, "root", "localhost", false},
        {"ECDSA leaf", "leaf_ec", "chain_inter.pem", {}, "root", "localhost", false},
        {"an address where a name is expected", "leaf", "chain_inter.pem", {}, "root", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        // -WWW is added to every case so each server serves the www files.
        extra.push_back("-WWW");
        std::uint16_t port = 0;
        const auto server = startSServer(*pki_, c.leaf, c.chain, extra, pki_->path("www"), &port);
        ASSERT_NE(server, nullptr) << c.name;
        // Every case must fail in the handshake with exactly one log line.
        const Fetch ours = fetchTls(c.host, port, "/f4k", pki_->der(c.anchor));
        EXPECT_FALSE(ours.body.has_value()) << c.name;
        ASSERT_EQ(ours.lines.size(), 1u) << c.name;
        EXPECT_EQ(ours.lines[0].rfind("http tls handshake err ", 0), 0u) << c.name << ": " << ours.lines[0];
        const std::string url = "https://" + c.host + ":" + std::to_string(port) + "/f4k";
        const bool curl_fetched = curlFetchTls(url, pki_->path(c.anchor + ".pem")).has_value();
        if (c.curl_refuses) {
            EXPECT_FALSE(curl_fetched) << c.name << ": curl accepted what the client refused";
        }
    }
}

// The scripted server, for framings no real server produces on demand.
TEST_F(TlsLiveTest, ScriptedServerFramings) {
    // failure is the prefix the single log line must carry. body_size is passed to the script
    // server and sizes the output buffer with 16000 bytes to spare.
    struct Case {
        std::string scenario;
        std::string failure;  // empty: the body arrives whole
        std::string host = "localhost";
        std::size_t body_size = 4096;
    };
    const Case cases[] = {
        {"normal", ""},
        {"records-each", ""},
        {"ccs-once", ""},
        {"ccs-in-flight", ""},
        // One change_cipher_spec, the byte 1, before the server Finished is all a server
        // may send; a storm of them or of empty records fails at once, not at the request
        // bound ("http timeout").
        {"ccs", "http tls handshake"},
        {"ccs-between", "http tls handshake"},
        {"ccs-other-byte", "http tls handshake"},
        {"ccs-after-finished", "http tls read"},
        {"ccs-storm", "http tls handshake"},
        {"protected-ccs-storm", "http tls handshake"},
        {"empty-flight-7", ""},
        {"empty-flight-8", "http tls handshake"},
        {"empty-storm", "http tls handshake"},
        {"empty-data-7", ""},
        {"empty-data-8", "http tls read"},
        {"empty-data-storm", "http tls read"},
        {"ticket-after", ""},
        {"pkcs1", ""},
        {"ticket-then-data", ""},
        {"tickets-63", ""},
        // 64 records in a row without application data: a stop that is no end of the body.
        {"tickets-64", "http tls read"},
        {"close-notify", ""},
        {"chunked", ""},
        {"padded", ""},
        {"tiny-records", ""},
        {"full-records", "", "localhost", 40000},
        {"padding-only", "http tls handshake"},
        {"data-before-finished", "http tls handshake"},
        {"alert-in-flight", "http tls handshake"},
        {"over-full-record", "http tls read", "localhost", 40000},
        {"keep-open", ""},
        {"split-hello", "http tls handshake"},
        {"hello-with-next", "http tls handshake"},
        {"retry", "http tls handshake"},
        {"oversize-flight", "http tls handshake"},
        {"zero-share", "http tls handshake"},
        {"bad-finished", "http tls handshake"},
        {"request-cert", "http tls handshake"},
        {"other-key", "http tls handshake"},
        {"normal", "http tls handshake", "127.0.0.1"},
        {"bad-tag", "http tls read"},
        {"key-update", "http tls read"},
        {"no-close-notify", "http tls read"},
    };
    // The body the script server is expected to send for a given size.
    const auto expectedBody = [](std::size_t size) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        return body;
    };
    const std::string script = std::string(GAME_SOURCE_DIR) + "/tools/peers/tls_script_server.py";
    const auto startServer = [&](const std::string& chain, const std::string& scenario,
                                 std::size_t body_size) {
        // StartOnly returns without waiting for readiness; waitReady is called when the case's
        // turn comes, so start-ups overlap.
        return std::make_unique<ServerProcess>(
            ServerProcess::StartOnly{},
            std::vector<std::string>{"/usr/bin/python3", script, "--chain", chain, "--key", pki_->path("leaf.key"),
                                     "--scenario", scenario, "--body-size", std::to_string(body_size)},
            "listening");
    };
    // Five certificates, one more than the client takes, from the scripted server too.
    const std::unique_ptr<ServerProcess> five = startServer(
        pki_->path("leaf.der") + "," + pki_->path("inter.der") + "," + pki_->path("root.der") + "," +
            pki_->path("other_root.der") + "," + pki_->path("not_ca.der"),
        "normal", 4096);
    // A Python server takes seconds to start on a busy machine, which over this many cases
    // would add up to minutes: the servers start a few cases ahead, their start-ups side by side.
    constexpr std::size_t servers_ahead = 8;
    // Servers started in case order and not yet used; its front always belongs to the current
    // case.
    std::deque<std::unique_ptr<ServerProcess>> starting;
    std::size_t next_to_start = 0;
    for (const Case& c : cases) {
        // Tops the queue up to eight pending servers, starting them in case order, so each case's
        // server was started some cases earlier.
        for (; next_to_start < std::size(cases) && starting.size() < servers_ahead; ++next_to_start) {
            const Case& later = cases[next_to_start];
            starting.push_back(startServer(pki_->path("leaf.der") + "," + pki_->path("inter.der"),
                                           later.scenario, later.body_size));
        }
        // Once taken off the queue, the server is stopped when this iteration ends.
        const std::unique_ptr<ServerProcess> server = std::move(starting.front());
        starting.pop_front();
        // Readiness is awaited here because StartOnly did not wait.
        ASSERT_TRUE(server->waitReady()) << c.scenario << server->log();
        const Fetch ours = fetchTls(c.host, server->listeningPort(), "/x", root(), c.body_size + 16000);
        if (c.failure.empty()) {
            ASSERT_TRUE(ours.body.has_value()) << c.scenario << " " << (ours.lines.empty() ? "" : ours.lines[0]);
            EXPECT_TRUE(*ours.body == expectedBody(c.body_size)) << c.scenario;
            EXPECT_TRUE(ours.lines.empty()) << c.scenario;
        } else {
            EXPECT_FALSE(ours.body.has_value()) << c.scenario;
            ASSERT_EQ(ours.lines.size(), 1u) << c.scenario;
            // The single line must start with the expected failure followed by " err ", for
            // example "http tls read err ".
            EXPECT_EQ(ours.lines[0].rfind(c.failure + " err ", 0), 0u) << c.scenario << ": " << ours.lines[0];
        }
        // A client Finished goes out only after the server's Finished and chain verified.
        const bool finished_sent = server->log().find("finished-received") != std::string::npos;
        // Read failures come after the handshake, so the client Finished was sent in them as well
        // as on success; only handshake failures must lack it.
        EXPECT_EQ(finished_sent, c.failure != "http tls handshake") << c.scenario << " " << c.host;
    }
    // This server was also started without waiting, so readiness is checked before its fetch.
    ASSERT_TRUE(five->waitReady()) << five->log();
    const Fetch refused = fetchTls("localhost", five->listeningPort(), "/x", root(), 20000);
    EXPECT_FALSE(refused.body.has_value());
    ASSERT_EQ(refused.lines.size(), 1u);
    EXPECT_EQ(refused.lines[0].rfind("http tls handshake err ", 0), 0u);
}

} // namespace
