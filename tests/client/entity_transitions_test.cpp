// The dynamic-entity table's slot lifecycle over state deltas: spawn, interest, dormancy,
// death, and the occupant change that must not inherit an instance.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "client/dynamic_entities.hpp"
#include "common/simulation/avatar_capsule.hpp"
#include "common/spatial/chunk.hpp"

namespace {

namespace de = client::dynamic_entities;
namespace sd = common::network::protocol::state_delta;
using de::Lifecycle;

// The horizon of a player standing at the spawn point: chunk (0,0,0) is index 4.
de::EntityTable tableWithHorizon() {
    // Builds a fresh table and gives it the horizon of a player at (32, 1.65, 32).
    // loadedChunksForPlayer fills only the first `count` of the nine entries, so only that prefix
    // is passed to setHorizon; the cases below rely on owner 4 being inside this horizon and
    // owners 9 and 12 being outside it.
    de::EntityTable table{};
    de::initialize(table);
    std::array<common::spatial::chunk::ChunkID, 9> horizon{};
    const std::size_t count =
        common::spatial::chunk::loadedChunksForPlayer(32.0f, 1.65f, 32.0f, 64.0f, horizon);
    de::setHorizon(table, std::span<const common::spatial::chunk::ChunkID>(horizon.data(), count));
    return table;
}

// Positions are in millimetres. With y fixed at 1650 and z at 2000, only x varies, and owner 4,
// chunk (0,0,0) with origin 0, turns x_mm 1500 into position_x 1.5. Entity 0 and prefab 0 are
// defaults that the occupant-change cases compare against the slot's stored id and prefab.
sd::ChangeRecord record(std::uint8_t slot, std::uint8_t mask, std::uint32_t entity = 0,
                        std::uint8_t owner = 4, std::int32_t x_mm = 0, std::uint8_t flags = 0,
                        std::uint16_t prefab = 0) {
    sd::ChangeRecord r{};
    r.slot_index = slot;
    r.change_mask = mask;
    r.body.entity_id = entity;
    r.body.chunk_owner_id = owner;
    r.body.position_x = x_mm;
    r.body.position_y = 1650;
    r.body.position_z = 2000;
    r.body.state_flags = flags;
    r.body.prefab_id = prefab;
    return r;
}

// The records go into one StateDelta with a fixed tick and the given interest mask. dt defaults to
// one 60 Hz frame, which is what a dormant slot's timer gains per delta, so the expected 2.0f + dt
// comes from this default.
void apply(de::EntityTable& table, std::uint32_t interest, std::vector<sd::ChangeRecord> records,
           float dt = 1.0f / 60.0f) {
    sd::StateDelta delta{};
    delta.changes = records;
    delta.tick_id = 1;
    delta.interest_mask = interest;
    de::applyStateDelta(table, delta, dt);
}

// The state written into slot 3 before the delta is applied. Each field is written directly,
// bypassing any spawn.
struct Start {
    Lifecycle lifecycle;
    std::uint32_t entity_id;
    float x;
    float dormant_seconds;
    bool has_instance;
    std::uint16_t prefab_id;
};

// What slot 3 must hold after one delta. instance_stale says whether the kept instance belongs to
// an earlier occupant.
struct Expect {
    Lifecycle lifecycle;
    std::uint32_t entity_id;
    float x;
    float dormant_seconds;
    bool has_instance;
    bool instance_stale;
    std::uint8_t state_flags;
};

struct Case {
    const char* name;
    Start start; // slot 3
    std::uint32_t interest;
    std::vector<sd::ChangeRecord> records;
    Expect expect;
};

constexpr float dt = 1.0f / 60.0f;
// Sets the interest bit of each of slots 0 to 15, slot 3 among them; a mask of 0 clears them all.
constexpr std::uint32_t all = 0xFFFF;

// Each case starts slot 3 in a given state, applies one delta, checks slot 3, and checks that no
// other slot became anything but inactive.
TEST(EntityTransitions, OneTableOfSlotThree) {
    const std::vector<Case> cases = {
        {"spawn in the horizon activates", {Lifecycle::inactive, 0, 0, 0, false, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 1500)},
         {Lifecycle::active, 77, 1.5f, 0, false, false, 0}},
        {"spawn outside the horizon changes nothing", {Lifecycle::inactive, 0, 0, 0, false, 0}, all,
         {record(3, sd::change_spawn, 77, 9, 1500)},
         {Lifecycle::inactive, 0, 0, 0, false, false, 0}},
        {"spawn overrides a dormant slot", {Lifecycle::dormant, 5, 9.0f, 2.0f, false, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 1500)},
         {Lifecycle::active, 77, 1.5f, 0, false, false, 0}},
        {"pose for an inactive slot is ignored", {Lifecycle::inactive, 0, 0, 0, false, 0}, all,
         {record(3, sd::change_pose, 0, 4, 1500)},
         {Lifecycle::inactive, 0, 0, 0, false, false, 0}},
        {"pose for a dormant slot moves and activates", {Lifecycle::dormant, 5, 9.0f, 2.0f, false, 0},
         all, {record(3, sd::change_pose, 0, 0, 1500)},
         {Lifecycle::active, 5, 1.5f, 0, false, false, 0}},
        {"dormant slot with its bit set again stays dormant", {Lifecycle::dormant, 5, 9.0f, 2.0f, false, 0},
         all, {}, {Lifecycle::dormant, 5, 9.0f, 2.0f + dt, false, false, 0}},
        {"interest 0 makes an active slot dormant", {Lifecycle::active, 5, 9.0f, 0, false, 0}, 0, {},
         {Lifecycle::dormant, 5, 9.0f, dt, false, false, 0}},
        {"a record in the same delta wins over interest 0", {Lifecycle::active, 5, 9.0f, 0, false, 0}, 0,
         {record(3, 0)}, {Lifecycle::active, 5, 9.0f, 0, false, false, 0}},
        {"dead flags empty the slot, instance kept", {Lifecycle::active, 5, 9.0f, 0, true, 0}, all,
         {record(3, sd::change_flags, 0, 0, 0, sd::state_flag_dead)},
         {Lifecycle::inactive, 0, 0, 0, true, false, 0}},
        {"dead flags on a dormant slot empty it", {Lifecycle::dormant, 5, 9.0f, 1.0f, false, 0}, all,
         {record(3, sd::change_flags, 0, 0, 0, sd::state_flag_dead)},
         {Lifecycle::inactive, 0, 0, 0, false, false, 0}},
        {"spawn with the dead flag is stored active", {Lifecycle::inactive, 0, 0, 0, false, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 0, sd::state_flag_dead)},
         {Lifecycle::active, 77, 0, 0, false, false, sd::state_flag_dead}},
        {"timer reaching the grace time empties the slot", {Lifecycle::dormant, 5, 9.0f, 4.99f, true, 0},
         all, {}, {Lifecycle::inactive, 0, 0, 0, true, false, 0}},
        {"spawn of another entity marks the old instance", {Lifecycle::active, 5, 9.0f, 0, true, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 1500)}, {Lifecycle::active, 77, 1.5f, 0, true, true, 0}},
        {"spawn of another prefab marks the old instance", {Lifecycle::active, 77, 9.0f, 0, true, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 1500, 0, 2)},
         {Lifecycle::active, 77, 1.5f, 0, true, true, 0}},
        {"respawn of the same entity keeps its instance", {Lifecycle::active, 77, 9.0f, 0, true, 0}, all,
         {record(3, sd::change_spawn, 77, 4, 1500)}, {Lifecycle::active, 77, 1.5f, 0, true, false, 0}},
        // An emptied slot's kept instance was its earlier occupant's, whatever ids follow.
        {"spawn into an emptied slot marks the kept instance", {Lifecycle::inactive, 0, 0, 0, true, 0},
         all, {record(3, sd::change_spawn, 0, 4, 1500)}, {Lifecycle::active, 0, 1.5f, 0, true, true, 0}},
        {"pose with an owner outside the horizon keeps the pose",
         {Lifecycle::dormant, 5, 9.0f, 1.0f, false, 0}, all,
         {record(3, sd::change_pose | sd::change_chunk_owner, 0, 12, 1500)},
         {Lifecycle::active, 5, 9.0f, 0, false, false, 0}},
    };
    // Each case gets a fresh table, so no slot state carries over from the case before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        de::EntityTable table = tableWithHorizon();
        de::Slot& slot = table.slots[3];
        slot.lifecycle = c.start.lifecycle;
        slot.entity_id = c.start.entity_id;
        slot.pose.position_x = c.start.x;
        slot.dormant_seconds = c.start.dormant_seconds;
        slot.has_instance = c.start.has_instance;
        // 6 is only a marker. When an instance is expected to survive, the check further down
        // proves the slot kept the same index rather than being given a new one.
        slot.instance_index = c.start.has_instance ? 6 : 0;
        slot.prefab_id = c.start.prefab_id;
        // Owner 4 lies inside the horizon, so a pose record that leaves the owner unchanged still
        // resolves against chunk (0,0,0).
        slot.chunk_owner_id = 4;
        apply(table, c.interest, c.records);
        EXPECT_EQ(slot.lifecycle, c.expect.lifecycle);
        EXPECT_EQ(slot.entity_id, c.expect.entity_id);
        EXPECT_FLOAT_EQ(slot.pose.position_x, c.expect.x);
        EXPECT_FLOAT_EQ(slot.dormant_seconds, c.expect.dormant_seconds);
        EXPECT_EQ(slot.has_instance, c.expect.has_instance);
        EXPECT_EQ(slot.instance_stale, c.expect.instance_stale);
        EXPECT_EQ(slot.state_flags, c.expect.state_flags);
        if (c.expect.has_instance) {
            EXPECT_EQ(slot.instance_index, 6u);
        }
        // A record for slot 3 must not touch its neighbours, and an interest mask of all or 0 must
        // not bring an inactive slot to life.
        for (std::size_t i = 0; i < table.slots.size(); ++i) {
            if (i != 3) {
                EXPECT_EQ(table.slots[i].lifecycle, Lifecycle::inactive) << i;
            }
        }
    }
}

