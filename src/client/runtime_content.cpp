// Content fetches of the client context and the mesh object cache.
#include "client/runtime_content.hpp"

#include "client/content/material_loader.hpp"
#include "client/content/mesh_loader.hpp"
#include "client/content/resolver.hpp"
#include "common/content/chunk_entity_encoding.hpp"
#include "common/content/content_index.hpp"
#include "common/content/material_format.hpp"
#include "common/content/mesh_format.hpp"
#include "common/content/prefab_format.hpp"
#include "common/spatial/chunk.hpp"
#include "lib/debug.hpp"
#include "lib/string.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

// Each fetch buffer holds the longest file its reader accepts.
static_assert(mesh_miss_buffer_bytes == common::content::mesh_format::max_mesh_bytes);
// A change to either constant breaks the build here, so the material buffer and the reader's limit
// cannot drift apart.
static_assert(material_fetch_buffer_bytes == common::content::material_format::max_material_bytes);
static_assert(prefab_fetch_buffer_bytes == common::content::prefab_format::max_prefab_bytes);

namespace {

using common::content::asset_type::AssetType;
namespace resolver = content::resolver;

// Only the first cdn_host_length bytes of the stored host are used.
chunk_loader::Text cdnHost(const ClientContext& context) {
    return chunk_loader::Text(context.cdn_host.data(), context.cdn_host_length);
}

// True when the index is empty, has no entry for the asset, or its entry matches.
bool passesIndexCheck(const ClientContext& context, AssetType type, std::uint16_t id,
                      std::span<const std::uint8_t> data, std::size_t header_size) {
    if (context.content_index_count == 0) {
        return true;
    }
    // The lookup sees only the filled entries; an asset the index does not list passes unchecked,
    // so only listed assets can fail here.
    const auto expected = common::content::content_index::lookupHash(
        std::span(context.content_index_entries.data(), context.content_index_count), type, id);
    return !expected || resolver::validateBlobHash(data, header_size, *expected);
}

// One GET on the context's own transport, its time spent by the frame; `answered` tells
// whether the server said anything, whatever it said.
std::optional<std::uint64_t> timedGet(ClientContext& context, chunk_loader::Text host,
                                      std::uint16_t port, bool use_tls, chunk_loader::Text path,
                                      chunk_loader::TextList header_names,
                                      chunk_loader::TextList header_values,
                                      std::span<std::uint8_t> output, std::int64_t started,
                                      bool& answered) {
    const chunk_loader::HttpTransport& inner = context.http_transport;
    const std::optional<std::uint64_t> length = inner.get_url(
        inner.user_data, host, port, use_tls, path, header_names, header_values, output);
    // The time is charged whether or not the GET succeeded, so failed fetches also spend the
    // frame's budget that fetchBudgetLeft reads.
    fetch_backoff::noteFetch(context.content_holds, started);
    // Only a failure the transport reports as unreachable counts as silence. A success, a
    // transport with no last_failure hook, or any other failure kind all count as an answer.
    answered = length.has_value() || inner.last_failure == nullptr ||
               inner.last_failure(inner.user_data) != chunk_loader::FetchFailure::unreachable;
    return length;
}

// The get_url that heldContentTransport installs. user_data is the ClientContext, and every fetch
// through it passes the backoff holds and records its outcome in context.last_fetch.
std::optional<std::uint64_t> heldGetUrl(void* user_data, chunk_loader::Text host,
                                        std::uint16_t port, bool use_tls, chunk_loader::Text path,
                                        chunk_loader::TextList header_names,
                                        chunk_loader::TextList header_values,
                                        std::span<std::uint8_t> output) {
    ClientContext& context = *static_cast<ClientContext*>(user_data);
    fetch_backoff::Holds& holds = context.content_holds;
    const std::uint32_t key = fetch_backoff::pathKey(path);
    // Starting as "asked and failed" means every early return leaves this path as the one that
    // failed. Only a successful GET below clears failed, and waitAfterFailedTry later reads this
    // state.
    context.last_fetch = LastFetch{.path = key, .asked = true, .failed = true};
    bool answered = false;
    if (fetch_backoff::checkDue(holds)) {
        // Is the server there at all? It always has its content index; what it says is only
        // a sign of life, and the caller's buffer is overwritten by the fetch that follows.
        const std::int64_t started = fetch_backoff::now(holds);
        const bool served = timedGet(context, host, port, use_tls,
                                     lib::string::asBytes(content_index_path), header_names,
                                     header_values, output, started, answered)
                                .has_value();
        // The probe's outcome has three grades: content came back, the server answered without
        // content, or nothing answered.
        fetch_backoff::recordCheck(holds, started,
                                   served     ? fetch_backoff::CheckAnswer::content
                                   : answered ? fetch_backoff::CheckAnswer::error_status
                                              : fetch_backoff::CheckAnswer::none);
    }
    // The key's last_fetch still says failed, so waitAfterFailedTry makes the requester wait on
    // this path.
    if (!fetch_backoff::mayFetch(holds, key)) {
        return std::nullopt; // the requester waits for the hold, which is already set
    }
    const std::int64_t started = fetch_backoff::now(holds);
    const std::optional<std::uint64_t> length = timedGet(
        context, host, port, use_tls, path, header_names, header_values, output, started, answered);
    // After a success, asked stays true with this key. If the bytes later prove bad,
    // waitAfterFailedTry holds this file rather than the requester.
    if (length) {
        fetch_backoff::recordAnswer(holds, key);
        context.last_fetch.failed = false;
        return length;
    }
    // A server that answered but gave nothing is recorded as refused, and silence as unanswered.
    // The hold that comes back is logged as hold_ms.
    const std::uint32_t hold = fetch_backoff::recordFailure(
        holds, key, started,
        answered ? fetch_backoff::Failure::refused : fetch_backoff::Failure::unanswered);
    lib::telemetry::logf<"content fetch failed path={s} hold_ms={d}">(path, hold);
    return length;
}

// Only the first `length` bytes are hashed, which is the length the path formatters return.
std::uint32_t keyOf(std::span<const std::uint8_t> buffer, std::size_t length) {
    return fetch_backoff::pathKey(buffer.first(length));
}

// All working buffers of one mesh miss form a single block. ensureMeshObjectCached takes it from
// scratch for each miss and rewinds it afterwards. material_indices runs parallel to parts.
struct MissStorage {
    std::uint8_t mesh_bytes[mesh_miss_buffer_bytes];
    lib::vertex::Vertex vertices[content::mesh_loader::max_vertices];
    common::content::mesh_format::MeshPart parts[content::mesh_loader::max_parts];
    std::uint8_t material_bytes[material_fetch_buffer_bytes];
    std::uint32_t material_indices[content::mesh_loader::max_parts];
};

// Steps of a miss up to the new object's index; the caller undoes what a failure left.
[[nodiscard]]
lib::Result<std::uint32_t> loadMissingMesh(ClientContext& context,
                                           lib::memory::arena::Arena& scratch,
                                           MissStorage& storage, std::uint16_t mesh_id,
                                           std::optional<std::uint32_t> expected_hash) {
    // What fails this miss is blamed within it: a mesh without a name, which is not asked
    // for, is the requester's, not the file an earlier part fetched last.
    blameRequester(context);
    const auto length = fetchMeshFromCdn(context, mesh_id, storage.mesh_bytes);
    if (!length) {
        return std::unexpected(length.error());
    }
    const std::span<const std::uint8_t> mesh(storage.mesh_bytes, *length);
    if (expected_hash) {
        if (const auto checked = validateMeshHash(mesh, mesh_id, *expected_hash); !checked) {
            // A mismatch against the requester's expected hash resets the blame to the requester.
            // waitAfterFailedTry then holds the requester's own path, not the mesh file, which did
            // pass the index check.
            blameRequester(context);
            return std::unexpected(checked.error());
        }
    }
    const auto parsed =
        common::content::mesh_format::parseMesh(mesh, storage.vertices, storage.parts);
    if (!parsed) {
        // The blame is left unchanged: last_fetch still names the mesh file fetched successfully,
        // so waitAfterFailedTry holds that file with a content failure.
        lib::telemetry::logf<"mesh parse failed id={d} len={d}">(mesh_id, *length);
        return std::unexpected(lib::Error::MeshParseFailed);
    }
    std::size_t material_count = 0;
    // Materials are fetched one per part, in order. A single buffer serves them all, because each
    // material is loaded into the scene before the next fetch overwrites it. A failure midway
    // leaves earlier materials in the scene, and the caller rolls them back through
    // materials.count.
    for (const auto& part : parsed->parts) {
        const auto material_length =
            fetchMaterialFromCdn(context, part.material_id, storage.material_bytes);
        if (!material_length) {
            // The fetch left last_fetch naming the material path. The path is either already held
            // after a failed GET, or held later as content because it failed the index check.
            return std::unexpected(material_length.error());
        }
        const auto index = loadMaterialToScene(
            context, std::span<const std::uint8_t>(storage.material_bytes, *material_length));
        if (!index) {
            // No room in the table is the requester's affair, not the material's.
            if (context.scene.materials.count >= render::scene::max_material_bindings) {
                blameRequester(context);
            }
            return std::unexpected(index.error());
        }
        storage.material_indices[material_count++] = *index;
    }
    // The object goes into the persistent arena, with scratch for temporary work. The indices
    // passed are exactly the material_count entries filled above.
    const auto object = content::mesh_loader::loadMeshToScene(
        *context.persistent_arena, scratch, mesh,
        std::span<const std::uint32_t>(storage.material_indices, material_count));
    if (!object) {
        lib::telemetry::logf<"mesh load to scene failed id={d} err={s}">(
            mesh_id, lib::errorName(object.error()));
        // The last fetch was a material's, so the mesh's key is set by hand to make the mesh file
        // the one held.
        blameFile(context, meshPathKey(mesh_id));
        return std::unexpected(object.error());
    }
    const auto object_index =
        render::scene::appendObjectPrototype(context.scene, *context.persistent_arena, *object);
    if (!object_index) {
        lib::telemetry::logf<"object prototype append failed mesh={d} err={s}">(
            mesh_id, lib::errorName(object_index.error()));
        return std::unexpected(object_index.error());
    }
    return *object_index;
}

} // namespace

