// Chunk requests, the upload queue's processing, chunk application and unloading.
#include "client/runtime_chunks.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "client/chunk_loader.hpp"
#include "client/content/prefab_loader.hpp"
#include "client/content/resolver.hpp"
#include "client/runtime_content.hpp"
#include "common/content/chunk_build.hpp"
#include "common/content/placement.hpp"
#include "lib/debug.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

namespace {

using chunk_load_result::ChunkLoadResult;
using common::spatial::chunk::ChunkID;
using render::scene::max_instances;

// Content ids of a chunk's entities: the first entity of every chunk has this one.
constexpr std::uint32_t first_content_entity_id = 0x80000001;

using RemovalMarks = std::array<bool, max_instances>;
using InstanceMap = std::array<std::uint32_t, max_instances>;

void logSkipped(ChunkID chunk_id, lib::Error err) {
    lib::telemetry::logf<"chunk skipped id=({d},{d},{d}) err={s}">(chunk_id.x, chunk_id.y,
                                                                    chunk_id.z, lib::errorName(err));
}

void renumber(std::uint32_t& index, const InstanceMap& old_to_new) {
    if (index < max_instances) {
        index = old_to_new[index];
    }
}

// Every holder of instance indices other than the chunk whose instances were removed.
void renumberHolders(const InstanceMap& old_to_new, std::uint32_t& avatar_instance_index,
                     bool has_avatar_instance, dynamic_entities::EntityTable& entity_table,
                     ChunkState& chunk_state, const LoadedChunk* skipped_chunk) {
    if (has_avatar_instance) {
        renumber(avatar_instance_index, old_to_new);
    }
    for (dynamic_entities::Slot& slot : entity_table.slots) {
        if (slot.has_instance) {
            renumber(slot.instance_index, old_to_new);
        }
    }
    for (std::uint32_t c = 0; c < chunk_state.loaded_count; ++c) {
        LoadedChunk& chunk = chunk_state.loaded[c];
        if (!chunk.active || &chunk == skipped_chunk) {
            continue;
        }
        for (std::uint32_t i = 0; i < chunk.instance_count && i < max_instances_per_cell; ++i) {
            renumber(chunk.instances[i].instance_index, old_to_new);
        }
    }
}

// Applies one decoded chunk; only an error that is not skippable is given back.
[[nodiscard]]
lib::Result<void> applyChunk(ClientContext& context, lib::memory::arena::Arena& scratch,
                             const upload_queue::DecodedChunk& chunk) {
    const auto result =
        applyDecodedChunk(context, scratch, chunk.chunk_id,
                          std::span(chunk.prefab_refs.data(), chunk.prefab_ref_count),
                          std::span(chunk.entities.data(), chunk.entity_count));
    if (!result && !skipChunkFailure(chunk.chunk_id, result.error())) {
        return std::unexpected(result.error());
    }
    if (result && *result == ChunkLoadResult::applied) {
        context.pending_gpu_upload = true;
    }
    return {};
}

// Applies ready chunks until the ready queue is empty or an error is not skippable.
[[nodiscard]]
lib::Result<void> applyReadyChunks(ClientContext& context, lib::memory::arena::Arena& scratch) {
    while (const std::optional<upload_queue::DecodedChunk> chunk =
               upload_queue::popReady(context.upload_queue_state)) {
        if (const lib::Result<void> applied = applyChunk(context, scratch, *chunk); !applied) {
            return applied;
        }
    }
    return {};
}

} // namespace

// ---- Requests ----

