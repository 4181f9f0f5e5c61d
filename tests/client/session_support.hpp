// Shared by the session tests: the bytes of one scripted session from
// tools/fixtures/session_fixtures.py (the project's writers and codec, a key pair made per
// run), a context on the runtime harness with the content server's files served, and
// frame inputs.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "client/runtime_frame.hpp"
#include "client/runtime_session.hpp"
#include "client/runtime_harness.hpp"
#include "common/network/protocol/protocol_fixtures.hpp"
#include "support/exec_child.hpp"

namespace session_support {

using runtime_harness::Bytes;
using nlohmann::json;

inline constexpr const char* fixtures_file_variable = "GAME_SESSION_FIXTURES";

struct SessionBytes {
    std::string text; // the writer's JSON, as printed
    json values;
    std::string public_key_hex;
    std::array<std::uint8_t, 32> public_key;
    std::map<std::string, Bytes> bytes;

    const Bytes& operator[](const std::string& name) const {
        const auto found = bytes.find(name);
        if (found == bytes.end()) {
            throw std::runtime_error("no session bytes " + name);
        }
        return found->second;
    }
};

inline Bytes fromHex(const std::string& hex) { return protocol_fixtures::fromHex(hex); }

inline SessionBytes parse(const std::string& text) {
    SessionBytes out;
    out.text = text;
    const json all = json::parse(text);
    out.values = all.at("values");
    out.public_key_hex = all.at("public_key").get<std::string>();
    const Bytes key = fromHex(out.public_key_hex);
    std::copy(key.begin(), key.end(), out.public_key.begin());
    for (const auto& [name, hex] : all.at("bytes").items()) {
        out.bytes[name] = fromHex(hex.get<std::string>());
    }
    return out;
}

// Once per process: from the file a parent test handed over, else from a fresh run of the
// writer.
inline const SessionBytes& sessionBytes() {
    static const SessionBytes loaded = [] {
        if (const char* path = std::getenv(fixtures_file_variable)) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return parse(text.str());
        }
        const std::string command = "exec /usr/bin/python3 '" + std::string(GAME_SOURCE_DIR) +
                                    "/tools/fixtures/session_fixtures.py'";
        const test_support::ChildRun run = test_support::execChild("/bin/sh", {"sh", "-c", command});
        if (run.exit_code != 0) {
            throw std::runtime_error("session fixture writer failed");
        }
        return parse(run.output);
    }();
    return loaded;
}

inline std::span<const std::uint8_t> span(const Bytes& bytes) { return bytes; }

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

inline constexpr std::uint32_t server_address = 0x0100007F; // 127.0.0.1
// One second of the fixture's clock: frame inputs count microseconds.
inline constexpr std::int64_t second = 1000000;
inline std::uint16_t networkPort(std::uint16_t port) { return static_cast<std::uint16_t>((port >> 8) | (port << 8)); }

// The content server's files under the client's names.
inline void serveContent(runtime_harness::FakeHttp& http, const SessionBytes& b) {
    http.serve("/content/index", b["index"]);
    http.serve("/content/index.sig", b["index_sig"]);
    http.serve("/mesh/room", b["mesh_room"]);
    http.serve("/mesh/avatar", b["mesh_avatar"]);
    http.serve("/material/red", b["material_red"]);
    http.serve("/material/blue", b["material_blue"]);
    http.serve("/prefab/spawn", b["prefab_spawn"]);
    http.serve("/prefab/avatar", b["prefab_avatar"]);
    http.serve("/chunk/0_0_0", b["chunk_a"]);
    http.serve("/chunk/1_0_0", b["chunk_b"]);
}

// A wired context with the session's key, connected, the server address set.
struct SessionFixture : runtime_harness::RuntimeFixture {
    const SessionBytes& b = sessionBytes();

    SessionFixture() {
        context.index_public_key = b.public_key;
        context.index_public_key_loaded = true;
        serveContent(http, b);
        connect();
        client::runtime::setServerAddress(context, server_address);
    }

    // The content holds' clock follows the frames, never backwards: a stalled request may
    // have moved it past the frame's counter.
    client::runtime::FrameInput frame(std::int64_t counter, float dt = 0.01f,
                                      client::runtime::Input input = {}) {
        clock.now = std::max(clock.now, counter);
        return client::runtime::FrameInput{counter, second, &memory.scratch, dt, {1280, 720}, input};
    }

    // The welcome and a manifest for chunk A, stepped until the session is up.
    void bootstrap() {
        stream.push(runtime_harness::streamBytes(join({b["welcome"], b["horizon_load_a"]})));
        bool welcomed = false;
        for (int step = 0; step < 10 && !client::runtime::sessionBootstrapComplete(context, welcomed); ++step) {
            ASSERT_TRUE(client::runtime::advanceSessionBootstrap(context, frame(0), welcomed));
        }
        ASSERT_TRUE(client::runtime::sessionBootstrapComplete(context, welcomed));
    }

    void pushDatagram(const std::string& name, std::uint16_t port = 0) {
        datagram.push(b[name], server_address,
                      networkPort(port != 0 ? port : b.values["udp_port"].get<std::uint16_t>()));
    }
};

} // namespace session_support
