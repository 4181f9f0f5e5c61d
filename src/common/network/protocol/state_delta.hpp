// State deltas from the server: per-slot change records for up to 16 dynamic entities,
// each record sized by its change mask, and the world pose of a dynamic entity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/placement.hpp"
#include "common/spatial/chunk.hpp"

namespace common::network::protocol::state_delta {

inline constexpr std::uint8_t change_spawn = 0x01;
inline constexpr std::uint8_t change_pose = 0x02;
inline constexpr std::uint8_t change_flags = 0x04;
inline constexpr std::uint8_t change_chunk_owner = 0x08;
inline constexpr std::uint8_t state_flag_dead = 0x02;
inline constexpr std::size_t dynamic_entity_size = 28;
inline constexpr std::size_t max_entity_slots = 16;
// Tick, interest mask, record count and a reserved byte; each record's slot and change
// mask; a pose is the position (three i32) and the rotation (three i16).
inline constexpr std::size_t payload_head_size = 10;
inline constexpr std::size_t record_head_size = 2;
inline constexpr std::size_t pose_size = 3 * sizeof(std::int32_t) + 3 * sizeof(std::int16_t);
// Entity id, prefab id, flags, chunk owner, the pose, then two bytes nobody reads.
static_assert(dynamic_entity_size ==
              sizeof(std::uint32_t) + sizeof(std::uint16_t) + 2 + pose_size + 2);

struct DynamicEntity {
    std::uint32_t entity_id;
    std::int32_t position_x; // millimetres from the owner chunk's origin
    std::int32_t position_y;
    std::int32_t position_z;
    std::uint16_t prefab_id;
    std::int16_t rotation_x; // pitch, hundredths of a degree
    std::int16_t rotation_y; // yaw, hundredths of a degree
    std::int16_t rotation_z; // carried, not used
    std::uint8_t state_flags;
    std::uint8_t chunk_owner_id; // index into the receiver's horizon list
};

// Without the spawn bit, the body's fields that the mask does not name are 0.
struct ChangeRecord {
    DynamicEntity body;
    std::uint8_t slot_index; // not checked here
    std::uint8_t change_mask;
};

struct StateDelta {
    std::span<ChangeRecord> changes; // front of the caller's storage, wire order
    std::uint32_t tick_id;
    std::uint32_t interest_mask;
};

struct ParseResult {
    enum class Tag : std::uint8_t { invalid = 0, state_delta = 1 };
    Tag tag;
    std::uint64_t session_token; // meaningful for `state_delta` only
    StateDelta message;          // meaningful for `state_delta` only
};

// A whole received datagram: `invalid` unless its header is a state delta's.
ParseResult parseDatagram(std::span<const std::uint8_t> data, std::span<ChangeRecord> change_storage);

// `invalid` for a payload under 10 bytes, a count above the storage's length, a record cut
// short, or bytes left after the last record: no partial delta is ever returned.
ParseResult parsePayload(std::uint64_t session_token, std::span<const std::uint8_t> payload,
                         std::span<ChangeRecord> change_storage);

// One record from the front of `payload`; absent when its head or its body is cut short.
std::optional<ChangeRecord> readChangeRecord(std::span<const std::uint8_t> payload);

// The record's size with its 2-byte head: 30 with the spawn bit, else 2 + 18 for a pose,
// + 1 for flags, + 1 for the chunk owner.
std::size_t changeRecordPayloadSize(std::uint8_t change_mask);

// Absent below 28 bytes.
std::optional<DynamicEntity> readDynamicEntity(std::span<const std::uint8_t> payload);

// The entity's pose in metres relative to horizon[chunk_owner_id] (64 m chunks); absent
// when the owner index is not inside the horizon list.
std::optional<content::placement::PlacementPose> worldPoseFromDynamicEntity(
    std::span<const spatial::chunk::ChunkID> horizon, const DynamicEntity& entity);

} // namespace common::network::protocol::state_delta
