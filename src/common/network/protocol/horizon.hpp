// Horizon manifests: the chunks the server wants the client to load (with their expected
// content hashes) and the chunks it may drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/spatial/chunk.hpp"

namespace common::network::protocol::horizon {

inline constexpr std::size_t chunk_payload_wire_size = 12; // chunk id, then the hash
static_assert(chunk_payload_wire_size ==
              spatial::chunk::chunk_id_wire_size + sizeof(std::uint32_t));
inline constexpr std::size_t max_chunks_per_message = 32;

struct ChunkPayload {
    std::uint32_t hash; // expected content hash of the chunk's body
    spatial::chunk::ChunkID id;
};

struct HorizonManifest {
    std::span<ChunkPayload> chunks;           // to load, front of the caller's storage
    std::span<spatial::chunk::ChunkID> unloads; // to drop, front of the caller's storage
};

struct ParseResult {
    enum class Tag : std::uint8_t { invalid = 0, horizon = 1 };
    Tag tag;
    HorizonManifest manifest; // meaningful for `horizon` only
};

// Type 5 only; `invalid` for a payload too short for its counts or with more entries of
// either kind than the storage holds (counts are never cut). Entries keep wire order.
ParseResult parsePayload(std::uint8_t message_type, std::span<const std::uint8_t> payload,
                         std::span<ChunkPayload> load_storage,
                         std::span<spatial::chunk::ChunkID> unload_storage);

} // namespace common::network::protocol::horizon