lib::Result<void> requestChunkLoad(ClientContext& context, ChunkID chunk_id,
                                   std::uint32_t expected_hash) {
    if (findLoadedChunk(context.chunk_state, chunk_id) != nullptr) {
        return {};
    }
    beginContentTry(context);
    const auto skip = [&](lib::Error err) -> lib::Result<void> {
        if (!skipChunkFailure(chunk_id, err)) {
            return std::unexpected(err);
        }
        noteOwedChunkFailure(context, chunk_id, false);
        return {};
    };
    std::uint8_t buffer[chunk_loader::max_chunk_bytes];
    const std::span<const std::uint8_t> directory(context.chunk_cache_directory.data(),
                                                  context.chunk_cache_directory_length);
    std::optional<std::size_t> length =
        tryValidatedCacheRead(context.file_transport, directory, chunk_id, expected_hash, buffer);
    const bool downloaded = !length;
    if (downloaded) {
        const auto fetched = fetchChunkBytes(context, chunk_id, buffer);
        if (!fetched) {
            return skip(fetched.error());
        }
        length = *fetched;
    }
    const std::span<const std::uint8_t> data(buffer, *length);
    if (const auto checked = validateChunkHash(data, expected_hash); !checked) {
        return skip(checked.error());
    }
    if (downloaded && !chunk_cache::writeCachedChunk(context.file_transport, directory, chunk_id,
                                                     data)) {
        lib::telemetry::logf<"chunk cache write failed id=({d},{d},{d})">(chunk_id.x, chunk_id.y,
                                                                           chunk_id.z);
    }
    if (!upload_queue::enqueueRawChunk(context.upload_queue_state, chunk_id, data)) {
        return skip(lib::Error::ChunkEnqueueFailed);
    }
    return {};
}

std::optional<std::size_t> tryValidatedCacheRead(const chunk_cache::FileTransport& file_transport,
                                                 std::span<const std::uint8_t> cache_directory,
                                                 ChunkID chunk_id, std::uint32_t expected_hash,
                                                 std::span<std::uint8_t> output) {
    const auto length =
        chunk_cache::readCachedChunk(file_transport, cache_directory, chunk_id, output);
    if (!length) {
        return std::nullopt;
    }
    if (!content::resolver::validateChunkHash(output.first(*length), expected_hash)) {
        return std::nullopt;
    }
    return *length;
}

lib::Result<std::size_t> fetchChunkBytes(ClientContext& context, ChunkID chunk_id,
                                         std::span<std::uint8_t> output) {
    const auto length = chunk_loader::loadChunkBytes(
        context.file_transport, heldContentTransport(context),
        std::span<const std::uint8_t>(context.chunk_cache_directory.data(),
                                      context.chunk_cache_directory_length),
        chunk_id, chunk_loader::Text(context.cdn_host.data(), context.cdn_host_length),
        context.cdn_port, context.cdn_use_tls, false, output);
    if (!length) {
        lib::telemetry::logf<"chunk fetch failed id=({d},{d},{d})">(chunk_id.x, chunk_id.y,
                                                                     chunk_id.z);
        return std::unexpected(lib::Error::ChunkFetchFailed);
    }
    return *length;
}

lib::Result<void> validateChunkHash(std::span<const std::uint8_t> data,
                                    std::uint32_t expected_hash) {
    if (content::resolver::validateChunkHash(data, expected_hash)) {
        return {};
    }
    lib::telemetry::logf<"chunk hash failed expected={x} len={d}">(expected_hash, data.size());
    return std::unexpected(lib::Error::ChunkHashFailed);
}

bool skipChunkFailure(ChunkID chunk_id, lib::Error err) {
    if (!chunk_load_result::isSkippable(err)) {
        return false;
    }
    logSkipped(chunk_id, err);
    return true;
}

// ---- Chunks owed to the horizon ----

namespace {

OwedChunk* findOwedChunk(ClientContext& context, ChunkID chunk_id) {
    OwedChunks& owed = context.owed_chunks;
    for (std::uint32_t i = 0; i < owed.count; ++i) {
        if (common::spatial::chunk::chunksEqual(owed.entries[i].chunk_id, chunk_id)) {
            return &owed.entries[i];
        }
    }
    return nullptr;
}

// How many chunks the chunk lies from the player's, along its farthest axis.
int distanceFromPlayer(const ClientContext& context, ChunkID chunk) {
    const ChunkID player = common::spatial::chunk::chunkFromWorldPosition(
        context.kinematics.position_x, context.kinematics.position_y,
        context.kinematics.position_z, common::spatial::chunk::base_chunk_size);
    return std::max({std::abs(chunk.x - player.x), std::abs(chunk.y - player.y),
                     std::abs(chunk.z - player.z)});
}

void removeOwedChunk(OwedChunks& owed, std::uint32_t index) {
    for (std::uint32_t i = index; i + 1 < owed.count; ++i) {
        owed.entries[i] = owed.entries[i + 1];
    }
    --owed.count;
}

} // namespace

