// The TCP side of the session: stream scripts through the pump and the bootstrap, the signed
// content index, welcomes, appearances, and the index key setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime_entities.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"
#include "client/session_support.hpp"

namespace {

namespace rt = client::runtime;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::streamBytes;
using runtime_harness::streamDisconnect;
using runtime_harness::streamWouldBlock;
using runtime_harness::StreamStep;
using session_support::join;
using session_support::SessionFixture;
using Strings = std::vector<std::string>;

// A free-function wrapper so table rows can bootstrap a fixture. Its ASSERTs abort only the helper
// on failure, not the calling test.
void bootstrap(SessionFixture& f) { f.bootstrap(); }

// One row of the pump table. chunk_loaded_first bootstraps before the script runs. pumps is the
// most pumpTcp calls made, since pumping stops at the first failure. error is the expected
// failure, or nullopt for success. lines is the exact log output of the pumps. buffered_after is
// tcp_recv_length at the end.
struct StreamCase {
    std::string name;
    bool chunk_loaded_first;
    std::vector<StreamStep> script;
    int pumps;
    std::optional<lib::Error> error;
    Strings lines;
    std::uint64_t buffered_after;
};

// Frame headers here are a type byte and then two length bytes, read big-endian, that count the
// payload after the three header bytes. So a frame's total size is three plus that number, checked
// against the 4096-byte receive buffer.
TEST(SessionStream, ScriptsThroughThePump) {
    const auto& b = session_support::sessionBytes();
    // The oversized head padded with zeros to 4096 bytes. One read delivers all of it, so the
    // refusal reports used=4096 rather than the 3 of the header alone.
    Bytes over(b["oversized_frame_head"]);
    over.resize(4096, 0);
    Bytes long_frame = b["horizon_load_ab"];
    std::vector<StreamStep> one_byte_reads;
    for (std::size_t i = 0; i < 20 && i < long_frame.size(); ++i) {
        one_byte_reads.push_back(streamBytes({long_frame[i]}));
    }
    std::vector<StreamStep> sixty_five;
    // The head of a 4003-byte frame, which 65 bytes do not complete.
    Bytes filler = {5, 0x0F, 0xA0};
    // Header {5, 0x0F, 0xA0} announces 0x0FA0 = 4000 payload bytes, so 4003 in all. The 62 zeros
    // after it leave the frame incomplete, and no error is raised.
    filler.resize(65, 0);
    // Each byte is its own read, so 65 reads are queued and the per-pump read cap decides how many
    // land.
    for (std::uint8_t byte : filler) {
        sixty_five.push_back(streamBytes({byte}));
    }
    const Bytes& appearance = b["appearance_other_7"];
    // A horizon frame (type 5) of exactly 4096 bytes, an empty manifest with trailing zeros,
    // fits the buffer.
    Bytes whole_buffer_frame = {5, 0x0F, 0xFD};
    // 3 + 0x0FFD (4093) = 4096 bytes, exactly the buffer size, so it must be accepted and applied
    // rather than refused.
    whole_buffer_frame.resize(4096, 0);
    // 0xFFFF announces 65535 payload bytes, which can never fit. Coming after a whole appearance,
    // the expected used count is the appearance plus these 6 bytes.
    const Bytes announces_65535 = {5, 0xFF, 0xFF, 1, 2, 3};
    // On a refused frame, buffered_after shows that the rejected bytes stay in the buffer rather
    // than being consumed. The disconnect message changes once a chunk is loaded: before that it
    // is a bootstrap error, and after it no error is returned and only one line is logged over
    // three pumps.
    const std::vector<StreamCase> cases = {
        {"two frames in one read", false,
         {streamBytes(join({appearance, b["horizon_load_a"]}))}, 1, std::nullopt, {}, 0},
        {"a split frame completes with a later read", false,
         {streamBytes(Bytes(appearance.begin(), appearance.begin() + 4)), streamWouldBlock(),
          streamBytes(Bytes(appearance.begin() + 4, appearance.end()))},
         2, std::nullopt, {}, 0},
        {"a frame over 4096 bytes fills the buffer", false, {streamBytes(over)}, 1,
         lib::Error::TcpRecvBufferFull, {"tcp recv buffer full used=4096"}, 4096},
        // Refused once its header is in, without waiting for bytes that could never fit.
        {"a header announcing 4094 bytes alone", false, {streamBytes(b["oversized_frame_head"])}, 1,
         lib::Error::TcpRecvBufferFull, {"tcp recv buffer full used=3"}, 3},
        {"a header announcing 65535 bytes after a whole frame", false,
         {streamBytes(join({appearance, announces_65535}))}, 1, lib::Error::TcpRecvBufferFull,
         {"tcp recv buffer full used=" + std::to_string(appearance.size() + 6)},
         appearance.size() + 6},
        {"a split header is refused once complete", false,
         {streamBytes({5, 0x10}), streamWouldBlock(), streamBytes({0x00})}, 2,
         lib::Error::TcpRecvBufferFull, {"tcp recv buffer full used=3"}, 3},
        {"a frame of exactly 4096 bytes is read whole and applied", false,
         {streamBytes(whole_buffer_frame)}, 1, std::nullopt, {}, 0},
        {"type 2 that is not a welcome", false, {streamBytes(b["welcome_short_payload"])}, 1,
         lib::Error::UnexpectedBootstrapMessage, {"unexpected bootstrap message type=2"}, 23},
        {"a welcome with a NaN position is malformed", false, {streamBytes(b["welcome_nan"])}, 1,
         lib::Error::UnexpectedBootstrapMessage, {"unexpected bootstrap message type=2"}, 186},
        {"a welcome with an infinite orientation is malformed", false, {streamBytes(b["welcome_inf"])}, 1,
         lib::Error::UnexpectedBootstrapMessage, {"unexpected bootstrap message type=2"}, 186},
        {"an unknown type", false, {streamBytes(b["type_9"])}, 1, lib::Error::HorizonFrameInvalid,
         {"horizon frame invalid type=9"}, 3},
        {"type 4", false, {streamBytes(b["type_4"])}, 1, lib::Error::HorizonFrameInvalid,
         {"horizon frame invalid type=4"}, 7},
        {"type 3 that is not an appearance", false, {streamBytes(b["appearance_short"])}, 1,
         lib::Error::UnexpectedBootstrapMessage, {"appearance frame invalid type=3"}, 5},
        {"disconnect before a chunk is loaded", false, {streamDisconnect()}, 1,
         lib::Error::TcpDisconnected, {"tcp disconnected during bootstrap recv=0"}, 0},
        {"disconnect with half a frame buffered", false,
         {streamBytes(Bytes(appearance.begin(), appearance.begin() + 2)), streamDisconnect()}, 1,
         lib::Error::TcpDisconnected, {"tcp disconnected during bootstrap recv=2"}, 2},
        // The dead stream is found again every frame but logged once.
        {"disconnect after a chunk is loaded, logged once", true,
         {streamDisconnect(), streamDisconnect(), streamDisconnect()}, 3, std::nullopt,
         {"tcp disconnected recv=0"}, 0},
        {"one pump reads at most 64 times", false, sixty_five, 1, std::nullopt, {}, 64},
        {"the 65th read waits for the next pump", false, sixty_five, 2, std::nullopt, {}, 65},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per row, so buffer contents, loaded chunks and stream state never leak
        // between cases.
        SessionFixture f;
        if (c.chunk_loaded_first) {
            bootstrap(f);
        }
        for (const StreamStep& step : c.script) {
            f.stream.push(step);
        }
        // Captured only after the bootstrap, so the compared lines are those of the pumps alone.
        LogCapture log;
        lib::Result<void> result;
        // The loop continues only while result holds success, so a failing pump ends the row
        // early.
        for (int i = 0; i < c.pumps && result; ++i) {
            result = rt::pumpTcp(f.context, f.frame(0));
            // Invariants must hold after every pump, failing ones included.
            EXPECT_TRUE(checkRuntimeInvariants(f.context));
            // polls counts reads on the fake stream. With 65 one-byte reads queued, a single pump
            // must poll exactly 64 times.
            if (c.name == "one pump reads at most 64 times") {
                EXPECT_EQ(f.stream.polls, 64u);
            }
        }
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << lib::errorName(result.error());
        }
        EXPECT_EQ(log.lines(), c.lines);
        // The bytes left in the receive buffer at the end. For the cap rows this is 64 after one
        // pump and 65 after two.
        EXPECT_EQ(f.context.tcp_recv_length, c.buffered_after);
    }
}

