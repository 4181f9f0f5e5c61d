// The client runtime's whole state, the client context, with its fixed tables: loaded
// chunks, the mesh object cache, the session defaults, and its creation and teardown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/chunk_cache.hpp"
#include "client/chunk_loader.hpp"
#include "client/dynamic_entities.hpp"
#include "client/fetch_backoff.hpp"
#include "client/render/camera.hpp"
#include "client/render/frame.hpp"
#include "client/render/scene.hpp"
#include "client/sampler.hpp"
#include "client/upload_queue.hpp"
#include "common/content/content_index.hpp"
#include "common/simulation/color.hpp"
#include "common/simulation/locomotion.hpp"
#include "common/spatial/chunk.hpp"
#include "lib/error.hpp"
#include "lib/memory/arena.hpp"
#include "lib/network/connection.hpp"
#include "lib/network/transport.hpp"

namespace client::runtime {

inline constexpr std::size_t tcp_recv_buffer_size = 4096;
inline constexpr std::size_t max_appearances = 16;
// Bytes of username, access_key and cdn_host each.
inline constexpr std::size_t max_name_length = 64;

inline constexpr std::uint32_t max_loaded_cells = 9;
inline constexpr std::uint32_t max_instances_per_cell = 16;
inline constexpr std::uint32_t max_cached_objects = 8;
static_assert(max_loaded_cells == common::spatial::chunk::player_horizon_cell_count);
static_assert(max_cached_objects <= render::scene::max_object_prototypes);
static_assert(chunk_loader::max_chunk_bytes == upload_queue::max_chunk_bytes);

// Session defaults written by initDefaults.
inline constexpr std::string_view default_username = "kilo";
inline constexpr std::string_view default_access_key = "gust-openmesa-7391";
inline constexpr std::string_view default_cdn_host = "localhost";
inline constexpr std::uint16_t default_cdn_port = 8080;
// Replaces the default access key when set and not empty.
inline constexpr std::string_view access_key_variable = "CLIENT_ACCESS_KEY";

// ---- Loaded chunks ----

struct ChunkInstance {
    std::uint32_t instance_index; // the scene instance
    std::uint32_t entity_id;      // the chunk entity's content id
};

struct LoadedChunk {
    std::uint32_t instance_count;
    std::array<ChunkInstance, max_instances_per_cell> instances;
    common::spatial::chunk::ChunkID chunk_id;
    bool active;
};

// Exactly the active chunks in [0, loaded_count), each chunk id at most once.
struct ChunkState {
    std::array<LoadedChunk, max_loaded_cells> loaded;
    std::uint32_t loaded_count;
};

void initializeChunkState(ChunkState& state);
bool hasLoadedChunk(const ChunkState& state);
// The first active entry in [0, loaded_count) with that id; null when there is none.
LoadedChunk* findLoadedChunk(ChunkState& state, common::spatial::chunk::ChunkID chunk_id);
const LoadedChunk* findLoadedChunk(const ChunkState& state,
                                   common::spatial::chunk::ChunkID chunk_id);

// ---- Mesh object cache ----

struct CachedObject {
    std::uint32_t object_index;    // the mesh's object in the scene
    std::uint32_t reference_count; // requests and holders
    std::uint16_t mesh_id;
    bool active;
};

// Entries [0, entry_count) are active with distinct mesh ids; the rest are zero. Entries
// are appended in order and never removed.
struct ObjectCache {
    std::array<CachedObject, max_cached_objects> entries;
    std::uint32_t entry_count;
};

void initializeObjectCache(ObjectCache& cache);

// A mesh dynamic entities wait for after its fetch failed: they ask again only once the
// path that failed it (the mesh's or one of its materials') may be fetched.
struct MeshWait {
    std::uint32_t path; // fetch_backoff::pathKey
    std::uint16_t mesh_id;
    bool active;
};
// One for each entity slot: as many meshes as can be wanted at once.
inline constexpr std::size_t max_mesh_waits = dynamic_entities::max_slots;

// A chunk a horizon manifest asked for that is not loaded yet: while no later manifest
// unloads it, it is asked for again after a failure, once the path it waits for may be
// fetched, so a chunk lost to a passing outage or a broken path arrives without the player
// moving.
struct OwedChunk {
    std::uint32_t waits_for; // pathKey of what failed it; 0 while it has not failed
    common::spatial::chunk::ChunkID chunk_id;
    std::uint32_t expected_hash;
};
// As many as one manifest can ask for; beyond that the longest owed are given up.
inline constexpr std::size_t max_owed_chunks = 32;
struct OwedChunks {
    std::array<OwedChunk, max_owed_chunks> entries; // [0, count), longest untried first
    std::uint32_t count;
};
// Every requester waits for one path at a time: the owed chunks, the entities' meshes and
// the avatar (for its content or for room). The holds keep more than that.
static_assert(fetch_backoff::max_held_paths > max_owed_chunks + max_mesh_waits + 2);
// The latest content fetch a requester made: reset before each try, so that a failed try
// tells whether it asked the server at all, and which path let it down.
struct LastFetch {
    std::uint32_t path; // pathKey of the path asked for
    bool asked;         // a fetch was asked for since the reset
    bool failed;        // it gave nothing: held back, or failed (its hold already set)
};

// The first active entry in [0, entry_count) holding `mesh_id`; null when there is none.
CachedObject* findCachedObject(ObjectCache& cache, std::uint16_t mesh_id);
const CachedObject* findCachedObject(const ObjectCache& cache, std::uint16_t mesh_id);

// ---- The client context ----

struct ClientPaths {
    std::span<const std::uint8_t> chunk_cache_directory; // already resolved by the caller
};

// Built in place in long-lived storage (about 125 KB): never copied, moved or returned
// by value. Pointers into it are taken only once it is in its final place.
struct ClientContext {
    ClientContext() = default;
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    sampler::InputSampler input_sampler;
    std::uint64_t tcp_recv_length; // bytes at the front of tcp_recv_buffer
    lib::memory::arena::Arena* persistent_arena;
    render::scene::Scene scene;
    std::uint64_t session_token;
    chunk_cache::FileTransport file_transport;
    lib::network::transport::DatagramTransport datagram_transport;
    upload_queue::UploadQueue upload_queue_state;
    lib::network::transport::StreamTransport stream_transport;
    lib::network::connection::Connection network; // socket all ones: no game connection
    std::uint64_t chunk_cache_directory_length;
    chunk_loader::HttpTransport http_transport;
    std::uint32_t avatar_instance_index; // valid while has_avatar_instance
    std::array<std::uint32_t, max_appearances> appearance_entity_ids;
    std::uint32_t player_entity_id;
    render::camera::Camera camera;
    std::uint32_t last_applied_tick;
    std::uint32_t content_index_count;
    std::array<common::content::content_index::ContentIndexEntry,
               common::content::content_index::max_entries>
        content_index_entries;
    dynamic_entities::EntityTable entity_table;
    ChunkState chunk_state;
    ObjectCache object_cache;
    common::simulation::locomotion::PlayerKinematics kinematics;
    render::frame::FrameDrawList frame_draw_list;
    std::array<std::optional<std::uint32_t>, common::simulation::color::palette_size>
        palette_material_indices;
    std::uint32_t server_address; // IPv4, network byte order
    std::uint32_t avatar_prefab_hash;
    std::uint16_t cdn_port;
    std::uint16_t avatar_prefab_id; // 0: none
    std::uint16_t server_udp_port;
    std::uint8_t cdn_host_length;
    bool has_avatar_instance;
    std::array<std::uint8_t, max_name_length> username;
    std::uint8_t username_length;
    std::array<std::uint8_t, max_name_length> access_key;
    std::uint8_t access_key_length;
    std::array<std::uint8_t, max_name_length> cdn_host;
    std::uint8_t avatar_color_index;
    bool cdn_use_tls;
    std::array<std::uint8_t, max_appearances> appearance_color_indices;
    std::uint8_t appearance_count;
    std::array<std::uint8_t, chunk_cache::max_path_length> chunk_cache_directory;
    bool pending_gpu_upload; // the vertex array changed since it was last handed over
    std::array<std::uint8_t, tcp_recv_buffer_size> tcp_recv_buffer;
    bool input_sampler_ready; // a welcome has initialized the sampler
    // The content index's signing key (loadIndexPublicKey); no index is accepted before
    // it has been loaded.
    std::array<std::uint8_t, 32> index_public_key;
    bool index_public_key_loaded;
    bool invalid_colour_logged; // a colour index outside the palette has been logged
    // Holds on content paths that failed, and on the whole server while it goes unanswered.
    fetch_backoff::Holds content_holds;
    // The path the avatar waits for after its content failed (0: none): it waits instead of
    // ending the session, and asks again once that path may be fetched.
    std::uint32_t avatar_waits_for;
    // Meshes whose fetch failed, each waited for by the dynamic entities that need it.
    std::array<MeshWait, max_mesh_waits> mesh_waits;
    // Chunks asked for and not loaded yet, each retried once what failed it may be fetched.
    OwedChunks owed_chunks;
    // The latest content fetch of the requester now trying (see noteFetchFailure).
    LastFetch last_fetch;
    // Where the latest update or bootstrap step that failed stopped, for the line that ends
    // the client: "content-index", "game-connection", "game-protocol", "chunks", "avatar",
    // "entities".
    std::string_view failed_step;
    // The lost game connection has been logged; a dead stream is found again every frame.
    bool tcp_disconnect_logged;
};

// Fills `context` in place: spawn pose for camera and kinematics, the scene from the
// persistent arena, every table initialized, transports absent, no game connection, and
// the cache directory copied (cut at 260 bytes).
void createContext(ClientContext& context, lib::memory::arena::Arena* persistent_arena,
                   const ClientPaths& paths);

// Writes the session defaults sent in the client hello. The access key comes from
// CLIENT_ACCESS_KEY when that is set and not empty; a key longer than the field, or one
// the environment read cannot see whole (an environment past its read limit), is refused
// (logged without the key) rather than cut or replaced by the default.
[[nodiscard]]
lib::Result<void> initDefaults(ClientContext& context);

void setServerAddress(ClientContext& context, std::uint32_t address);

// Closes the game connection if one is open and the datagram transport if wired; a
// second call closes nothing more.
void shutdownNetwork(ClientContext& context);

} // namespace client::runtime
