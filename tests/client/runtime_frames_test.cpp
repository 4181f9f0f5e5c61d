// Frames after the bootstrap: the state-delta drain and reconciliation, input sending, the
// avatar instance, and dynamic-entity instances with their reclaim.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime_entities.hpp"
#include "client/runtime_input.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_content.hpp"
#include "client/runtime_session.hpp"
#include "client/session_support.hpp"
#include "client/runtime_update.hpp"
#include "common/simulation/locomotion.hpp"

namespace {

namespace rt = client::runtime;
namespace de = client::dynamic_entities;
namespace locomotion = common::simulation::locomotion;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using session_support::second;
using session_support::SessionFixture;
using Strings = std::vector<std::string>;

struct Frames : SessionFixture {
    std::uint32_t tick = b.values["tick"].get<std::uint32_t>();

    // A spawn record for `slot` straight into the entity table, at the horizon's centre.
    void spawn(std::uint8_t slot, std::uint32_t entity, std::uint16_t prefab) {
        namespace sd = common::network::protocol::state_delta;
        sd::ChangeRecord record{};
        record.slot_index = slot;
        record.change_mask = sd::change_spawn;
        record.body.entity_id = entity;
        record.body.prefab_id = prefab;
        record.body.chunk_owner_id = 4;
        record.body.position_y = 1650;
        de::applyStateDelta(context.entity_table, sd::StateDelta{{&record, 1}, tick, 0xFFFF}, 0.01f);
    }

    [[nodiscard]] lib::Result<void> poll(std::int64_t counter = 0) {
        const auto result = rt::pollStateDelta(context, frame(counter));
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return result;
    }

