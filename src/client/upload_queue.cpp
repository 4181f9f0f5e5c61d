// The pending and ready queues of decoded chunks: their empty state, enqueueing, promotion,
// popping and discarding.
#include "client/upload_queue.hpp"

#include <cstring>

#include "lib/debug.hpp"

namespace client::upload_queue {

namespace {

// Removes entry `index` of a queue holding `count` entries, shifting the newer ones down.
void removeAt(std::array<DecodedChunk, max_pending_uploads>& entries, std::size_t& count,
              std::size_t index) {
    for (std::size_t i = index + 1; i < count; ++i) {
        entries[i - 1] = entries[i];
    }
    --count;
    // Entries beyond the count stay zero, padding included.
    std::memset(static_cast<void*>(&entries[count]), 0, sizeof entries[count]);
}

std::size_t discardFrom(std::array<DecodedChunk, max_pending_uploads>& entries,
                        std::size_t& count, common::spatial::chunk::ChunkID chunk_id) {
    std::size_t dropped = 0;
    std::size_t i = 0;
    while (i < count) {
        if (common::spatial::chunk::chunksEqual(entries[i].chunk_id, chunk_id)) {
            removeAt(entries, count, i);
            ++dropped;
        } else {
            ++i;
        }
    }
    return dropped;
}

} // namespace

void initialize(UploadQueue& queue) {
    // Entries beyond the counts are kept zero, so clear both queues whole.
    std::memset(static_cast<void*>(queue.pending.data()), 0, sizeof queue.pending);
    std::memset(static_cast<void*>(queue.ready.data()), 0, sizeof queue.ready);
    queue.pending_count = 0;
    queue.ready_count = 0;
}

bool enqueueRawChunk(UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id,
                     std::span<const std::uint8_t> data) {
    namespace chunk_format = common::content::chunk_format;
    if (queue.pending_count >= max_pending_uploads || data.size() > max_chunk_bytes) {
        return false;
    }
    chunk_format::PrefabRef refs[max_prefab_refs_per_chunk];
    chunk_format::ChunkEntity entities[max_entities_per_chunk];
    const auto parsed = chunk_format::parseChunk(data, refs, entities);
    if (!parsed) {
        return false;
    }
    DecodedChunk& decoded = queue.pending[queue.pending_count];
    std::memset(static_cast<void*>(&decoded), 0, sizeof decoded);
    decoded.chunk_id = chunk_id;
    decoded.entity_count = static_cast<std::uint16_t>(parsed->entities.size());
    decoded.prefab_ref_count = static_cast<std::uint8_t>(parsed->prefab_refs.size());
    for (std::size_t i = 0; i < parsed->prefab_refs.size(); ++i) {
        decoded.prefab_refs[i] = parsed->prefab_refs[i];
    }
    for (std::size_t i = 0; i < parsed->entities.size(); ++i) {
        decoded.entities[i] = parsed->entities[i];
    }
    ++queue.pending_count;
    return true;
}

void promotePendingToReady(UploadQueue& queue, std::size_t per_frame_budget) {
    std::size_t moved = 0;
    while (moved < per_frame_budget && queue.pending_count > 0) {
        if (queue.ready_count >= max_pending_uploads) {
            // The ready queue is emptied whenever it is processed; a full one is a bug.
            lib::debug::fail("");
        }
        queue.ready[queue.ready_count++] = queue.pending[0];
        removeAt(queue.pending, queue.pending_count, 0);
        ++moved;
    }
}

std::optional<DecodedChunk> popReady(UploadQueue& queue) {
    if (queue.ready_count == 0) {
        return std::nullopt;
    }
    const DecodedChunk taken = queue.ready[0];
    removeAt(queue.ready, queue.ready_count, 0);
    return taken;
}

std::optional<DecodedChunk> popNewestPending(UploadQueue& queue,
                                             common::spatial::chunk::ChunkID chunk_id) {
    if (queue.pending_count == 0 ||
        !common::spatial::chunk::chunksEqual(queue.pending[queue.pending_count - 1].chunk_id,
                                             chunk_id)) {
        return std::nullopt;
    }
    const DecodedChunk taken = queue.pending[queue.pending_count - 1];
    removeAt(queue.pending, queue.pending_count, queue.pending_count - 1);
    return taken;
}

std::size_t discardChunk(UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id) {
    return discardFrom(queue.pending, queue.pending_count, chunk_id) +
           discardFrom(queue.ready, queue.ready_count, chunk_id);
}

bool isQueued(const UploadQueue& queue, common::spatial::chunk::ChunkID chunk_id) {
    const auto holds = [&](const std::array<DecodedChunk, max_pending_uploads>& entries,
                           std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (common::spatial::chunk::chunksEqual(entries[i].chunk_id, chunk_id)) {
                return true;
            }
        }
        return false;
    };
    return holds(queue.pending, queue.pending_count) || holds(queue.ready, queue.ready_count);
}

} // namespace client::upload_queue
