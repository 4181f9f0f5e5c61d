// The dynamic-entity table: other players and moving objects in slots the server indexes,
// and the player's horizon chunks that their positions are relative to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/placement.hpp"
#include "common/network/protocol/state_delta.hpp"
#include "common/spatial/chunk.hpp"
#include "lib/math/matrix4.hpp"

namespace client::dynamic_entities {

inline constexpr std::uint32_t max_slots = 16;
inline constexpr std::uint32_t max_horizon_chunks = 9;
static_assert(max_slots == common::network::protocol::state_delta::max_entity_slots);
static_assert(max_horizon_chunks == common::spatial::chunk::player_horizon_cell_count);

enum class Lifecycle : std::uint8_t { inactive = 0, active = 1, dormant = 2 };

struct Slot {
    std::uint32_t entity_id;
    common::content::placement::PlacementPose pose; // y is an eye height
    std::uint32_t instance_index;                   // valid while has_instance
    float dormant_seconds;
    std::uint16_t prefab_id; // used as a mesh id
    Lifecycle lifecycle;
    std::uint8_t state_flags; // as received; 0x02 = dead
    std::uint8_t chunk_owner_id; // index into the table's horizon
    bool has_instance;
    // The instance was made for an earlier entity or prefab; the next reclaim removes it.
    bool instance_stale;
    // Making the entity's instance failed: it is left out until a spawn record for the
    // slot asks again.
    bool instance_failed;
};

struct EntityTable {
    std::array<Slot, max_slots> slots;
    std::array<common::spatial::chunk::ChunkID, max_horizon_chunks> horizon;
    std::uint8_t horizon_count;
};

// The empty slot: all zero, inactive, no instance, identity orientation.
Slot emptySlot();

// Every slot empty, no horizon.
void initialize(EntityTable& table);

inline constexpr float dormancy_grace_seconds = 5.0f;
// The mesh drawn for an entity whose prefab id is 0.
inline constexpr std::uint16_t avatar_object_handle = 3;

// The first min(length, 9) chunks become the horizon.
void setHorizon(EntityTable& table, std::span<const common::spatial::chunk::ChunkID> horizon);

// The entity's world pose against the table's horizon, using the entity's chunk owner;
// absent when the owner is outside the horizon or the pose is not finite.
std::optional<common::content::placement::PlacementPose> resolveWorldPose(
    const EntityTable& table, const common::network::protocol::state_delta::DynamicEntity& entity);

// Interest, then the change records, then dormancy, over one accepted delta. When given,
// `pose_resolved` (one flag per change record) tells for each record whether it brought a
// pose that resolved against the horizon at the moment it was applied.
void applyStateDelta(EntityTable& table,
                     const common::network::protocol::state_delta::StateDelta& message,
                     float delta_seconds, std::span<bool> pose_resolved = {});

// Empties the slot but keeps its instance for the next reclaim.
void clearSlotPreservingInstance(Slot& slot);

// Capsule centre from the eye height, full orientation (pitch included).
lib::math::matrix4::Matrix4 instanceMatrixForPose(const common::content::placement::PlacementPose& pose);

std::uint16_t objectHandleForSlot(const Slot& slot);

} // namespace client::dynamic_entities