    rt::FrameOutput update(std::int64_t counter, rt::Input input = {}) {
        rt::FrameOutput out{};
        const auto result =
            rt::update(context, client::render::coordinate::default_coordinate_context, frame(counter, 0.01f, input), out);
        EXPECT_TRUE(result) << lib::errorName(result.error());
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return out;
    }
};

// ---- Reconciliation ----

TEST(Reconciliation, OnlyNewerResolvedPlayerPosesReconcile) {
    struct Row {
        std::string delta;
        bool reconciles;
        float velocity_after;
    };
    const std::vector<Row> rows = {
        {"delta_player_t1", true, 0.0f},          // on the floor: vertical speed zeroed
        {"delta_player_high", true, 5.0f},        // in the air: predicted speed kept
        {"delta_player_same_tick", false, 5.0f},  // not newer
        {"delta_player_flags_only", false, 5.0f}, // no pose
        // The pose did not resolve when its record was applied; a later record of the same
        // delta moving the owner back must not make it count.
        {"delta_player_pose_between_owners", false, 5.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delta);
        Frames f;
        f.bootstrap();
        f.context.kinematics.velocity_y = 5.0f;
        const locomotion::PlayerKinematics before = f.context.kinematics;
        if (row.delta == "delta_player_flags_only" || row.delta == "delta_player_pose_between_owners") {
            // A live player slot first, at the welcome's tick (no reconciliation yet).
            f.pushDatagram("delta_player_same_tick");
            ASSERT_TRUE(f.poll());
        }
        f.pushDatagram(row.delta);
        ASSERT_TRUE(f.poll());
        const de::Slot& slot = f.context.entity_table.slots[0];
        EXPECT_EQ(slot.entity_id, 42u);
        if (row.reconciles) {
            EXPECT_GT(f.context.last_applied_tick, f.tick);
            EXPECT_EQ(f.context.kinematics.position_x, slot.pose.position_x);
            EXPECT_EQ(f.context.kinematics.position_y, slot.pose.position_y);
            EXPECT_EQ(f.context.kinematics.velocity_y, row.velocity_after);
        } else {
            EXPECT_EQ(f.context.last_applied_tick, f.tick);
            EXPECT_EQ(f.context.kinematics.position_x, before.position_x);
            EXPECT_EQ(f.context.kinematics.velocity_y, before.velocity_y);
        }
    }
}

TEST(Reconciliation, ReplaysExactlyTheNewerInputsOldestFirst) {
    Frames f;
    f.bootstrap();
    // History newest first: T+3 (right), T+2 (forward), T+1 (back), T+0 from before.
    auto& history = f.context.input_sampler.history;
    history[0] = {f.tick + 3, {0, 0, 0, 1}, common::network::protocol::input::INPUT_RIGHT};
    history[1] = {f.tick + 2, {0, 0, 0, 1}, common::network::protocol::input::INPUT_FORWARD};
    history[2] = {f.tick + 1, {0, 0, 0, 1}, common::network::protocol::input::INPUT_BACK};
    history[3] = {f.tick, {0, 0, 0, 1}, common::network::protocol::input::INPUT_JUMP};
    f.pushDatagram("delta_player_t1");
    ASSERT_TRUE(f.poll());
    const de::Slot& slot = f.context.entity_table.slots[0];
    locomotion::PlayerKinematics expected = f.context.kinematics;
    expected.position_x = slot.pose.position_x;
    expected.position_y = slot.pose.position_y;
    expected.position_z = slot.pose.position_z;
    locomotion::setLookFromQuaternion(expected, slot.pose.orientation);
    expected.velocity_y = 0.0f;
    locomotion::applyMovement(expected, locomotion::movementInputFromActionMask(0x0001), 1.0f / 60.0f);
    locomotion::applyMovement(expected, locomotion::movementInputFromActionMask(0x0008), 1.0f / 60.0f);
    EXPECT_EQ(f.context.kinematics.position_x, expected.position_x);
    EXPECT_EQ(f.context.kinematics.position_z, expected.position_z);
    EXPECT_EQ(f.context.kinematics.position_y, expected.position_y);
}

// ---- The datagram drain and input sending ----

TEST(DatagramDrain, SixtyFourPerFrameAndTheRestNext) {
    Frames f;
    f.bootstrap();
    for (int i = 0; i < 70; ++i) {
        f.pushDatagram("delta_empty");
    }
    ASSERT_TRUE(f.poll());
    EXPECT_EQ(f.datagram.inbound.size(), 6u);
    ASSERT_TRUE(f.poll());
    EXPECT_TRUE(f.datagram.inbound.empty());
}

TEST(DatagramDrain, ASenderOtherThanTheServerIsDropped) {
    struct Row {
        std::uint32_t address;
        std::uint16_t port; // host order; 0 for the server's
        bool applied;
    };
    const std::vector<Row> rows = {
        {session_support::server_address, 0, true},
        {session_support::server_address, 9999, false},
        {0x0200007F, 0, false}, // 127.0.0.2
    };
    for (const Row& row : rows) {
        Frames f;
        f.bootstrap();
        const std::uint16_t port = row.port != 0 ? row.port : f.b.values["udp_port"].get<std::uint16_t>();
        f.datagram.push(f.b["delta_spawn_other"], row.address, session_support::networkPort(port));
        ASSERT_TRUE(f.poll());
        EXPECT_EQ(f.context.entity_table.slots[1].lifecycle == de::Lifecycle::active, row.applied)
            << row.address << ":" << port;
    }
}

TEST(InputSending, NothingBeforeTheWelcomeAndFailedSendsLoggedMasked) {
    Frames f;
    rt::Input keys{};
    keys.move_forward = true;
    for (std::int64_t counter = 0; counter < 100000; counter += 10000) {
        rt::accumulateAndSendInput(f.context, f.frame(counter, 0.01f, keys));
    }
    EXPECT_TRUE(f.datagram.sends.empty());

    f.bootstrap();
    f.datagram.send_ok = false;
    LogCapture log;
    rt::accumulateAndSendInput(f.context, f.frame(20000, 0.01f, keys));
    ASSERT_EQ(f.datagram.sends.size(), 1u);
    EXPECT_EQ(log.lines(), Strings{"udp send failed token=0x************7788 len=107"});
    // The token's high digits never reach the log.
    EXPECT_EQ(rt::tokenTail(0x1122334455667788u), (std::array<std::uint8_t, 4>{'7', '7', '8', '8'}));
}

// ---- The avatar ----

TEST(Avatar, PrefabWithoutMeshPartsAndAnUndecodablePrefab) {
    {
        Frames f;
        f.bootstrap();
        f.context.avatar_prefab_hash = 0; // unchecked
        f.http.serve("/prefab/avatar", f.b["prefab_no_mesh"]);
        ASSERT_TRUE(f.poll());
        ASSERT_TRUE(f.context.has_avatar_instance);
        EXPECT_EQ(f.context.scene.instances.object_index[f.context.avatar_instance_index], 0u);
    }
    {
        Frames f;
        f.bootstrap();
        f.context.avatar_prefab_hash = 0;
        f.http.serve("/prefab/avatar", f.b["prefab_broken"]);
        LogCapture log;
        ASSERT_TRUE(f.poll());
        EXPECT_FALSE(f.context.has_avatar_instance);
        EXPECT_EQ(log.lines(), Strings{"avatar prefab undecodable id=3"});
        // It is fetched again, but only once its path's hold has passed; failing again
        // doubles the hold.
        for (const std::int64_t counter : {std::int64_t{1}, second - 1}) {
            ASSERT_TRUE(f.poll(counter));
        }
        EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 1u);
        ASSERT_TRUE(f.poll(second));
        EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 2u);
        ASSERT_TRUE(f.poll(3 * second - 1));
        EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 2u);
        ASSERT_TRUE(f.poll(3 * second));
        EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 3u);
    }
    {
        Frames f;
        f.bootstrap();
        f.context.avatar_prefab_hash ^= 1;
        const auto result = f.poll();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), lib::Error::AvatarPrefabHashFailed);
    }
}