void oweChunk(ClientContext& context, ChunkID chunk_id, std::uint32_t expected_hash) {
    if (findLoadedChunk(context.chunk_state, chunk_id) != nullptr) {
        return;
    }
    if (OwedChunk* known = findOwedChunk(context, chunk_id)) {
        known->expected_hash = expected_hash;
        return;
    }
    OwedChunks& owed = context.owed_chunks;
    if (owed.count == owed.entries.size()) {
        // Full: the chunk farthest from the player is given up, of equals the one untried
        // longest; the newcomer itself when it lies farther than all of them.
        std::uint32_t farthest = 0;
        for (std::uint32_t i = 1; i < owed.count; ++i) {
            if (distanceFromPlayer(context, owed.entries[i].chunk_id) >
                distanceFromPlayer(context, owed.entries[farthest].chunk_id)) {
                farthest = i;
            }
        }
        if (distanceFromPlayer(context, chunk_id) >
            distanceFromPlayer(context, owed.entries[farthest].chunk_id)) {
            return;
        }
        removeOwedChunk(owed, farthest);
    }
    owed.entries[owed.count++] =
        OwedChunk{.waits_for = 0, .chunk_id = chunk_id, .expected_hash = expected_hash};
}

void settleOwedChunk(ClientContext& context, ChunkID chunk_id) {
    if (OwedChunk* entry = findOwedChunk(context, chunk_id)) {
        removeOwedChunk(context.owed_chunks,
                        static_cast<std::uint32_t>(entry - context.owed_chunks.entries.data()));
    }
}

void noteOwedChunkFailure(ClientContext& context, ChunkID chunk_id, bool own_fault) {
    const std::uint32_t own_path = chunkPathKey(chunk_id);
    const std::uint32_t waits_for =
        own_fault ? holdPath(context, own_path) : waitAfterFailedTry(context, own_path);
    if (OwedChunk* entry = findOwedChunk(context, chunk_id)) {
        entry->waits_for = waits_for;
    }
}