// The offsets are relative to the owner chunk. For owner 0, with origin (-64, 0, -64), x 1500 mm
// gives -64 + 1.5 = -62.5, y 1650 gives 1.65, and z 2000 gives -64 + 2 = -62.
TEST(EntityTransitions, SpawnTakesTheWorldPoseOfItsOwnerChunk) {
    de::EntityTable table = tableWithHorizon();
    // Owner 0 is chunk (-1, 0, -1): origin (-64, 0, -64).
    apply(table, all, {record(2, sd::change_spawn, 9, 0, 1500)});
    EXPECT_FLOAT_EQ(table.slots[2].pose.position_x, -62.5f);
    EXPECT_FLOAT_EQ(table.slots[2].pose.position_y, 1.65f);
    EXPECT_FLOAT_EQ(table.slots[2].pose.position_z, -62.0f);
    EXPECT_EQ(table.slots[2].chunk_owner_id, 0);
}

// Slot indices of 16 and above fall outside the table. Comparing every byte against a copy taken
// beforehand shows the record is dropped without any partial write.
TEST(EntityTransitions, RecordsForSlotsSixteenAndAboveChangeNothing) {
    for (const int slot_index : {16, 17, 200, 255}) {
        de::EntityTable table = tableWithHorizon();
        const de::EntityTable before = table;
        apply(table, all, {record(static_cast<std::uint8_t>(slot_index), sd::change_spawn, 7)});
        EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0) << slot_index;
    }
}

