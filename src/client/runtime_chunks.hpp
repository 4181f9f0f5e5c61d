// The chunk road inside the client context: requests with the disk cache and downloads,
// the upload queue's processing, applying decoded chunks to the scene with their rollback,
// and unloading with the renumbering of every holder of instance indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/chunk_load_result.hpp"
#include "client/runtime.hpp"
#include "lib/error.hpp"
#include "lib/memory/arena.hpp"

namespace client::runtime {

// Brings a chunk the horizon names to the upload queue: nothing when it is loaded, else a
// verified cache copy or a download (checked, then written back), parsed and queued.
// Skippable failures are logged as skipped and give success.
[[nodiscard]]
lib::Result<void> requestChunkLoad(ClientContext& context,
                                   common::spatial::chunk::ChunkID chunk_id,
                                   std::uint32_t expected_hash);

// The cached copy's length when its body hashes to expected_hash; nothing (silently)
// otherwise.
std::optional<std::size_t> tryValidatedCacheRead(const chunk_cache::FileTransport& file_transport,
                                                 std::span<const std::uint8_t> cache_directory,
                                                 common::spatial::chunk::ChunkID chunk_id,
                                                 std::uint32_t expected_hash,
                                                 std::span<std::uint8_t> output);

// The downloaded file's length, or ChunkFetchFailed ("chunk fetch failed id=(x,y,z)").
[[nodiscard]]
lib::Result<std::size_t> fetchChunkBytes(ClientContext& context,
                                         common::spatial::chunk::ChunkID chunk_id,
                                         std::span<std::uint8_t> output);

// ChunkHashFailed ("chunk hash failed expected= len=") unless the body matches.
[[nodiscard]]
lib::Result<void> validateChunkHash(std::span<const std::uint8_t> data,
                                    std::uint32_t expected_hash);

// Logs "chunk skipped id=(x,y,z) err=NAME" and gives true for a skippable error; false and
// nothing logged otherwise.
bool skipChunkFailure(common::spatial::chunk::ChunkID chunk_id, lib::Error err);

// ---- Chunks owed to the horizon ----

// A horizon manifest asked for the chunk: it is owed until it is loaded or a manifest
// unloads it. Asking again keeps its hold and takes the newer hash; with the table full the
// chunk farthest from the player is given up (of equals the one untried longest), so chunks
// that a frame's fetch budget kept back, never tried, are not lost to far ones.
void oweChunk(ClientContext& context, common::spatial::chunk::ChunkID chunk_id,
              std::uint32_t expected_hash);
// The chunk was loaded, or left the horizon: nothing is owed for it any more.
void settleOwedChunk(ClientContext& context, common::spatial::chunk::ChunkID chunk_id);
// The chunk's try failed: it waits for the path that failed it (waitAfterFailedTry), or for
// its own path's next hold when the fault was its own (no free slot, too many instances,
// no room in the scene).
// The hold is set whether the chunk is owed or not.
void noteOwedChunkFailure(ClientContext& context, common::spatial::chunk::ChunkID chunk_id,
                          bool own_fault);
// Once per update and bootstrap step: asks again ("chunk retry id=(x,y,z)") for each owed
// chunk that is neither loaded nor queued once the path it waits for may be fetched, and
// applies what it brings at once, while the frame's fetch budget lasts. Content not known to
// be silent goes before a silent path's turn (which also waits for every fetched chunk to be
// applied), then the chunk nearest the player, then the one untried longest.
[[nodiscard]]
lib::Result<void> retryOwedChunks(ClientContext& context, lib::memory::arena::Arena& scratch);

// Once per update while the frame's fetch budget lasts: the oldest pending chunk becomes
// ready, then every ready chunk is applied. Mesh misses take their working storage from `scratch` for the call.
[[nodiscard]]
lib::Result<void> processUploadQueue(ClientContext& context, lib::memory::arena::Arena& scratch);
// Start-up: applies everything pending.
[[nodiscard]]
lib::Result<void> drainPendingUploads(ClientContext& context, lib::memory::arena::Arena& scratch);

[[nodiscard]]
lib::Result<chunk_load_result::ChunkLoadResult> applyDecodedChunk(
    ClientContext& context, lib::memory::arena::Arena& scratch,
    common::spatial::chunk::ChunkID chunk_id,
    std::span<const common::content::chunk_format::PrefabRef> prefab_refs,
    std::span<const common::content::chunk_format::ChunkEntity> chunk_entities);

// Removes what a failing chunk added, then skips (logged) or gives back err.
[[nodiscard]]
lib::Result<chunk_load_result::ChunkLoadResult> finishFailedChunkApply(
    ClientContext& context, common::spatial::chunk::ChunkID chunk_id,
    std::span<const ChunkInstance> instance_entries, std::uint32_t instance_count,
    lib::Error err);

void abandonPartialChunkInstances(ClientContext& context,
                                  std::span<const ChunkInstance> instance_entries,
                                  std::uint32_t instance_count);

// Compacts the instance table (and the submits) keeping the unmarked instances in order;
// an instance at or past the marks' length counts as marked. old_to_new[i] is the kept
// instance i's new index (0 for removed ones).
void removeMarkedInstances(render::scene::Scene& target_scene, std::span<const bool> remove_markers,
                           std::span<std::uint32_t> old_to_new);

// Removes a loaded chunk's instances, renumbers the avatar, the entity slots and the other
// chunks, lowers every cached object's reference count and compacts the table. Copies of
// the chunk still waiting in the upload queue are dropped as well, loaded or not, so a
// chunk that left the horizon is never applied later.
void unloadChunk(ObjectCache& cache, ChunkState& chunk_state,
                 upload_queue::UploadQueue& upload_queue, render::scene::Scene& target_scene,
                 common::spatial::chunk::ChunkID chunk_id, std::uint32_t& avatar_instance_index,
                 bool has_avatar_instance, dynamic_entities::EntityTable& entity_table);

// The active entries of [0, loaded_count) moved to the front, in order.
void compactLoadedChunks(ChunkState& state);

} // namespace client::runtime