TEST(Avatar, AppearanceForThePlayerRetintsTheAvatar) {
    Frames f;
    f.bootstrap();
    ASSERT_TRUE(f.poll());
    ASSERT_TRUE(f.context.has_avatar_instance);
    rt::applyAppearanceTint(f.context, 42, 11);
    EXPECT_EQ(f.context.avatar_color_index, 11);
    EXPECT_EQ(f.context.scene.instances.material_override[f.context.avatar_instance_index],
              f.context.palette_material_indices[11]);
}

// A colour whose palette material no longer fits (the material table is full) is logged
// and leaves the instance as it was; the session goes on.
TEST(EntityInstances, AnAppearanceThatCannotBeTintedLeavesTheInstanceAndTheSessionAlone) {
    Frames f;
    f.bootstrap();
    f.pushDatagram("delta_spawn_other");
    f.update(5000);
    const auto slot = std::find_if(f.context.entity_table.slots.begin(),
                                   f.context.entity_table.slots.end(),
                                   [](const auto& s) { return s.entity_id == 77 && s.has_instance; });
    ASSERT_NE(slot, f.context.entity_table.slots.end());
    const auto before = f.context.scene.instances.material_override[slot->instance_index];
    while (client::render::scene::addMaterial(f.context.scene, {{0.5f, 0.5f, 0.5f, 1.0f}}, 0)) {
    }
    ASSERT_FALSE(f.context.palette_material_indices[7].has_value());
    LogCapture log;
    f.stream.push(runtime_harness::streamBytes(f.b["appearance_other_7"]));
    f.update(6000);
    EXPECT_EQ(f.context.scene.instances.material_override[slot->instance_index], before);
    EXPECT_EQ(rt::lookupAppearance(f.context, 77), 7);
    const Strings lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "appearance tint failed entity=77 err=ArenaFull"), 1)
        << ::testing::PrintToString(lines);
}

// ---- Dynamic-entity instances ----

// A scene of five instances of one object: chunk A's (0), then four added here.
void fiveInstances(Frames& f) {
    f.bootstrap();
    ASSERT_EQ(f.context.scene.instances.count, 1u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client::render::scene::addInstance(f.context.scene, 0, lib::math::matrix4::identity()));
    }
}