lib::Result<void> retryOwedChunks(ClientContext& context, lib::memory::arena::Arena& scratch) {
    OwedChunks& owed = context.owed_chunks;
    // A retried entry goes behind the rest, so the table stays ordered by how long each has
    // gone untried, and a full table gives up the chunk untried longest. Each chunk is tried
    // at most once a call. Of those free to go, content not known to be silent goes before a
    // silent path's turn, then the chunk nearest the player (its own holds what start-up
    // waits for), then the one untried longest. A loaded chunk is never owed: applying it
    // settles it.
    // The entries not yet tried this call are the front ones: each one tried goes to the
    // back, and applying a chunk settles only that chunk, from the back.
    for (std::uint32_t untried = owed.count;;) {
        // One reading for the whole pass: a hold ending halfway must not free a later entry
        // while an earlier one was judged held.
        const std::int64_t at = fetch_backoff::now(context.content_holds);
        std::optional<std::uint32_t> next;
        std::pair<bool, int> next_rank;
        for (std::uint32_t i = 0; i < untried; ++i) {
            const OwedChunk& entry = owed.entries[i];
            const std::uint32_t path =
                entry.waits_for != 0 ? entry.waits_for : chunkPathKey(entry.chunk_id);
            if (upload_queue::isQueued(context.upload_queue_state, entry.chunk_id) ||
                !fetch_backoff::mayFetchAt(context.content_holds, path, at)) {
                continue;
            }
            const bool silent = fetch_backoff::knownSilent(context.content_holds, path);
            // Chunks fetched and waiting to be applied are content that answered: a silent
            // path's turn, which can freeze the window, waits until they are in.
            if (silent && context.upload_queue_state.pending_count > 0) {
                continue;
            }
            const std::pair<bool, int> rank{silent, distanceFromPlayer(context, entry.chunk_id)};
            if (!next || rank < next_rank) {
                next = i;
                next_rank = rank;
            }
        }
        // Asked for all the same, so that they count as wanted; past the frame's budget they
        // go in a later frame.
        if (!next || !fetchBudgetLeft(context)) {
            return {};
        }
        const OwedChunk entry = owed.entries[*next];
        --untried;
        removeOwedChunk(owed, *next);
        owed.entries[owed.count++] = entry;
        lib::telemetry::logf<"chunk retry id=({d},{d},{d})">(entry.chunk_id.x, entry.chunk_id.y,
                                                              entry.chunk_id.z);
        if (const lib::Result<void> requested =
                requestChunkLoad(context, entry.chunk_id, entry.expected_hash);
            !requested) {
            return requested;
        }
        // Applied at once, not behind the queue: what the chunk needs next goes while the
        // hold that kept it back is over, before a later try can hold it again.
        if (const std::optional<upload_queue::DecodedChunk> chunk =
                upload_queue::popNewestPending(context.upload_queue_state, entry.chunk_id)) {
            if (const lib::Result<void> applied = applyChunk(context, scratch, *chunk); !applied) {
                return applied;
            }
        }
    }
}

// ---- The upload queue ----

lib::Result<void> processUploadQueue(ClientContext& context, lib::memory::arena::Arena& scratch) {
    // A chunk's content is fetched as it is applied: past the frame's budget it waits.
    if (!fetchBudgetLeft(context)) {
        return {};
    }
    upload_queue::promotePendingToReady(context.upload_queue_state, 1);
    return applyReadyChunks(context, scratch);
}

lib::Result<void> drainPendingUploads(ClientContext& context, lib::memory::arena::Arena& scratch) {
    while (context.upload_queue_state.pending_count > 0) {
        upload_queue::promotePendingToReady(context.upload_queue_state,
                                            context.upload_queue_state.pending_count);
        if (const auto applied = applyReadyChunks(context, scratch); !applied) {
            return applied;
        }
    }
    return {};
}

// ---- Applying ----