// True until the frame's fetch budget is spent. Each GET in timedGet draws on it.
bool fetchBudgetLeft(const ClientContext& context) {
    return !fetch_backoff::frameBudgetSpent(context.content_holds);
}

// The transport points at the context, so it must not be used after the context is gone. It has no
// last_failure hook, and the reason for a failure lives in context.last_fetch instead.
chunk_loader::HttpTransport heldContentTransport(ClientContext& context) {
    return chunk_loader::HttpTransport{&context, heldGetUrl, nullptr};
}

// The key is built from the same formatted path text that heldGetUrl keys, so holds set by either
// side meet. The zeroed buffer matters only past the formatted length, which keyOf does not read.
std::uint32_t meshPathKey(std::uint16_t mesh_id) {
    std::array<std::uint8_t, resolver::path_buffer_size> path{};
    return keyOf(path, resolver::formatAssetUrlPath(path, AssetType::mesh, mesh_id));
}

std::uint32_t prefabPathKey(std::uint16_t prefab_id) {
    std::array<std::uint8_t, resolver::path_buffer_size> path{};
    return keyOf(path, resolver::formatPrefabUrlPath(path, prefab_id));
}

std::uint32_t chunkPathKey(common::spatial::chunk::ChunkID chunk_id) {
    std::array<std::uint8_t, resolver::path_buffer_size> path{};
    return keyOf(path, common::spatial::chunk::formatChunkUrlPath(path, chunk_id));
}

