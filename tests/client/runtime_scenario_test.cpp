// One scripted session end to end over the harness fakes: hello, bootstrap with the signed
// index and a chunk, frames with the avatar, a dynamic entity, state deltas from the right
// and wrong senders, input datagrams, reconciliation with replay, an unload, a disconnect;
// then a second client over the same disk cache. The runtime's invariants are checked after
// every step and the log lines are asserted exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/runtime_input.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"
#include "client/session_support.hpp"
#include "client/runtime_update.hpp"
#include "common/simulation/locomotion.hpp"

namespace {

namespace rt = client::runtime;
namespace locomotion = common::simulation::locomotion;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::streamBytes;
using runtime_harness::streamDisconnect;
using session_support::join;
using Strings = std::vector<std::string>;

constexpr std::uint16_t foreign_port = 9999;

struct Client : runtime_harness::RuntimeFixture {
    const session_support::SessionBytes& b = session_support::sessionBytes();
    LogCapture log;

    Client() {
        session_support::serveContent(http, b);
        connect();
        rt::setServerAddress(context, session_support::server_address);
    }

    rt::FrameInput frame(std::int64_t counter, rt::Input input = {}) {
        return rt::FrameInput{counter, 1000000, &memory.scratch, 0.01f, {1280, 720}, input};
    }

    // Steps the bootstrap as start-up does, with one frame input for every step.
    void bootstrap() {
        bool welcomed = false;
        const rt::FrameInput start = frame(0);
        for (int step = 0; step < 10 && !rt::sessionBootstrapComplete(context, welcomed); ++step) {
            const auto stepped = rt::advanceSessionBootstrap(context, start, welcomed);
            ASSERT_TRUE(stepped) << lib::errorName(stepped.error());
            ASSERT_TRUE(checkRuntimeInvariants(context));
        }
        ASSERT_TRUE(rt::sessionBootstrapComplete(context, welcomed));
    }

    rt::FrameOutput update(std::int64_t counter, rt::Input input = {}) {
        rt::FrameOutput out{};
        const auto updated = rt::update(context, client::render::coordinate::default_coordinate_context,
                                        frame(counter, input), out);
        EXPECT_TRUE(updated) << lib::errorName(updated.error());
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return out;
    }