lib::Result<ChunkLoadResult> applyDecodedChunk(
    ClientContext& context, lib::memory::arena::Arena& scratch, ChunkID chunk_id,
    std::span<const common::content::chunk_format::PrefabRef> prefab_refs,
    std::span<const common::content::chunk_format::ChunkEntity> chunk_entities) {
    ChunkState& state = context.chunk_state;
    if (findLoadedChunk(state, chunk_id) != nullptr) {
        settleOwedChunk(context, chunk_id);
        return ChunkLoadResult::applied;
    }
    beginContentTry(context);
    if (state.loaded_count >= max_loaded_cells) {
        skipChunkFailure(chunk_id, lib::Error::ChunkSlotsFull);
        noteOwedChunkFailure(context, chunk_id, true);
        return ChunkLoadResult::skipped;
    }

    std::array<ChunkInstance, max_instances_per_cell> instances{};
    std::uint32_t instance_count = 0;
    const auto fail = [&](lib::Error err) {
        const auto result = finishFailedChunkApply(context, chunk_id, instances, instance_count, err);
        if (result) {
            // Too many instances is the chunk's own affair, not the content's it fetched.
            noteOwedChunkFailure(context, chunk_id, err == lib::Error::ChunkInstancesFull);
        }
        return result;
    };

    for (std::size_t e = 0; e < chunk_entities.size(); ++e) {
        const auto& entity = chunk_entities[e];
        const auto pose = common::content::chunk_build::chunkEntityToWorldPose(chunk_id, entity);
        if (entity.prefab_ref_index >= prefab_refs.size()) {
            lib::debug::fail(""); // the chunk parser guarantees the index
        }
        const auto& ref = prefab_refs[entity.prefab_ref_index];

        std::uint8_t prefab_bytes[prefab_fetch_buffer_bytes];
        const auto length = fetchPrefabFromCdn(context, ref.prefab_id, prefab_bytes,
                                               lib::Error::PrefabFetchFailed);
        if (!length) {
            return fail(length.error());
        }
        const std::span<const std::uint8_t> prefab(prefab_bytes, *length);
        if (const auto checked = validatePrefabHash(prefab, ref.prefab_hash,
                                                    lib::Error::PrefabHashFailed);
            !checked) {
            blameRequester(context);
            return fail(checked.error());
        }
        std::array<content::prefab_loader::PrefabPartInstance,
                   content::prefab_loader::max_parts_per_prefab>
            part_storage;
        const auto parts = content::prefab_loader::decodePrefabParts(prefab, part_storage);
        if (!parts) {
            continue; // a prefab that does not parse places nothing
        }

        const std::uint32_t content_id = first_content_entity_id + static_cast<std::uint32_t>(e);
        const auto world = common::content::placement::makeMatrix(pose);
        for (const auto& part : *parts) {
            if (instance_count >= max_instances_per_cell) {
                return fail(lib::Error::ChunkInstancesFull);
            }
            if (part.typed_asset != common::content::asset_type::AssetType::mesh) {
                continue;
            }
            const auto object =
                ensureMeshObjectCached(context, scratch, part.asset_id, part.asset_hash);
            if (!object) {
                return fail(object.error());
            }
            const auto local = common::content::placement::makeMatrix(
                {part.local_position_x, part.local_position_y, part.local_position_z,
                 part.local_orientation});
            const auto model = lib::math::matrix4::multiply(world, local);
            const std::uint32_t count_before = context.scene.instances.count;
            const auto index = render::scene::addInstance(context.scene, *object, model);
            if (!index) {
                // A full submit table keeps the instance it added: take it back as well.
                if (context.scene.instances.count > count_before) {
                    instances[instance_count++] = {count_before, content_id};
                }
                // No room in the scene is no fault of the content: the chunk is left out
                // whole and waits for room under its own hold, as for a free slot.
                abandonPartialChunkInstances(context, instances, instance_count);
                logSkipped(chunk_id, index.error());
                noteOwedChunkFailure(context, chunk_id, true);
                return ChunkLoadResult::skipped;
            }
            instances[instance_count++] = {*index, content_id};
        }
    }

    LoadedChunk& slot = state.loaded[state.loaded_count];
    slot.chunk_id = chunk_id;
    slot.active = true;
    slot.instance_count = instance_count;
    for (std::uint32_t i = 0; i < instance_count; ++i) {
        slot.instances[i] = instances[i];
    }
    ++state.loaded_count;
    settleOwedChunk(context, chunk_id);
    lib::telemetry::logf<"chunk loaded ({d},{d},{d})">(chunk_id.x, chunk_id.y, chunk_id.z);
    return ChunkLoadResult::applied;
}

lib::Result<ChunkLoadResult> finishFailedChunkApply(ClientContext& context, ChunkID chunk_id,
                                                    std::span<const ChunkInstance> instance_entries,
                                                    std::uint32_t instance_count, lib::Error err) {
    abandonPartialChunkInstances(context, instance_entries, instance_count);
    if (skipChunkFailure(chunk_id, err)) {
        return ChunkLoadResult::skipped;
    }
    return std::unexpected(err);
}