// With asked false, a failure in this try falls on the requester's own path in waitAfterFailedTry.
void beginContentTry(ClientContext& context) { context.last_fetch = LastFetch{}; }

// Asked but not failed: waitAfterFailedTry will hold this path with a content failure.
void blameFile(ClientContext& context, std::uint32_t path) {
    context.last_fetch = LastFetch{.path = path, .asked = true, .failed = false};
}

// Same reset as beginContentTry. After it, any failure is charged to the requester's own path.
void blameRequester(ClientContext& context) { context.last_fetch = LastFetch{}; }

// Records a content failure on the path at the current time and returns the path, so the caller
// can wait for its hold.
std::uint32_t holdPath(ClientContext& context, std::uint32_t path) {
    const fetch_backoff::Holds& holds = context.content_holds;
    fetch_backoff::recordFailure(context.content_holds, path, fetch_backoff::now(holds),
                                 fetch_backoff::Failure::content);
    return path;
}

// There are three cases. If nothing was asked, the requester's own path is held now. If the last
// GET failed, heldGetUrl already set that path's hold, and the path is only returned. If the last
// GET succeeded but its content was bad, that file is held now. For example, a mesh parse failure
// returns the mesh's key with a fresh content hold.
std::uint32_t waitAfterFailedTry(ClientContext& context, std::uint32_t own_path) {
    const LastFetch& fetch = context.last_fetch;
    if (!fetch.asked) {
        return holdPath(context, own_path);
    }
    if (fetch.failed) {
        return fetch.path;
    }
    return holdPath(context, fetch.path);
}

