// Decoded chunks waiting to be applied to the scene: a pending and a ready queue, each
// first in, first out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/chunk_format.hpp"
#include "common/spatial/chunk.hpp"

namespace client::upload_queue {

inline constexpr std::size_t max_pending_uploads = 32;
inline constexpr std::size_t max_prefab_refs_per_chunk = 16;
inline constexpr std::size_t max_entities_per_chunk = 64;
inline constexpr std::size_t max_chunk_bytes = 4096;
static_assert(max_prefab_refs_per_chunk ==
              common::content::chunk_format::max_prefab_refs_per_chunk);
static_assert(max_entities_per_chunk == common::content::chunk_format::max_entities_per_chunk);
static_assert(max_chunk_bytes == common::content::chunk_format::max_chunk_bytes);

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


// Parses the chunk file and queues the decoded copy as the newest pending chunk. False
// (nothing queued) with the pending queue full, data over 4096 bytes, or a parse error.
bool enqueueRawChunk(UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id,
                     std::span<const std::uint8_t> data);

// Moves up to per_frame_budget of the oldest pending chunks to the end of the ready queue.
void promotePendingToReady(UploadQueue& queue, std::size_t per_frame_budget);

// Takes the oldest ready chunk.
std::optional<DecodedChunk> popReady(UploadQueue& queue);
// Takes the newest pending chunk when it is `chunk_id`.
std::optional<DecodedChunk> popNewestPending(UploadQueue& queue,
                                             common::spatial::chunk::ChunkID chunk_id);

// Drops every copy of the chunk from both queues, keeping the others' order: a chunk that
// left the horizon must not be applied later. Gives the number of copies dropped.
std::size_t discardChunk(UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id);
// True while the chunk waits in either queue.
bool isQueued(const UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id);

} // namespace client::upload_queue