void abandonPartialChunkInstances(ClientContext& context,
                                  std::span<const ChunkInstance> instance_entries,
                                  std::uint32_t instance_count) {
    if (instance_count == 0) {
        return;
    }
    if (instance_count > instance_entries.size()) {
        lib::debug::fail("");
    }
    // Every instance is kept unless listed; the marks cover the whole table.
    RemovalMarks marks{};
    for (std::uint32_t i = 0; i < instance_count; ++i) {
        if (instance_entries[i].instance_index < max_instances) {
            marks[instance_entries[i].instance_index] = true;
        }
    }
    InstanceMap old_to_new{};
    removeMarkedInstances(context.scene, marks, old_to_new);
    // The chunk's instances were the newest, so this map leaves every holder where it was;
    // renumbering all of them keeps that true even if it ever is not.
    renumberHolders(old_to_new, context.avatar_instance_index, context.has_avatar_instance,
                    context.entity_table, context.chunk_state, nullptr);
}

void removeMarkedInstances(render::scene::Scene& target_scene, std::span<const bool> remove_markers,
                           std::span<std::uint32_t> old_to_new) {
    render::scene::InstanceTable& instances = target_scene.instances;
    if (instances.count > old_to_new.size()) {
        lib::debug::fail("");
    }
    for (std::uint32_t& entry : old_to_new) {
        entry = 0;
    }
    const auto removed = [&](std::uint32_t i) {
        return i >= remove_markers.size() || remove_markers[i];
    };
    const std::uint32_t old_count = instances.count;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < old_count; ++i) {
        if (removed(i)) {
            continue;
        }
        instances.object_index[kept] = instances.object_index[i];
        instances.model_matrix[kept] = instances.model_matrix[i];
        instances.has_material_override[kept] = instances.has_material_override[i];
        instances.material_override[kept] = instances.material_override[i];
        old_to_new[i] = kept;
        ++kept;
    }
    instances.count = kept;

    render::scene::DrawSubmitTable& submits = target_scene.submits;
    std::uint32_t kept_submits = 0;
    for (std::uint32_t s = 0; s < submits.count; ++s) {
        const std::uint32_t instance = submits.instance_index[s];
        if (instance >= old_count || removed(instance)) {
            continue;
        }
        submits.instance_index[kept_submits] = old_to_new[instance];
        submits.first_vertex[kept_submits] = submits.first_vertex[s];
        submits.vertex_count[kept_submits] = submits.vertex_count[s];
        submits.material_index[kept_submits] = submits.material_index[s];
        ++kept_submits;
    }
    submits.count = kept_submits;
}

// ---- Unloading ----

void unloadChunk(ObjectCache& cache, ChunkState& chunk_state,
                 upload_queue::UploadQueue& upload_queue, render::scene::Scene& target_scene,
                 ChunkID chunk_id, std::uint32_t& avatar_instance_index, bool has_avatar_instance,
                 dynamic_entities::EntityTable& entity_table) {
    upload_queue::discardChunk(upload_queue, chunk_id);
    LoadedChunk* chunk = findLoadedChunk(chunk_state, chunk_id);
    if (chunk == nullptr) {
        return;
    }
    lib::telemetry::logf<"chunk unloaded ({d},{d},{d})">(chunk_id.x, chunk_id.y, chunk_id.z);

    RemovalMarks marks{};
    for (std::uint32_t i = 0; i < chunk->instance_count && i < max_instances_per_cell; ++i) {
        if (chunk->instances[i].instance_index < max_instances) {
            marks[chunk->instances[i].instance_index] = true;
        }
    }
    InstanceMap old_to_new{};
    removeMarkedInstances(target_scene, marks, old_to_new);
    chunk->active = false;
    chunk->instance_count = 0;

    renumberHolders(old_to_new, avatar_instance_index, has_avatar_instance, entity_table,
                    chunk_state, chunk);

    for (std::uint32_t i = 0; i < cache.entry_count; ++i) {
        CachedObject& entry = cache.entries[i];
        if (entry.active && entry.reference_count > 0) {
            --entry.reference_count;
        }
    }
    compactLoadedChunks(chunk_state);
}

void compactLoadedChunks(ChunkState& state) {
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < state.loaded_count; ++i) {
        if (!state.loaded[i].active) {
            continue;
        }
        if (next != i) {
            state.loaded[next] = state.loaded[i];
        }
        ++next;
    }
    state.loaded_count = next;
}

} // namespace client::runtime
