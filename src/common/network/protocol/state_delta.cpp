// State delta reader and dynamic-entity poses.
#include "common/network/protocol/state_delta.hpp"

#include "common/content/chunk_build.hpp"
#include "common/network/protocol/datagram.hpp"
#include "common/network/protocol/wire.hpp"

namespace common::network::protocol::state_delta {

namespace {

using wire::WireReader;

void readPose(WireReader& in, DynamicEntity& entity) {
    entity.position_x = in.i32();
    entity.position_y = in.i32();
    entity.position_z = in.i32();
    entity.rotation_x = in.i16();
    entity.rotation_y = in.i16();
    entity.rotation_z = in.i16();
}

} // namespace

std::size_t changeRecordPayloadSize(std::uint8_t change_mask) {
    if ((change_mask & change_spawn) != 0) {
        return record_head_size + dynamic_entity_size;
    }
    std::size_t size = record_head_size;
    if ((change_mask & change_pose) != 0) {
        size += pose_size;
    }
    if ((change_mask & change_flags) != 0) {
        size += 1;
    }
    if ((change_mask & change_chunk_owner) != 0) {
        size += 1;
    }
    return size;
}

std::optional<DynamicEntity> readDynamicEntity(std::span<const std::uint8_t> payload) {
    if (payload.size() < dynamic_entity_size) {
        return std::nullopt;
    }
    WireReader in(payload);
    DynamicEntity entity{};
    entity.entity_id = in.u32();
    entity.prefab_id = in.u16();
    entity.state_flags = in.u8();
    entity.chunk_owner_id = in.u8();
    readPose(in, entity);
    return entity;
}

std::optional<ChangeRecord> readChangeRecord(std::span<const std::uint8_t> payload) {
    if (payload.size() < record_head_size) {
        return std::nullopt;
    }
    ChangeRecord record{};
    record.slot_index = payload[0];
    record.change_mask = payload[1];
    if (payload.size() < changeRecordPayloadSize(record.change_mask)) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> body = payload.subspan(record_head_size);
    if ((record.change_mask & change_spawn) != 0) {
        const std::optional<DynamicEntity> entity = readDynamicEntity(body);
        if (!entity) {
            return std::nullopt;
        }
        record.body = *entity;
        return record;
    }
    WireReader in(body);
    if ((record.change_mask & change_pose) != 0) {
        readPose(in, record.body);
    }
    if ((record.change_mask & change_flags) != 0) {
        record.body.state_flags = in.u8();
    }
    if ((record.change_mask & change_chunk_owner) != 0) {
        record.body.chunk_owner_id = in.u8();
    }
    return record;
}

ParseResult parsePayload(std::uint64_t session_token, std::span<const std::uint8_t> payload,
                         std::span<ChangeRecord> change_storage) {
    const ParseResult invalid{ParseResult::Tag::invalid, 0, {}};
    if (payload.size() < payload_head_size) {
        return invalid;
    }
    WireReader in(payload);
    const std::uint32_t tick_id = in.u32();
    const std::uint32_t interest_mask = in.u32();
    const std::size_t count = in.u8();
    if (count > change_storage.size()) {
        return invalid;
    }
    std::size_t offset = payload_head_size;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<ChangeRecord> record = readChangeRecord(payload.subspan(offset));
        if (!record) {
            return invalid;
        }
        change_storage[i] = *record;
        // The record was read whole, so it ends inside the payload.
        offset += changeRecordPayloadSize(record->change_mask);
    }
    if (offset != payload.size()) {
        return invalid;
    }
    return {ParseResult::Tag::state_delta, session_token,
            {change_storage.first(count), tick_id, interest_mask}};
}

ParseResult parseDatagram(std::span<const std::uint8_t> data, std::span<ChangeRecord> change_storage) {
    const datagram::ParseDatagramResult header = datagram::parseDatagramHeader(data);
    if (header.tag != datagram::ParseDatagramResult::Tag::datagram ||
        header.header.message_type != datagram::UdpMessageType::state_delta) {
        return {ParseResult::Tag::invalid, 0, {}};
    }
    return parsePayload(header.header.session_token, header.header.payload, change_storage);
}

std::optional<content::placement::PlacementPose> worldPoseFromDynamicEntity(
    std::span<const spatial::chunk::ChunkID> horizon, const DynamicEntity& entity) {
    if (entity.chunk_owner_id >= horizon.size()) {
        return std::nullopt;
    }
    // A dynamic entity is placed exactly as a chunk entity of its owner chunk would be.
    content::chunk_format::ChunkEntity placed{};
    placed.position_x = entity.position_x;
    placed.position_y = entity.position_y;
    placed.position_z = entity.position_z;
    placed.rotation_x = entity.rotation_x;
    placed.rotation_y = entity.rotation_y;
    return content::chunk_build::chunkEntityToWorldPose(horizon[entity.chunk_owner_id], placed);
}

} // namespace common::network::protocol::state_delta