// Interest 0 makes the slot dormant, and each delta adds 1/60 s to its timer. The slot clears when
// the timer reaches the grace time, so 300 deltas means a grace of 300 / 60 = 5 s, consistent with
// the case that starts at 4.99 s and clears after one delta. The 1000 cap stops the loop if the
// slot never clears.
TEST(EntityTransitions, DormantSlotClearsOnTheThreeHundredthDeltaAtSixtyHertz) {
    de::EntityTable table = tableWithHorizon();
    apply(table, all, {record(1, sd::change_spawn, 9)});
    int applied = 0;
    while (table.slots[1].lifecycle != Lifecycle::inactive && applied < 1000) {
        apply(table, 0, {});
        ++applied;
    }
    EXPECT_EQ(applied, 300);
}

// Twelve ids are given, each with x equal to its index. Only the first nine are kept, so
// horizon[8].x is 8; a second call with two ids replaces the count rather than adding to it.
TEST(EntityTransitions, SetHorizonKeepsAtMostNine) {
    de::EntityTable table{};
    de::initialize(table);
    std::array<common::spatial::chunk::ChunkID, 12> many{};
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = {static_cast<std::int16_t>(i), 0, 0};
    }
    de::setHorizon(table, many);
    EXPECT_EQ(table.horizon_count, 9);
    EXPECT_EQ(table.horizon[8].x, 8);
    de::setHorizon(table, std::span(many).first(2));
    EXPECT_EQ(table.horizon_count, 2);
}

// An empty slot yields handle 3. Once prefab_id is set, the handle follows it, so prefab 2 yields
// 2.
TEST(EntityTransitions, ObjectHandleAndInstanceMatrix) {
    de::Slot slot = de::emptySlot();
    EXPECT_EQ(de::objectHandleForSlot(slot), 3);
    slot.prefab_id = 2;
    EXPECT_EQ(de::objectHandleForSlot(slot), 2);

    common::content::placement::PlacementPose pose{};
    pose.position_x = 10.0f;
    pose.position_y = 1.65f;
    pose.position_z = -4.0f;
    // A quarter turn about x (pitch): the matrix keeps it.
    pose.orientation = {0.70710677f, 0.0f, 0.0f, 0.70710677f};
    // Elements 12 to 14 are the translation. The y translation is the avatar capsule's world
    // centre for a foot height of 1.65, which is 0.825 lower.
    const auto m = de::instanceMatrixForPose(pose);
    EXPECT_FLOAT_EQ(m[12], 10.0f);
    EXPECT_FLOAT_EQ(m[13], common::simulation::avatar_capsule::avatarCapsuleWorldCenterY(1.65f, {}));
    EXPECT_NEAR(m[13], 1.65f - 0.825f, 1e-6f);
    EXPECT_FLOAT_EQ(m[14], -4.0f);
    // The quaternion components are x = w = 0.70710677, with y and z zero. That is a 90° turn
    // about x, which maps the y axis onto +z, so element 6 is 1. Its presence shows pitch is not
    // dropped from the orientation.
    EXPECT_NEAR(m[6], 1.0f, 1e-6f); // column 1 (y axis) turned onto +z
}

} // namespace
