// Decoded chunks waiting to be applied to the scene: a pending and a ready queue, each
// first in, first out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/content/chunk_format.hpp"
#include "common/spatial/chunk.hpp"

namespace client::upload_queue {

inline constexpr std::size_t max_pending_uploads = 32;
inline constexpr std::size_t max_prefab_refs_per_chunk = 16;
inline constexpr std::size_t max_entities_per_chunk = 64;

// A self-contained copy of a parsed chunk; entries beyond the counts are zero.
struct DecodedChunk {
    std::array<common::content::chunk_format::PrefabRef, max_prefab_refs_per_chunk> prefab_refs;
    std::array<common::content::chunk_format::ChunkEntity, max_entities_per_chunk> entities;
    common::spatial::chunk::ChunkID chunk_id;
    std::uint16_t entity_count;
    std::uint8_t prefab_ref_count;
};

struct UploadQueue {
    std::size_t pending_count;
    std::size_t ready_count;
    std::array<DecodedChunk, max_pending_uploads> pending; // index 0 is the oldest
    std::array<DecodedChunk, max_pending_uploads> ready;
};

// Both queues empty.
void initialize(UploadQueue& queue);

} // namespace client::upload_queue