TEST(EntityInstances, ReclaimRemapsEveryHolder) {
    Frames f;
    fiveInstances(f);
    // Chunk A's one instance is renumbered to 1 so that it sits below the removed one.
    f.context.chunk_state.loaded[0].instances[0].instance_index = 1;
    f.context.has_avatar_instance = true;
    f.context.avatar_instance_index = 4;
    de::Slot& emptied = f.context.entity_table.slots[5];
    emptied.has_instance = true;
    emptied.instance_index = 2; // inactive: reclaimed
    de::Slot& live = f.context.entity_table.slots[6];
    live.lifecycle = de::Lifecycle::dormant;
    live.has_instance = true;
    live.instance_index = 3;
    de::Slot& other = f.context.entity_table.slots[7];
    other.lifecycle = de::Lifecycle::active;
    other.has_instance = true;
    other.instance_index = 0;
    f.context.pending_gpu_upload = false;
    rt::reclaimInactiveDynamicInstances(f.context);
    EXPECT_EQ(f.context.scene.instances.count, 4u);
    EXPECT_EQ(f.context.avatar_instance_index, 3u);
    EXPECT_EQ(live.instance_index, 2u);
    EXPECT_EQ(other.instance_index, 0u);
    EXPECT_EQ(f.context.chunk_state.loaded[0].instances[0].instance_index, 1u);
    EXPECT_FALSE(emptied.has_instance);
    EXPECT_TRUE(f.context.pending_gpu_upload);
    EXPECT_TRUE(checkRuntimeInvariants(f.context, runtime_harness::SubmitCheck::indices_only));
}

TEST(EntityInstances, DormantSlotClearedAfterTheGraceTimeLosesItsInstance) {
    Frames f;
    f.bootstrap();
    f.pushDatagram("delta_spawn_other");
    f.update(10000);
    ASSERT_TRUE(f.context.entity_table.slots[1].has_instance);
    const std::uint32_t with_entity = f.context.scene.instances.count;
    // Deltas without slot 1's interest bit: dormant, instance kept where it was ...
    f.pushDatagram("delta_interest_none");
    f.update(20000);
    EXPECT_EQ(f.context.entity_table.slots[1].lifecycle, de::Lifecycle::dormant);
    EXPECT_EQ(f.context.scene.instances.count, with_entity);
    // ... until 5 s of applied deltas have passed (0.01 s each).
    int frames = 1;
    while (f.context.entity_table.slots[1].lifecycle == de::Lifecycle::dormant && frames < 1000) {
        f.pushDatagram("delta_interest_none");
        f.update(20000 + 10000 * frames);
        ++frames;
    }
    EXPECT_EQ(f.context.entity_table.slots[1].lifecycle, de::Lifecycle::inactive);
    EXPECT_FALSE(f.context.entity_table.slots[1].has_instance);
    EXPECT_EQ(f.context.scene.instances.count, with_entity - 1);
}

TEST(EntityInstances, ANewOccupantGetsItsOwnInstanceObjectAndTint) {
    Frames f;
    f.bootstrap();
    f.stream.push(runtime_harness::streamBytes(f.b["appearance_78_3"]));
    f.pushDatagram("delta_spawn_other");
    f.update(10000);
    const de::Slot& slot = f.context.entity_table.slots[1];
    ASSERT_TRUE(slot.has_instance);
    const auto& instances = f.context.scene.instances;
    const std::uint32_t old_object = instances.object_index[slot.instance_index];
    const std::uint32_t count = instances.count;

    f.pushDatagram("delta_spawn_replacement");
    f.update(20000);
    ASSERT_TRUE(slot.has_instance);
    EXPECT_EQ(slot.entity_id, 78u);
    EXPECT_FALSE(slot.instance_stale);
    EXPECT_EQ(instances.count, count);
    EXPECT_NE(instances.object_index[slot.instance_index], old_object);
    EXPECT_EQ(f.context.object_cache.entries[0].mesh_id, 1); // mesh 1, the room, via prefab 1
    EXPECT_EQ(instances.object_index[slot.instance_index], f.context.object_cache.entries[0].object_index);
    EXPECT_EQ(instances.material_override[slot.instance_index], f.context.palette_material_indices[3]);
}

TEST(EntityInstances, AnUncachedEntityMeshIsFetchedWithoutAnExpectedHash) {
    Frames f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: the entity's mesh 3 is not cached yet
    f.pushDatagram("delta_spawn_other");
    LogCapture log;
    f.update(10000);
    EXPECT_TRUE(f.context.entity_table.slots[1].has_instance);
    EXPECT_EQ(f.http.requestCount("/mesh/avatar"), 1u);
    EXPECT_EQ(log.lines(), Strings{});
}

