// The dynamic-entity table: its empty state, a state delta's interest, change records and
// dormancy, and how a slot is drawn.
#include "client/dynamic_entities.hpp"

#include <algorithm>
#include <cmath>

#include "common/simulation/avatar_capsule.hpp"

namespace client::dynamic_entities {

// The zero-initialised slot is inactive with no instance, and every later clear starts again from
// this value.
Slot emptySlot() {
    Slot slot{};
    // An all-zero quaternion is no rotation, so w = 1 makes the empty pose's orientation the
    // identity.
    slot.pose.orientation = lib::math::quaternion::Quaternion{0.0f, 0.0f, 0.0f, 1.0f};
    slot.lifecycle = Lifecycle::inactive;
    return slot;
}

void initialize(EntityTable& table) {
    for (Slot& slot : table.slots) {
        slot = emptySlot();
    }
    for (common::spatial::chunk::ChunkID& chunk : table.horizon) {
        chunk = common::spatial::chunk::ChunkID{0, 0, 0};
    }
    // With a count of 0, resolveWorldPose is given an empty horizon span until setHorizon runs.
    table.horizon_count = 0;
}

namespace state_delta = common::network::protocol::state_delta;
using common::content::placement::PlacementPose;

namespace {

bool poseFinite(const PlacementPose& pose) {
    return std::isfinite(pose.position_x) && std::isfinite(pose.position_y) &&
           std::isfinite(pose.position_z) && std::isfinite(pose.orientation.x) &&
           std::isfinite(pose.orientation.y) && std::isfinite(pose.orientation.z) &&
           std::isfinite(pose.orientation.w);
}

void makeActive(Slot& slot) {
    slot.lifecycle = Lifecycle::active;
    // The dormancy clock restarts, so a slot that keeps getting records is never cleared for
    // dormancy.
    slot.dormant_seconds = 0.0f;
}

// True when the record brought a pose that resolved and was taken.
bool applyRecord(EntityTable& table, const state_delta::ChangeRecord& record) {
    // The index comes off the wire, and any index of 16 or more is dropped rather than read past
    // the array.
    if (record.slot_index >= max_slots) {
        return false;
    }
    Slot& slot = table.slots[record.slot_index];
    if ((record.change_mask & state_delta::change_spawn) != 0) {
        // The pose is resolved before any field is written, so a spawn whose owner chunk lies
        // outside the horizon leaves the slot as it was.
        const std::optional<PlacementPose> pose = resolveWorldPose(table, record.body);
        if (!pose) {
            return false;
        }
        // A new occupant must not inherit the earlier one's object and tint; the instance an
        // emptied slot still holds always belongs to the earlier one.
        if (slot.has_instance && (slot.lifecycle == Lifecycle::inactive ||
                                  slot.entity_id != record.body.entity_id ||
                                  slot.prefab_id != record.body.prefab_id)) {
            slot.instance_stale = true;
        }
        slot.entity_id = record.body.entity_id;
        slot.prefab_id = record.body.prefab_id;
        slot.state_flags = record.body.state_flags;
        slot.chunk_owner_id = record.body.chunk_owner_id;
        slot.pose = *pose;
        // A spawn is the one record that clears this, so the next instance pass may try this slot
        // again.
        slot.instance_failed = false;
        makeActive(slot);
        return true;
    }
    // Only a spawn can fill an empty slot, so pose, owner or flag changes for it are ignored.
    if (slot.lifecycle == Lifecycle::inactive) {
        return false;
    }
    bool resolved = false;
    // The owner is taken before the pose, so a pose in the same record resolves against the new
    // owner.
    if ((record.change_mask & state_delta::change_chunk_owner) != 0) {
        slot.chunk_owner_id = record.body.chunk_owner_id;
    }
    if ((record.change_mask & state_delta::change_pose) != 0) {
        state_delta::DynamicEntity body = record.body;
        // A record without a chunk-owner change still resolves its pose against the owner the slot
        // already holds.
        body.chunk_owner_id = slot.chunk_owner_id;
        // An unresolved pose keeps the old pose, yet the slot still becomes active below.
        if (const std::optional<PlacementPose> pose = resolveWorldPose(table, body)) {
            slot.pose = *pose;
            resolved = true;
        }
    }
    if ((record.change_mask & state_delta::change_flags) != 0) {
        slot.state_flags = record.body.state_flags;
        // A dead entity empties the slot and reports false even when its pose resolved.
        if ((slot.state_flags & state_delta::state_flag_dead) != 0) {
            clearSlotPreservingInstance(slot);
            return false;
        }
    }
    makeActive(slot);
    return resolved;
}

} // namespace

void setHorizon(EntityTable& table, std::span<const common::spatial::chunk::ChunkID> horizon) {
    // Chunks past the ninth are dropped. Old entries past the new count stay in the array but fall
    // outside every span passed to resolveWorldPose.
    const std::size_t count = std::min<std::size_t>(horizon.size(), max_horizon_chunks);
    std::copy_n(horizon.begin(), count, table.horizon.begin());
    table.horizon_count = static_cast<std::uint8_t>(count);
}

std::optional<PlacementPose> resolveWorldPose(const EntityTable& table,
                                              const state_delta::DynamicEntity& entity) {
    const std::optional<PlacementPose> pose = state_delta::worldPoseFromDynamicEntity(
        std::span<const common::spatial::chunk::ChunkID>(table.horizon.data(), table.horizon_count),
        entity);
    if (!pose || !poseFinite(*pose)) {
        return std::nullopt;
    }
    return pose;
}

void applyStateDelta(EntityTable& table, const state_delta::StateDelta& message,
                     float delta_seconds, std::span<bool> pose_resolved) {
    for (std::uint32_t i = 0; i < max_slots; ++i) {
        Slot& slot = table.slots[i];
        // Bit i is slot i's interest. Only active slots turn dormant, so a slot that is already
        // dormant keeps its running timer.
        if ((message.interest_mask & (1u << i)) == 0 && slot.lifecycle == Lifecycle::active) {
            slot.lifecycle = Lifecycle::dormant;
            slot.dormant_seconds = 0.0f;
        }
    }
    for (std::size_t i = 0; i < message.changes.size(); ++i) {
        // Records apply in order, so a later record for the same slot sees an earlier one's
        // effect. Flags past pose_resolved's length are dropped.
        const bool resolved = applyRecord(table, message.changes[i]);
        if (i < pose_resolved.size()) {
            pose_resolved[i] = resolved;
        }
    }
    // This step runs after the records, so a slot outside the interest that still got a record is
    // active again and skipped. With deltas of 1 s it is cleared on the fifth delta: 1, 2, 3, 4, 5
    // ≥ 5.
    for (Slot& slot : table.slots) {
        if (slot.lifecycle != Lifecycle::dormant) {
            continue;
        }
        slot.dormant_seconds += delta_seconds;
        if (slot.dormant_seconds >= dormancy_grace_seconds) {
            clearSlotPreservingInstance(slot);
        }
    }
}

void clearSlotPreservingInstance(Slot& slot) {
    const std::uint32_t instance_index = slot.instance_index;
    const bool has_instance = slot.has_instance;
    const bool instance_stale = slot.instance_stale;
    // instance_failed is not carried over, so it resets to false.
    slot = emptySlot();
    slot.instance_index = instance_index;
    slot.has_instance = has_instance;
    slot.instance_stale = instance_stale;
}

lib::math::matrix4::Matrix4 instanceMatrixForPose(const PlacementPose& pose) {
    PlacementPose centred = pose;
    // The stored y is an eye height. It becomes the capsule's centre with default capsule
    // parameters.
    centred.position_y =
        common::simulation::avatar_capsule::avatarCapsuleWorldCenterY(pose.position_y, {});
    return common::content::placement::makeMatrix(centred);
}

std::uint16_t objectHandleForSlot(const Slot& slot) {
    return slot.prefab_id != 0 ? slot.prefab_id : avatar_object_handle;
}

} // namespace client::dynamic_entities