// One read holding two frames: the appearance is remembered with tint 7, and the chunk-A manifest
// queues one upload and fetches its chunk once.
TEST(SessionStream, TwoFramesInOneReadAreBothApplied) {
    SessionFixture f;
    f.stream.push(streamBytes(join({f.b["appearance_other_7"], f.b["horizon_load_a"]})));
    ASSERT_TRUE(rt::pumpTcp(f.context, f.frame(0)));
    EXPECT_EQ(f.context.appearance_count, 1);
    EXPECT_EQ(rt::lookupAppearance(f.context, f.b.values["other"].get<std::uint32_t>()), 7);
    EXPECT_EQ(f.context.upload_queue_state.pending_count, 1u);
    EXPECT_EQ(f.http.requestCount("/chunk/0_0_0"), 1u);
}

TEST(SessionStream, BootstrapStepsStopAtTheirErrors) {
    SessionFixture f;
    f.stream.push(streamDisconnect());
    LogCapture log;
    bool welcomed = false;
    // A bootstrap step that hits a disconnect fails at once. Its log line lacks the "during
    // bootstrap" wording that pumpTcp uses before a chunk is loaded.
    const auto result = rt::advanceSessionBootstrap(f.context, f.frame(0), welcomed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lib::Error::TcpDisconnected);
    EXPECT_EQ(log.lines(), Strings{"tcp disconnected recv=0"});
    EXPECT_FALSE(rt::sessionBootstrapComplete(f.context, welcomed));

    // A frame that can never fit ends a bootstrap step too, before the world is there.
    SessionFixture h;
    h.stream.push(streamBytes(h.b["oversized_frame_head"]));
    bool h_welcomed = false;
    // The first step succeeds with the three header bytes buffered. Only the second step refuses
    // the frame.
    ASSERT_TRUE(rt::advanceSessionBootstrap(h.context, h.frame(0), h_welcomed));
    const auto refused = rt::advanceSessionBootstrap(h.context, h.frame(0), h_welcomed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lib::Error::TcpRecvBufferFull);
    EXPECT_EQ(log.lines(), Strings{"tcp recv buffer full used=3"});

    SessionFixture g;
    // The buffer is already full before any read, so a single poll refuses without touching the
    // stream.
    g.context.tcp_recv_length = rt::tcp_recv_buffer_size;
    const auto full = rt::pollTcpOnce(g.context);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), lib::Error::TcpRecvBufferFull);
    EXPECT_EQ(log.lines(), Strings{"tcp recv buffer full used=4096"});
}