// An entity whose instance cannot be made is logged, left out with nothing of it kept, and
// not tried again until a spawn record for its slot arrives; the session goes on.
TEST(EntityInstances, AnEntityThatCannotBeMadeIsLeftOutUntilItsNextSpawn) {
    struct Case {
        std::string name;
        std::string spawn;
        std::function<void(Frames&)> arrange;
        Strings lines;
        std::size_t requests_per_try;
        bool paced; // the mesh had to be fetched: entity fetches are held after the failure
        std::function<void(Frames&)> before_spawn = [](Frames&) {};
    };
    const std::vector<Case> cases = {
        {"a mesh without a name is not asked for", "delta_spawn_nameless", [](Frames&) {},
         {"mesh fetch failed id=9", "dynamic entity instance failed entity=77 err=MeshFetchFailed"}, 0, true},
        {"a mesh the server does not give",  "delta_spawn_other",
         [](Frames& f) {
             f.context.avatar_prefab_id = 0; // no avatar: mesh 3 is not cached
             f.http.fail("/mesh/avatar");
         },
         {"content fetch failed path=/mesh/avatar hold_ms=1000", "mesh fetch failed id=3",
          "dynamic entity instance failed entity=77 err=MeshFetchFailed"},
         1, true},
        // The signed index still checks a mesh fetched without an expected hash.
        {"a mesh that differs from its index entry", "delta_spawn_other",
         [](Frames& f) {
             f.context.avatar_prefab_id = 0;
             Bytes tampered = f.b["mesh_avatar"];
             tampered.back() ^= 1;
             f.http.serve("/mesh/avatar", tampered);
         },
         {"mesh hash mismatch id=3", "dynamic entity instance failed entity=77 err=MeshHashFailed"}, 1, true},
        // The entity's colour needs a palette material and the table is full: no instance
        // is added untinted.
        {"a full material table", "delta_spawn_other",
         [](Frames& f) { f.stream.push(runtime_harness::streamBytes(f.b["appearance_other_7"])); },
         {"dynamic entity instance failed entity=77 err=ArenaFull"}, 0, false,
         [](Frames& f) {
             while (client::render::scene::addMaterial(f.context.scene, {{0.5f, 0.5f, 0.5f, 1.0f}}, 0)) {
             }
         }},
        // The instance table has room but the submit table (rebuilt each frame, filled here
        // by hand) has none: the instance the add made before it ran out is taken back.
        {"a full submit table", "delta_spawn_other", [](Frames&) {},
         {"dynamic entity instance failed entity=77 err=ArenaFull"}, 0, false,
         [](Frames& f) {
             auto& submits = f.context.scene.submits;
             while (submits.count < client::render::scene::max_draw_submits) {
                 submits.instance_index[submits.count] = submits.instance_index[0];
                 submits.first_vertex[submits.count] = submits.first_vertex[0];
                 submits.vertex_count[submits.count] = submits.vertex_count[0];
                 submits.material_index[submits.count] = submits.material_index[0];
                 ++submits.count;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        f.bootstrap();
        c.arrange(f);
        f.update(5000);
        c.before_spawn(f);
        const de::Slot& slot = f.context.entity_table.slots[1];
        const std::uint32_t instances = f.context.scene.instances.count;
        const std::uint32_t materials = f.context.scene.materials.count;
        const std::uint32_t cached = f.context.object_cache.entry_count;
        LogCapture log;
        std::size_t requests = f.http.requestCount();

        f.pushDatagram(c.spawn);
        rt::FrameOutput out = f.update(10000);
        EXPECT_TRUE(out.frame_draws);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(f.http.requestCount() - requests, c.requests_per_try);
        EXPECT_EQ(f.http.requestCount("/mesh/"), 0u);
        EXPECT_EQ(slot.lifecycle, de::Lifecycle::active);
        EXPECT_FALSE(slot.has_instance);
        EXPECT_EQ(f.context.scene.instances.count, instances);
        EXPECT_EQ(f.context.scene.materials.count, materials);
        EXPECT_EQ(f.context.object_cache.entry_count, cached);

        // Frames and records without a spawn leave it out without trying again.
        requests = f.http.requestCount();
        f.pushDatagram("delta_pose_other");
        f.update(20000);
        f.update(30000);
        EXPECT_EQ(log.lines(), Strings{});
        EXPECT_EQ(f.http.requestCount(), requests);
        EXPECT_FALSE(slot.has_instance);

        // The next spawn record tries once more and fails the same way; where the mesh's
        // content failed, not before its hold is over (a second from the failure), however
        // soon the record comes: a server that fails at once is not asked every frame.
        c.before_spawn(f);
        f.pushDatagram(c.spawn);
        f.update(40000);
        if (c.paced) {
            c.before_spawn(f);
            f.update(10000 + second - 1);
            EXPECT_EQ(log.lines(), Strings{});
            EXPECT_EQ(f.http.requestCount(), requests);
            c.before_spawn(f);
            f.update(10000 + second);
        }
        Strings again = c.lines; // a failed request's hold has doubled
        for (std::string& line : again) {
            if (const std::size_t at = line.find("hold_ms=1000"); at != std::string::npos) {
                line.replace(at, 12, "hold_ms=2000");
            }
        }
        EXPECT_EQ(log.lines(), again);
        EXPECT_EQ(f.http.requestCount() - requests, c.requests_per_try);
        EXPECT_FALSE(slot.has_instance);
        EXPECT_EQ(f.context.scene.instances.count, instances);
    }
}

TEST(EntityInstances, AFailedMeshIsMadeByTheSpawnAfterItCanBeFetched) {
    Frames f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0;
    f.http.fail("/mesh/avatar");
    f.pushDatagram("delta_spawn_other");
    f.update(10000);
    ASSERT_FALSE(f.context.entity_table.slots[1].has_instance);
    f.http.failing.clear();
    f.update(20000);
    EXPECT_FALSE(f.context.entity_table.slots[1].has_instance);
    f.pushDatagram("delta_spawn_other");
    f.update(30000);
    EXPECT_FALSE(f.context.entity_table.slots[1].has_instance);
    f.update(10000 + second);
    EXPECT_TRUE(f.context.entity_table.slots[1].has_instance);
    EXPECT_FALSE(f.context.entity_table.slots[1].instance_failed);
}

// A failed request can hold its frame for a while (a server that stalls before it fails).
// The time the request took is not counted as waiting: the hold runs from the request's end,
// so with a spawn record in every frame the mesh is not asked for again in the frame right
// after a failure.
TEST(EntityInstances, TheRetryWaitDoesNotCountTheFailedRequestsOwnTime) {
    Frames f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: mesh 3 is not cached
    f.http.stall("/mesh/avatar");
    f.http.stall_ticks = 3 * second / 2;
    std::vector<std::int64_t> ended_at;
    std::int64_t counter = 10000;
    while (f.clock.now < 40 * second) {
        const std::size_t before = f.http.requestCount("/mesh/avatar");
        f.pushDatagram("delta_spawn_other");
        f.update(counter);
        if (f.http.requestCount("/mesh/avatar") > before) {
            ended_at.push_back(f.clock.now);
        }
        counter = f.clock.now + second / 100;
    }
    ASSERT_GE(ended_at.size(), 3u);
    // A first time-out waits out its own 1.5 s, the next nine times that.
    EXPECT_GE(ended_at[1] - ended_at[0], 3 * second / 2 + 3 * second / 2);
    EXPECT_GE(ended_at[2] - ended_at[1], 3 * second / 2 + 27 * second / 2);
    EXPECT_FALSE(f.context.entity_table.slots[1].has_instance);
}

// An entity whose mesh can never be had (its id has no name), spawned again every second as
// a server repeats its spawn records, must not take every try from the others: the entity
// in the slot after it, whose mesh the server gives at once, is drawn within a minute.
TEST(EntityInstances, AnEntityThatKeepsFailingLeavesOthersTheirTurn) {
    Frames f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: mesh 3 is not cached
    f.update(10000);                // the horizon the spawns resolve against
    f.spawn(2, 88, 0); // mesh 3, served
    std::int64_t counter = 20000;
    for (int s = 0; s < 60 && !f.context.entity_table.slots[2].has_instance; ++s) {
        f.spawn(1, 77, 9); // mesh 9: no name, never fetched
        for (int k = 0; k < 4; ++k, counter += second / 4) {
            f.update(counter);
        }
    }
    EXPECT_TRUE(f.context.entity_table.slots[2].has_instance);
    EXPECT_EQ(f.http.requestCount("/mesh/avatar"), 1u);
}

// A mesh the server refuses keeps its own pacing (a second, doubling while it fails) however
// many other meshes fail beside it: here every other slot wears a mesh without a name, and
// one of them is spawned with yet another such mesh every frame, while the refused mesh's
// entity is spawned again every frame too.
TEST(EntityInstances, AMeshThatFailedKeepsItsHoldWhileManyOthersFail) {
    Frames f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: mesh 3 is not cached
    f.update(10000);                // the horizon the spawns resolve against
    f.http.fail("/mesh/avatar");
    for (std::uint8_t slot : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
        f.spawn(slot, 100u + slot, static_cast<std::uint16_t>(100 + slot)); // no name
    }
    std::vector<std::int64_t> requested_at;
    std::int64_t counter = 20000;
    for (int frame = 0; frame < 300; ++frame, counter += second / 50) { // 6 s at 50 frames/s
        f.spawn(1, 77, 0);                                                 // mesh 3, refused
        f.spawn(2, 300u + frame, static_cast<std::uint16_t>(300 + frame)); // no name
        f.update(counter);
        if (f.http.requestCount("/mesh/avatar") > requested_at.size()) {
            requested_at.push_back(counter);
        }
    }
    ASSERT_FALSE(requested_at.empty());
    for (std::size_t i = 1; i < requested_at.size(); ++i) {
        ASSERT_GE(requested_at[i] - requested_at[i - 1], 1 * second) << "request " << i;
    }
    EXPECT_LE(requested_at.size(), 3u); // 1 s, then 2 s, then 4 s between them
}

// More entities than the scene has instances for: those that fit are drawn, the rest are
// left out once each; a freed instance goes to a left-out entity only with its next spawn.
TEST(EntityInstances, ACrowdBeyondTheInstanceTableLeavesOutOnlyWhatDoesNotFit) {
    Frames f;
    f.bootstrap();
    f.update(5000);
    ASSERT_TRUE(f.context.has_avatar_instance);
    ASSERT_EQ(f.context.scene.instances.count, 2u); // chunk A's one instance and the avatar
    LogCapture log;
    f.pushDatagram("delta_crowd");
    rt::FrameOutput out = f.update(10000);
    EXPECT_TRUE(out.frame_draws);
    EXPECT_EQ(f.context.scene.instances.count, 16u);
    EXPECT_EQ(log.lines(), Strings{"dynamic entity instance failed entity=215 err=ArenaFull"});
    const auto& slots = f.context.entity_table.slots;
    for (std::uint32_t s = 1; s < 15; ++s) {
        EXPECT_TRUE(slots[s].has_instance) << s;
    }
    EXPECT_FALSE(slots[15].has_instance);
    f.update(20000);
    EXPECT_EQ(log.lines(), Strings{});

    // Entity 203 dies: its instance is reclaimed, and slot 15 waits for its spawn.
    f.pushDatagram("delta_crowd_kill_3");
    f.update(30000);
    EXPECT_EQ(f.context.scene.instances.count, 15u);
    EXPECT_FALSE(slots[3].has_instance);
    EXPECT_FALSE(slots[15].has_instance);
    f.pushDatagram("delta_crowd_spawn_215");
    f.update(40000);
    EXPECT_TRUE(slots[15].has_instance);
    EXPECT_EQ(f.context.scene.instances.count, 16u);
    EXPECT_EQ(log.lines(), Strings{});
}

TEST(UpdateOutput, QuitAndNoDrawListWithoutAChunk) {
    Frames f;
    rt::Input quit{};
    quit.quit_requested = true;
    rt::FrameOutput out{};
    ASSERT_TRUE(rt::update(f.context, client::render::coordinate::default_coordinate_context, f.frame(0, 0.01f, quit), out));
    EXPECT_TRUE(out.should_quit);
    EXPECT_FALSE(out.frame_draws);
    EXPECT_FALSE(out.materials);
    EXPECT_FALSE(out.gpu_upload_vertices);

    f.bootstrap();
    out = f.update(10000, quit);
    EXPECT_TRUE(out.should_quit);
    EXPECT_TRUE(out.frame_draws);
    EXPECT_EQ(f.context.camera.position.x, f.context.kinematics.position_x);
    EXPECT_EQ(f.context.camera.orientation.w, f.context.kinematics.orientation.w);
}

} // namespace