    void pushDatagram(const std::string& name, std::uint16_t port) {
        datagram.push(b[name], session_support::server_address, session_support::networkPort(port));
    }
};

std::uint16_t serverPort() {
    return session_support::sessionBytes().values["udp_port"].get<std::uint16_t>();
}

Strings paths(const runtime_harness::FakeHttp& http, std::size_t from = 0) {
    Strings out;
    for (std::size_t i = from; i < http.requests.size(); ++i) {
        out.push_back(http.requests[i].path);
    }
    return out;
}

// The kinematics' fields that reconciliation and movement write.
void expectKinematics(const locomotion::PlayerKinematics& actual, const locomotion::PlayerKinematics& expected) {
    EXPECT_EQ(actual.position_x, expected.position_x);
    EXPECT_EQ(actual.position_y, expected.position_y);
    EXPECT_EQ(actual.position_z, expected.position_z);
    EXPECT_EQ(actual.look_yaw, expected.look_yaw);
    EXPECT_EQ(actual.look_pitch, expected.look_pitch);
    EXPECT_EQ(actual.velocity_y, expected.velocity_y);
}

void runScenario() {
    const auto& b = session_support::sessionBytes();
    const auto token = b.values["token"].get<std::uint64_t>();
    const auto tick = b.values["tick"].get<std::uint32_t>();
    Client c;

    // The index key and the access key come from the settings this process started with.
    ASSERT_TRUE(rt::loadIndexPublicKey(c.context));
    EXPECT_EQ(c.context.index_public_key, b.public_key);

    // Hello: type 1, length 131, version 4, "kilo" zero-padded, the access key setting.
    ASSERT_TRUE(rt::beginSession(c.context));
    ASSERT_EQ(c.stream.sends.size(), 1u);
    const Bytes& hello = c.stream.sends[0];
    EXPECT_EQ(hello, b["hello_scenario"]);
    ASSERT_EQ(hello.size(), 134u);
    EXPECT_EQ(hello[0], 1);
    EXPECT_EQ(hello[1] * 256 + hello[2], 131);
    EXPECT_EQ(hello[3], 4);
    EXPECT_EQ(hello[4], 4);
    EXPECT_EQ(runtime_harness::textOf(std::span(hello).subspan(5, 64)), std::string("kilo") + std::string(60, '\0'));
    const std::string access_key = b.values["access_key"].get<std::string>();
    EXPECT_EQ(hello[69], access_key.size());
    EXPECT_EQ(runtime_harness::textOf(std::span(hello).subspan(70, access_key.size())), access_key);
    EXPECT_TRUE(checkRuntimeInvariants(c.context));

    // The welcome split across two reads, then an appearance and a manifest loading chunk A.
    const Bytes& welcome = b["welcome"];
    c.stream.push(streamBytes(Bytes(welcome.begin(), welcome.begin() + 100)));
    c.stream.push(streamBytes(join({Bytes(welcome.begin() + 100, welcome.end()), b["appearance_other_7"],
                                    b["horizon_load_a"]})));
    c.log.lines();
    c.bootstrap();
    EXPECT_EQ(c.log.lines(), (Strings{"content.index verified (4)", "welcome token=0x************7788",
                                      "chunk loaded (0,0,0)"}));
    EXPECT_EQ(paths(c.http), (Strings{"/content/index", "/content/index.sig", "/chunk/0_0_0", "/prefab/spawn",
                                      "/mesh/room", "/material/red"}));
    EXPECT_EQ(c.files.writes, Strings{"/game/cache/chunk/0_0_0.chunk"});
    EXPECT_EQ(c.files.files.at("/game/cache/chunk/0_0_0.chunk"), b["chunk_a"]);
    EXPECT_EQ(c.context.session_token, token);
    EXPECT_EQ(c.context.server_udp_port, serverPort());
    EXPECT_EQ(c.context.last_applied_tick, tick);
    EXPECT_EQ(c.context.player_entity_id, 42u);
    EXPECT_EQ(c.context.content_index_count, 4u);
    EXPECT_TRUE(c.context.input_sampler_ready);
    EXPECT_EQ(c.context.input_sampler.next_tick_id, tick + 1);
    EXPECT_EQ(c.context.scene.instances.count, 1u);
    EXPECT_FALSE(c.context.has_avatar_instance);

    // Frame 1: state deltas from the server, one with another token, a malformed one and one
    // from a foreign port; the avatar is fetched and tinted; entity 77 spawns in slot 1 and
    // reuses the avatar's cached mesh.
    c.pushDatagram("delta_spawn_other", serverPort());
    c.pushDatagram("delta_wrong_token", serverPort());
    c.pushDatagram("datagram_malformed", serverPort());
    c.pushDatagram("delta_foreign", foreign_port);
    std::size_t requests = c.http.requestCount();
    rt::FrameOutput out = c.update(10000);
    EXPECT_EQ(c.log.lines(), Strings{"client udp malformed datagram len=5"});
    EXPECT_EQ(paths(c.http, requests), (Strings{"/prefab/avatar", "/mesh/avatar", "/material/blue", "/material/blue"}));
    ASSERT_TRUE(out.frame_draws);
    EXPECT_EQ(out.materials, &c.context.scene.materials);
    EXPECT_EQ(out.frame_draws->count, 5u); // chunk A's one part, two for the avatar, two for entity 77
    ASSERT_TRUE(out.gpu_upload_vertices);
    EXPECT_EQ(out.gpu_upload_vertices->size(), 9u);
    EXPECT_FALSE(out.should_quit);
    EXPECT_TRUE(c.datagram.sends.empty());
    const auto& slots = c.context.entity_table.slots;
    EXPECT_EQ(slots[1].lifecycle, client::dynamic_entities::Lifecycle::active);
    EXPECT_EQ(slots[1].entity_id, 77u);
    EXPECT_EQ(slots[1].pose.position_x, 1.5f);
    EXPECT_EQ(slots[1].pose.position_z, 2.0f);
    EXPECT_EQ(slots[2].lifecycle, client::dynamic_entities::Lifecycle::inactive); // wrong token
    EXPECT_EQ(slots[3].lifecycle, client::dynamic_entities::Lifecycle::inactive); // foreign sender
    ASSERT_TRUE(c.context.has_avatar_instance);
    EXPECT_EQ(c.context.avatar_instance_index, 1u);
    ASSERT_TRUE(slots[1].has_instance);
    EXPECT_EQ(slots[1].instance_index, 2u);
    const auto& instances = c.context.scene.instances;
    EXPECT_EQ(instances.object_index[1], instances.object_index[2]); // one mesh 3 object
    ASSERT_TRUE(instances.has_material_override[1]);
    ASSERT_TRUE(instances.has_material_override[2]);
    EXPECT_EQ(c.context.scene.materials.color[instances.material_override[1]].b,
              common::simulation::color::colors[5].b);
    EXPECT_EQ(c.context.scene.materials.color[instances.material_override[2]].r,
              common::simulation::color::colors[7].r);
    EXPECT_EQ(c.context.palette_material_indices[5], instances.material_override[1]);
    EXPECT_EQ(c.context.palette_material_indices[7], instances.material_override[2]);

    // Frames 2 to 4 at 10 ms with a 1 MHz counter: an input datagram every second frame,
    // ticks newest first, to the server's address and UDP port; forward held.
    rt::Input forward{};
    forward.move_forward = true;
    out = c.update(20000, forward);
    EXPECT_TRUE(out.frame_draws);
    EXPECT_FALSE(out.gpu_upload_vertices);
    EXPECT_EQ(c.datagram.sends.size(), 1u);
    out = c.update(30000, forward);
    EXPECT_EQ(c.datagram.sends.size(), 1u);
    out = c.update(40000, forward);
    ASSERT_EQ(c.datagram.sends.size(), 2u);
    const std::vector<std::vector<std::uint32_t>> sent_ticks = {{tick + 1, 0, 0, 0}, {tick + 2, tick + 1, 0, 0}};
    for (std::size_t i = 0; i < 2; ++i) {
        const runtime_harness::Datagram& sent = c.datagram.sends[i];
        EXPECT_EQ(sent.address, session_support::server_address);
        EXPECT_EQ(sent.port, session_support::networkPort(serverPort()));
        ASSERT_EQ(sent.data.size(), 107u);
        const auto decoded = protocol_fixtures::decodeWithPython("input-datagram", sent.data);
        ASSERT_FALSE(decoded.contains("rejected")) << decoded.dump();
        EXPECT_EQ(decoded["session_token"].get<std::uint64_t>(), token);
        std::vector<std::uint32_t> ticks;
        for (const auto& state : decoded["history"]) {
            ticks.push_back(state["tick_id"].get<std::uint32_t>());
        }
        EXPECT_EQ(ticks, sent_ticks[i]);
        EXPECT_EQ(decoded["history"][0]["keys"].get<int>(), 1);
    }
    EXPECT_EQ(c.log.lines(), Strings{});

    // Frame 5: the server's pose for the player at tick T+1; the input of T+2 is replayed
    // for 1/60 s, then this frame's look and movement follow.
    c.pushDatagram("delta_player_t1", serverPort());
    locomotion::PlayerKinematics expected = c.context.kinematics;
    c.update(50000, forward);
    const auto& player_slot = slots[0];
    ASSERT_EQ(player_slot.entity_id, 42u);
    EXPECT_EQ(player_slot.pose.position_x, 33.5f);
    EXPECT_EQ(player_slot.pose.position_z, 31.0f);
    EXPECT_FALSE(player_slot.has_instance); // the player is drawn as the avatar only
    EXPECT_EQ(c.context.last_applied_tick, tick + 1);
    expected.position_x = player_slot.pose.position_x;
    expected.position_y = player_slot.pose.position_y;
    expected.position_z = player_slot.pose.position_z;
    locomotion::setLookFromQuaternion(expected, player_slot.pose.orientation);
    expected.velocity_y = 0.0f;
    locomotion::applyMovement(expected, locomotion::movementInputFromActionMask(0x0001), 1.0f / 60.0f);
    locomotion::applyLook(expected, 0, 0);
    locomotion::applyMovement(expected, rt::movementInputFrom(forward), 0.01f);
    expectKinematics(c.context.kinematics, expected);
    EXPECT_NEAR(c.context.kinematics.look_yaw, 1.5707964f, 1e-5f);

    // Frame 6: a newer pose for the player whose chunk owner is outside the horizon does not
    // reconcile: the tick stays and only local movement happens.
    c.pushDatagram("delta_player_unresolved", serverPort());
    expected = c.context.kinematics;
    c.update(60000, forward);
    EXPECT_EQ(c.context.last_applied_tick, tick + 1);
    locomotion::applyLook(expected, 0, 0);
    locomotion::applyMovement(expected, rt::movementInputFrom(forward), 0.01f);
    expectKinematics(c.context.kinematics, expected);
    EXPECT_EQ(c.log.lines(), Strings{});

    // Frame 7: a manifest unloads chunk A (instance 0) and loads chunk B: the avatar and the
    // entity move down one place, chunk B's instance comes last.
    c.stream.push(streamBytes(b["horizon_unload_a_load_b"]));
    requests = c.http.requestCount();
    out = c.update(70000);
    EXPECT_EQ(c.log.lines(), (Strings{"chunk unloaded (0,0,0)", "chunk loaded (1,0,0)"}));
    EXPECT_EQ(paths(c.http, requests), (Strings{"/chunk/1_0_0", "/prefab/spawn"}));
    EXPECT_EQ(c.context.avatar_instance_index, 0u);
    EXPECT_EQ(slots[1].instance_index, 1u);
    ASSERT_EQ(c.context.chunk_state.loaded_count, 1u);
    EXPECT_EQ(c.context.chunk_state.loaded[0].chunk_id.x, 1);
    EXPECT_EQ(c.context.chunk_state.loaded[0].instances[0].instance_index, 2u);
    EXPECT_EQ(c.context.scene.instances.count, 3u);
    EXPECT_TRUE(out.gpu_upload_vertices);

    // Frames 8 and 9: the game connection is lost while a chunk is loaded; the loss is
    // logged once, though every frame finds it again, and drawing goes on.
    c.stream.push(streamDisconnect());
    c.stream.push(streamDisconnect());
    out = c.update(80000);
    EXPECT_TRUE(out.frame_draws);
    out = c.update(90000);
    EXPECT_TRUE(out.frame_draws);
    EXPECT_EQ(c.stream.script.size(), 0u);
    EXPECT_EQ(c.log.lines(), (Strings{"tcp disconnected recv=0"}));

    // A second client over the same disk cache: the cached chunk's hash matches the
    // manifest, so no chunk is requested.
    Client second;
    second.files.files = c.files.files;
    ASSERT_TRUE(rt::loadIndexPublicKey(second.context));
    ASSERT_TRUE(rt::beginSession(second.context));
    second.stream.push(streamBytes(join({b["welcome"], b["horizon_load_a"]})));
    second.log.lines();
    second.bootstrap();
    EXPECT_EQ(second.http.requestCount("/chunk/0_0_0"), 0u);
    EXPECT_EQ(second.files.reads, Strings{"/game/cache/chunk/0_0_0.chunk"});
    EXPECT_TRUE(second.files.writes.empty());
    EXPECT_EQ(second.log.lines(), (Strings{"content.index verified (4)", "welcome token=0x************7788",
                                           "chunk loaded (0,0,0)"}));

    // Once its only chunk is unloaded, a lost connection ends the second client's update.
    second.stream.push(streamBytes(b["horizon_unload_a"]));
    second.stream.push(streamDisconnect());
    rt::FrameOutput last{};
    const auto ended = rt::update(second.context, client::render::coordinate::default_coordinate_context,
                                  second.frame(10000), last);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), lib::Error::TcpDisconnected);
    EXPECT_FALSE(last.frame_draws);
    EXPECT_TRUE(checkRuntimeInvariants(second.context));
    EXPECT_EQ(second.log.lines(), (Strings{"chunk unloaded (0,0,0)", "tcp disconnected during bootstrap recv=0"}));
}

// The scenario itself, run in a child started with the settings it reads at start-up.
TEST(RuntimeScenario, DISABLED_InChild) { runScenario(); }

TEST(RuntimeScenario, OneScriptedSession) {
    const auto& b = session_support::sessionBytes();
    const std::filesystem::path fixtures =
        std::filesystem::path(GAME_BINARY_DIR) / ("session-fixtures-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(fixtures);
        out << b.text;
    }
    const test_support::ChildRun run = test_support::execChild(
        "/proc/self/exe",
        {"runtime_scenario_test", "--gtest_also_run_disabled_tests", "--gtest_filter=RuntimeScenario.DISABLED_InChild"},
        std::vector<std::string>{"CLIENT_INDEX_PUBLIC_KEY=" + b.public_key_hex,
                                 "CLIENT_ACCESS_KEY=" + b.values["access_key"].get<std::string>(),
                                 std::string(session_support::fixtures_file_variable) + "=" + fixtures.string(),
                                 "PATH=/usr/bin:/bin"});
    std::filesystem::remove(fixtures);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