lib::Result<std::size_t> fetchMeshFromCdn(ClientContext& context, std::uint16_t mesh_id,
                                          std::span<std::uint8_t> output) {
    const auto length = resolver::fetchMeshBytes(heldContentTransport(context), cdnHost(context),
                                                 context.cdn_port, context.cdn_use_tls, mesh_id,
                                                 output);
    // All fetch failures become MeshFetchFailed. Whether the path is held, refused or silent is
    // kept in context.last_fetch.
    if (!length) {
        lib::telemetry::logf<"mesh fetch failed id={d}">(mesh_id);
        return std::unexpected(lib::Error::MeshFetchFailed);
    }
    // The fetch succeeded, so last_fetch names the mesh path as asked and not failed, and a
    // mismatch here leads waitAfterFailedTry to hold that path.
    if (!passesIndexCheck(context, AssetType::mesh, mesh_id, output.first(*length),
                          common::content::mesh_format::mesh_header_size)) {
        lib::telemetry::logf<"mesh hash mismatch id={d}">(mesh_id);
        return std::unexpected(lib::Error::MeshHashFailed);
    }
    return *length;
}

lib::Result<std::size_t> fetchMaterialFromCdn(ClientContext& context, std::uint16_t material_id,
                                              std::span<std::uint8_t> output) {
    const auto length = resolver::fetchMaterialBytes(heldContentTransport(context), cdnHost(context),
                                                     context.cdn_port, context.cdn_use_tls,
                                                     material_id, output);
    if (!length) {
        lib::telemetry::logf<"material fetch failed id={d}">(material_id);
        return std::unexpected(lib::Error::MaterialFetchFailed);
    }
    if (!passesIndexCheck(context, AssetType::material, material_id, output.first(*length),
                          common::content::material_format::material_header_size)) {
        lib::telemetry::logf<"material hash mismatch id={d}">(material_id);
        return std::unexpected(lib::Error::MaterialHashFailed);
    }
    return *length;
}

lib::Result<std::size_t> fetchPrefabFromCdn(ClientContext& context, std::uint16_t prefab_id,
                                            std::span<std::uint8_t> output,
                                            lib::Error fetch_error) {
    const auto length = resolver::fetchPrefabBytes(heldContentTransport(context), cdnHost(context),
                                                   context.cdn_port, context.cdn_use_tls,
                                                   prefab_id, output);
    // The caller chooses the error, so each prefab requester reports its own code while sharing
    // this fetch.
    if (!length) {
        lib::telemetry::logf<"prefab fetch failed id={d}">(prefab_id);
        return std::unexpected(fetch_error);
    }
    return *length;
}

lib::Result<void> validateMeshHash(std::span<const std::uint8_t> data, std::uint16_t mesh_id,
                                   std::uint32_t expected_hash) {
    constexpr std::size_t header_size = common::content::mesh_format::mesh_header_size;
    if (resolver::validateBlobHash(data, header_size, expected_hash)) {
        return {};
    }
    // The actual hash is computed only for the log line.
    const std::uint32_t actual = resolver::blobHash(data, header_size);
    // The first four bytes tell a body in the content format with a wrong hash apart from a body
    // that is something else, and each case logs its own message.
    const bool looks_like_content =
        data.size() >= 4 && data[0] == 'G' && data[1] == 'A' && data[2] == 'M' && data[3] == 'E';
    if (looks_like_content) {
        lib::telemetry::logf<"mesh hash {x}/{x} id={d} len={d}">(expected_hash, actual, mesh_id,
                                                                  data.size());
    } else {
        lib::telemetry::logf<"mesh fetch not mesh bytes id={d} len={d}">(mesh_id, data.size());
    }
    return std::unexpected(lib::Error::MeshHashFailed);
}