// Unloading chunk A leaves no chunk loaded, so the disconnect is treated as a bootstrap-time
// error. A GPU upload is still pending afterwards.
TEST(SessionStream, DisconnectAfterEveryChunkIsUnloadedEndsTheUpdate) {
    SessionFixture f;
    bootstrap(f);
    f.stream.push(streamBytes(f.b["horizon_unload_a"]));
    f.stream.push(streamDisconnect());
    LogCapture log;
    const auto result = rt::pumpTcp(f.context, f.frame(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lib::Error::TcpDisconnected);
    EXPECT_EQ(log.lines(), (Strings{"chunk unloaded (0,0,0)", "tcp disconnected during bootstrap recv=0"}));
    EXPECT_FALSE(rt::hasLoadedChunk(f.context.chunk_state));
    EXPECT_TRUE(f.context.pending_gpu_upload);
}

TEST(SessionStream, HelloFailuresCloseTheStream) {
    SessionFixture f;
    // The fake stream refuses sends, so the hello fails. The test expects SendFailed, a log of the
    // 134 hello bytes, and the harness stream handle 7 closed.
    f.stream.send_ok = false;
    LogCapture log;
    const auto result = rt::beginSession(f.context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lib::Error::SendFailed);
    EXPECT_EQ(log.lines(), Strings{"send failed hello bytes=134"});
    EXPECT_EQ(f.stream.closed_handles, std::vector<std::uint64_t>{7});
}

// ---- The signed content index ----

struct IndexCase {
    // One row of the content index table. body names a session fixture, and an empty name serves
    // an empty body instead of a lookup. signature names the signature bytes. signature_length is
    // the size the signature is cut or padded to. verified is the expected outcome.
    std::string name;
    std::string body; // session bytes name, "" for an empty body
    std::string signature;
    std::size_t signature_length; // the signature cut or grown to this
    bool verified;
};

// Only a 64-byte signature from the session key, over a body of at most 960 bytes with good magic,
// verifies. Every failure must return WorldNotReady, log nothing and leave content_index_count at
// 0.
TEST(ContentIndex, SignatureAndSizeTable) {
    const std::vector<IndexCase> cases = {
        {"the signed index", "index", "index_sig", 64, true},
        {"signature of 63 bytes", "index", "index_sig", 63, false},
        {"signature of 65 bytes", "index", "index_sig", 65, false},
        {"another key's signature", "index", "index_sig_other_key", 64, false},
        {"an empty body", "", "index_empty_sig", 64, false},
        {"a body of 960 bytes", "index_960", "index_960_sig", 64, true},
        {"a body of 961 bytes", "index_961", "index_961_sig", 64, false},
        {"bad magic, signed", "index_bad_magic", "index_bad_magic_sig", 64, false},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // The empty name cannot go through f.b, whose operator[] throws for unknown names, so an
        // empty Bytes is served directly.
        f.http.serve("/content/index", c.body.empty() ? Bytes{} : f.b[c.body]);
        Bytes signature = f.b[c.signature];
        // Cutting to 63 drops the last byte. Growing to 65 appends one 0x5A byte.
        signature.resize(c.signature_length, 0x5A);
        f.http.serve("/content/index.sig", signature);
        LogCapture log;
        const auto result = rt::fetchAndVerifyContentIndex(f.context);
        EXPECT_EQ(result.has_value(), c.verified);
        if (c.verified) {
            EXPECT_EQ(log.lines(), Strings{"content.index verified (" +
                                           std::to_string(f.context.content_index_count) + ")"});
            EXPECT_GT(f.context.content_index_count, 0u);
        } else {
            EXPECT_EQ(result.error(), lib::Error::WorldNotReady);
            EXPECT_EQ(log.lines(), Strings{});
            EXPECT_EQ(f.context.content_index_count, 0u);
        }
    }
}

// The welcome's token is stored before the index check fails. The input sampler stays not ready
// and the avatar prefab stays 0, and pumpTcp reports WorldNotReady.
TEST(ContentIndex, AWelcomeWhoseIndexFailsLogsAndKeepsItsSessionFields) {
    SessionFixture f;
    f.http.serve("/content/index.sig", f.b["index_sig_other_key"]);
    f.stream.push(streamBytes(f.b["welcome"]));
    LogCapture log;
    const auto result = rt::pumpTcp(f.context, f.frame(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lib::Error::WorldNotReady);
    EXPECT_EQ(log.lines(), Strings{"content.index verification failed"});
    EXPECT_EQ(f.context.session_token, f.b.values["token"].get<std::uint64_t>());
    EXPECT_FALSE(f.context.input_sampler_ready);
    EXPECT_EQ(f.context.avatar_prefab_id, 0);
}

TEST(ContentIndex, NoIndexIsAcceptedBeforeTheKeyIsLoaded) {
    SessionFixture f;
    // With the key marked unloaded, verification fails before any HTTP request is made.
    f.context.index_public_key_loaded = false;
    EXPECT_FALSE(rt::fetchAndVerifyContentIndex(f.context));
    EXPECT_EQ(f.http.requestCount(), 0u);
}

// The first welcome points at content.test:8080 without TLS and fetches the index and signature,
// which are requests 0 and 1. welcome_tls switches the server, and requests 2 and 3 refetch both
// from cdn.example:9443 over TLS. The sampler's flush counter follows the frame counter of 500.
TEST(ContentIndex, ASecondWelcomeSwitchesTheContentServerAndVerifiesAgain) {
    SessionFixture f;
    f.stream.push(streamBytes(f.b["welcome"]));
    ASSERT_TRUE(rt::pumpTcp(f.context, f.frame(0)));
    EXPECT_EQ(runtime_harness::textOf(std::span(f.context.cdn_host).first(f.context.cdn_host_length)),
              "content.test");
    EXPECT_EQ(f.context.cdn_port, 8080);
    EXPECT_FALSE(f.context.cdn_use_tls);
    f.stream.push(streamBytes(f.b["welcome_tls"]));
    ASSERT_TRUE(rt::pumpTcp(f.context, f.frame(500)));
    EXPECT_EQ(runtime_harness::textOf(std::span(f.context.cdn_host).first(f.context.cdn_host_length)),
              "cdn.example");
    EXPECT_EQ(f.context.cdn_port, 9443);
    EXPECT_TRUE(f.context.cdn_use_tls);
    ASSERT_EQ(f.http.requestCount(), 4u);
    EXPECT_EQ(f.http.requests[2].host, "cdn.example");
    EXPECT_EQ(f.http.requests[2].port, 9443);
    EXPECT_TRUE(f.http.requests[2].use_tls);
    EXPECT_EQ(f.http.requests[2].path, "/content/index");
    EXPECT_EQ(f.http.requests[3].path, "/content/index.sig");
    EXPECT_EQ(f.context.input_sampler.last_flush_counter, 500);
}

TEST(ContentIndex, UrlFormsIntoTheContext) {
    struct Row {
        std::string url;
        bool parsed;
        std::string host;
        std::uint16_t port;
        bool tls;
    };
    // An https scheme selects TLS. A bare host gets port 80 without TLS. Port 99999 and a
    // 70-character host are refused, and the context keeps the localhost:8080 defaults set by
    // initDefaults.
    const std::vector<Row> rows = {
        {"https://cdn.example:9443/x", true, "cdn.example", 9443, true},
        {"cdn.example", true, "cdn.example", 80, false},
        {"http://h:99999", false, "localhost", 8080, false},
        {"http://" + std::string(70, 'h'), false, "localhost", 8080, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        SessionFixture f;
        ASSERT_TRUE(rt::initDefaults(f.context));
        // The URL sits in a zero-filled 128-byte field, and its real length is passed separately.
        std::array<std::uint8_t, 128> field{};
        std::copy(row.url.begin(), row.url.end(), field.begin());
        EXPECT_EQ(rt::parseCdnUrlIntoContext(f.context, field, static_cast<std::uint16_t>(row.url.size())),
                  row.parsed);
        EXPECT_EQ(runtime_harness::textOf(std::span(f.context.cdn_host).first(f.context.cdn_host_length)),
                  row.host);
        EXPECT_EQ(f.context.cdn_port, row.port);
        EXPECT_EQ(f.context.cdn_use_tls, row.tls);
    }
}

// ---- Appearances ----

TEST(Appearances, TableAndTints) {
    SessionFixture f;
    // Entity id 0 is never stored.
    rt::rememberAppearance(f.context, 0, 4);
    EXPECT_EQ(f.context.appearance_count, 0);
    // Ids 1 to 17 against a 16-slot table: the 17th is dropped. Id 3 is then updated in place even
    // though the table is full.
    for (std::uint32_t id = 1; id <= 17; ++id) {
        rt::rememberAppearance(f.context, id, static_cast<std::uint8_t>(id % 16));
    }
    EXPECT_EQ(f.context.appearance_count, 16);
    EXPECT_FALSE(rt::lookupAppearance(f.context, 17));
    rt::rememberAppearance(f.context, 3, 9);
    EXPECT_EQ(rt::lookupAppearance(f.context, 3), 9);

    // Entity 0 is nobody, even while the player id is still 0 before a welcome.
    const auto materials = f.context.scene.materials.count;
    // Applying a tint to entity 0 changes neither the avatar colour nor the material count.
    rt::applyAppearanceTint(f.context, 0, 4);
    EXPECT_EQ(f.context.avatar_color_index, 0);
    EXPECT_EQ(f.context.scene.materials.count, materials);
}

TEST(Appearances, PaletteMaterialsAreSharedAndABadIndexTakesEntryZeroLoggedOnce) {
    SessionFixture f;
    // Asking again for index 5 returns the same material.
    const auto five = rt::ensurePaletteMaterial(f.context, 5);
    ASSERT_TRUE(five);
    EXPECT_EQ(rt::ensurePaletteMaterial(f.context, 5), *five);
    const auto count = f.context.scene.materials.count;
    LogCapture log;
    // Index 16 is out of range and falls back to palette entry 0, creating that one material.
    // Later requests for 0 and 255 return the same material, and the warning appears only once.
    const auto bad = rt::ensurePaletteMaterial(f.context, 16);
    ASSERT_TRUE(bad);
    EXPECT_EQ(f.context.scene.materials.count, count + 1);
    EXPECT_EQ(rt::ensurePaletteMaterial(f.context, 0), *bad);
    EXPECT_EQ(rt::ensurePaletteMaterial(f.context, 255), *bad);
    EXPECT_EQ(log.lines(), Strings{"palette colour invalid index=16, using 0"});
    const lib::color::Color colour = f.context.scene.materials.color[*bad];
    EXPECT_EQ(colour.r, common::simulation::color::colors[0].r);
}

// ---- The index key setting, read from the process environment ----

// Runs this test program again with only the given environment, to read the setting there.
test_support::ChildRun readSettingInChild(const std::vector<std::string>& environment) {
    std::vector<std::string> env = environment;
    // Relaunches this binary with only the disabled child test selected and the given list as its
    // whole environment.
    return test_support::execChild("/proc/self/exe",
                                   {"session_test", "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=IndexKeySetting.DISABLED_ChildReport"}, env);
}

// Run only by IndexKeySetting.Table, in a child with the environment under test.
TEST(IndexKeySetting, DISABLED_ChildReport) {
    // The report sits between @@ markers: the key in lowercase hex, or "refused" and the error
    // name, then each log line after "|". The markers let the parent find it amid gtest output.
    LogCapture log;
    const auto key = rt::readIndexPublicKeySetting();
    std::printf("@@");
    if (key) {
        for (std::uint8_t byte : *key) {
            std::printf("%02x", byte);
        }
    } else {
        std::printf("refused %s", std::string(lib::errorName(key.error())).c_str());
    }
    for (const std::string& line : log.lines()) {
        std::printf("|%s", line.c_str());
    }
    std::printf("@@\n");
}

TEST(IndexKeySetting, Table) {
    const std::string valid = session_support::sessionBytes().public_key_hex;
    // An uppercase key must be accepted and reported in lowercase.
    std::string upper = valid;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::string default_hex;
    // The built-in key in lowercase hex, which the reader returns when the setting is unset or
    // empty.
    for (std::uint8_t byte : rt::default_index_public_key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        default_hex += two;
    }
    const std::string refused =
        "refused InvalidAccessKey|CLIENT_INDEX_PUBLIC_KEY refused: not 64 hexadecimal digits (len=";
    const std::string unreadable =
        "refused InvalidAccessKey|CLIENT_INDEX_PUBLIC_KEY unreadable: environment at least 262144 bytes";
    // Fillers that take the environment read to its limit (one entry may hold at most 128 KiB).
    std::vector<std::string> full;
    // Each filler is "FILLx=" plus 100000 bytes, 100006 in all and under the 128 KiB limit per
    // entry. Three of them make 300018 bytes, past the 262144-byte read limit.
    for (char fill : {'a', 'b', 'c'}) {
        full.push_back(std::string("FILL") + fill + "=" + std::string(100000, fill));
    }
    // Placing the key after the fillers hides it beyond the limit. Placing it first, in
    // before_limit, keeps it readable.
    std::vector<std::string> past_limit = full;
    past_limit.push_back("CLIENT_INDEX_PUBLIC_KEY=" + valid);
    std::vector<std::string> before_limit = {"CLIENT_INDEX_PUBLIC_KEY=" + valid};
    before_limit.insert(before_limit.end(), full.begin(), full.end());
    struct Row {
        std::vector<std::string> env;
        std::string report;
    };
    // A leading space still gives 64 characters, but not all of them are hex digits. The refusal
    // reports the value's length: 63, 65, 64 or 5064.
    const std::vector<Row> rows = {
        {{}, default_hex},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + valid}, valid},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + upper}, valid},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + valid.substr(1)}, refused + "63)"},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + valid + "0"}, refused + "65)"},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + valid.substr(2) + "zz"}, refused + "64)"},
        {{"CLIENT_INDEX_PUBLIC_KEY= " + valid.substr(1)}, refused + "64)"},
        // An empty value is unset, as the environment reader has it for every variable; one
        // longer than any buffer is not.
        {{"CLIENT_INDEX_PUBLIC_KEY="}, default_hex},
        {{"CLIENT_INDEX_PUBLIC_KEY=" + valid + std::string(5000, '0')}, refused + "5064)"},
        // A value the environment read cannot see is never replaced by the built-in key.
        {past_limit, unreadable},
        {full, unreadable},
        {before_limit, valid},
    };
    for (const Row& row : rows) {
        // Only the first 100 characters go into the trace, so the filler rows stay readable.
        SCOPED_TRACE(row.env.empty() ? "unset" : row.env[0].substr(0, 100));
        const test_support::ChildRun run = readSettingInChild(row.env);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const auto start = run.output.find("@@");
        // The second marker is searched for after the first, so the report is whatever lies
        // between them.
        const auto end = run.output.find("@@", start + 2);
        ASSERT_NE(end, std::string::npos) << run.output;
        EXPECT_EQ(run.output.substr(start + 2, end - start - 2), row.report);
    }
}

// The built-in key must differ from the per-run fixture key, so an index signed by the fixture key
// fails verification under the built-in key.
TEST(IndexKeySetting, TheBuiltInKeyIsNotTheTestKey) {
    const auto& b = session_support::sessionBytes();
    EXPECT_NE(rt::default_index_public_key, b.public_key);
    // The built-in key does not verify an index signed by a key made here.
    SessionFixture f;
    f.context.index_public_key = rt::default_index_public_key;
    EXPECT_FALSE(rt::fetchAndVerifyContentIndex(f.context));
}

} // namespace