lib::Result<void> validatePrefabHash(std::span<const std::uint8_t> data,
                                     std::uint32_t expected_hash, lib::Error hash_error) {
    // An expected hash of zero skips the check, so every prefab passes.
    if (expected_hash == 0 ||
        resolver::validateBlobHash(data, common::content::prefab_format::prefab_header_size,
                                   expected_hash)) {
        return {};
    }
    lib::telemetry::logf<"prefab hash failed expected={x} len={d}">(expected_hash, data.size());
    return std::unexpected(hash_error);
}

lib::Result<std::uint32_t> loadMaterialToScene(ClientContext& context,
                                               std::span<const std::uint8_t> bytes) {
    // Whatever the loader's error was, callers see only MaterialLoadFailed, together with the byte
    // count in the log.
    const auto index = content::material_loader::loadMaterialToScene(context.scene, bytes);
    if (!index) {
        lib::telemetry::logf<"material load failed len={d}">(bytes.size());
        return std::unexpected(lib::Error::MaterialLoadFailed);
    }
    return *index;
}

lib::Result<std::uint32_t> ensureMeshObjectCached(ClientContext& context,
                                                  lib::memory::arena::Arena& scratch,
                                                  std::uint16_t mesh_id,
                                                  std::optional<std::uint32_t> expected_hash) {
    ObjectCache& cache = context.object_cache;
    // A hit fetches nothing and adds one reference, which an unload must later give back.
    if (CachedObject* hit = findCachedObject(cache, mesh_id)) {
        ++hit->reference_count;
        return hit->object_index;
    }
    // Fullness is checked only on a miss, so meshes already cached can still be taken when the
    // table is full.
    if (cache.entry_count >= max_cached_objects) {
        lib::telemetry::logf<"object cache full count={d}">(cache.entry_count);
        return std::unexpected(lib::Error::ObjectCacheFull);
    }
    if (&scratch == context.persistent_arena) {
        lib::debug::fail(""); // the rewinds below would undo each other
    }

    // Scratch is rewound to this mark on both success and failure, because nothing in the miss
    // storage is read once the miss is over.
    const std::size_t scratch_mark = lib::memory::arena::mark(scratch);
    const auto storage = lib::memory::arena::allocate<MissStorage>(scratch, 1);
    if (!storage) {
        return std::unexpected(storage.error());
    }
    // What a failed miss must give back: materials it entered, arena space its object took,
    // and the object list and vertex array a failed append may have replaced.
    const std::uint32_t material_count = context.scene.materials.count;
    const std::size_t persistent_mark = lib::memory::arena::mark(*context.persistent_arena);
    // These copies are the handles that a failed append may replace. Restoring them puts the scene
    // back to its state before the miss.
    const auto objects = context.scene.objects;
    const auto vertices = context.scene.vertices;

    const auto object_index =
        loadMissingMesh(context, scratch, storage->front(), mesh_id, expected_hash);
    // The rewind comes before the result is checked, so both outcomes give back the miss storage.
    lib::memory::arena::rewind(scratch, scratch_mark);
    if (!object_index) {
        // The handles are restored before the persistent arena is rewound. Without this, the scene
        // could keep pointing into space the rewind has released.
        context.scene.materials.count = material_count;
        context.scene.objects = objects;
        context.scene.vertices = vertices;
        lib::memory::arena::rewind(*context.persistent_arena, persistent_mark);
        return std::unexpected(object_index.error());
    }

    // Entries are appended at entry_count, so the new object's first reference is the one this
    // call hands out.
    cache.entries[cache.entry_count] = CachedObject{
        .object_index = *object_index,
        .reference_count = 1,
        .mesh_id = mesh_id,
        .active = true,
    };
    ++cache.entry_count;
    return *object_index;
}

} // namespace client::runtime
