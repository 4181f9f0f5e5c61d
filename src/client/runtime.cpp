// The client context: creation in place, the session defaults with the access key setting,
// the server address and the network teardown; the loaded-chunk and object-cache queries.
#include "client/runtime.hpp"

#include <algorithm>
#include <cstring>

#include "lib/debug.hpp"
#include "lib/linux/environ.hpp"
#include "lib/linux/performance.hpp"
#include "lib/math/quaternion.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

namespace connection = lib::network::connection;
namespace locomotion = common::simulation::locomotion;

// ---- Loaded chunks ----

void initializeChunkState(ChunkState& state) {
    // Every slot: chunk (0, 0, 0), not active, no instances.
    std::memset(static_cast<void*>(state.loaded.data()), 0, sizeof state.loaded);
    state.loaded_count = 0;
}

bool hasLoadedChunk(const ChunkState& state) {
    const std::uint32_t count = std::min(state.loaded_count, max_loaded_cells);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (state.loaded[i].active) {
            return true;
        }
    }
    return false;
}

const LoadedChunk* findLoadedChunk(const ChunkState& state, common::spatial::chunk::ChunkID chunk_id) {
    const std::uint32_t count = std::min(state.loaded_count, max_loaded_cells);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (state.loaded[i].active && common::spatial::chunk::chunksEqual(state.loaded[i].chunk_id, chunk_id)) {
            return &state.loaded[i];
        }
    }
    return nullptr;
}

LoadedChunk* findLoadedChunk(ChunkState& state, common::spatial::chunk::ChunkID chunk_id) {
    return const_cast<LoadedChunk*>(findLoadedChunk(static_cast<const ChunkState&>(state), chunk_id));
}

// ---- Mesh object cache ----

void initializeObjectCache(ObjectCache& cache) {
    // Whole bytes, padding included: entries beyond the count are all zero.
    std::memset(static_cast<void*>(cache.entries.data()), 0, sizeof cache.entries);
    cache.entry_count = 0;
}

const CachedObject* findCachedObject(const ObjectCache& cache, std::uint16_t mesh_id) {
    const std::uint32_t count = std::min(cache.entry_count, max_cached_objects);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (cache.entries[i].active && cache.entries[i].mesh_id == mesh_id) {
            return &cache.entries[i];
        }
    }
    return nullptr;
}

CachedObject* findCachedObject(ObjectCache& cache, std::uint16_t mesh_id) {
    return const_cast<CachedObject*>(findCachedObject(static_cast<const ObjectCache&>(cache), mesh_id));
}

// ---- The client context ----

namespace {

std::int64_t readPerformanceCounter(void*) { return lib::linux::performance::readCounter(); }

// Zero-fills the whole field, then copies `text` to its front.
template <std::size_t N>
std::uint8_t writeName(std::array<std::uint8_t, N>& field, std::span<const std::uint8_t> text) {
    static_assert(N <= 255);
    if (text.size() > N) {
        lib::debug::fail("");
    }
    field.fill(0);
    std::copy(text.begin(), text.end(), field.begin());
    return static_cast<std::uint8_t>(text.size());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

void createContext(ClientContext& context, lib::memory::arena::Arena* persistent_arena,
                   const ClientPaths& paths) {
    if (persistent_arena == nullptr) {
        lib::debug::fail("");
    }
    // Every field not set below is zero, false or empty; the optional palette entries are
    // set to absent explicitly.
    std::memset(static_cast<void*>(&context), 0, sizeof context);

    const lib::math::quaternion::Quaternion spawn_orientation =
        lib::math::quaternion::fromYawPitch(locomotion::spawn_look_yaw, 0.0f);
    context.kinematics = locomotion::PlayerKinematics{
        locomotion::spawn_position_x, locomotion::spawn_position_y, locomotion::spawn_position_z,
        locomotion::spawn_look_yaw,   0.0f,                         spawn_orientation,
        0.0f};
    context.camera = render::camera::Camera{
        {locomotion::spawn_position_x, locomotion::spawn_position_y, locomotion::spawn_position_z},
        spawn_orientation};

    // A fresh persistent arena always holds the scene's tables.
    const lib::Result<render::scene::Scene> scene = render::scene::initializeScene(*persistent_arena);
    if (!scene) {
        lib::debug::fail("");
    }
    context.scene = *scene;

    // The real clock values arrive with the welcome.
    context.input_sampler = sampler::initialize(1, 0, 0);
    context.network = connection::invalidConnection();
    context.persistent_arena = persistent_arena;
    context.cdn_port = default_cdn_port;
    for (std::optional<std::uint32_t>& material : context.palette_material_indices) {
        material = std::nullopt;
    }

    initializeObjectCache(context.object_cache);
    initializeChunkState(context.chunk_state);
    upload_queue::initialize(context.upload_queue_state);
    dynamic_entities::initialize(context.entity_table);
    // The performance counter unless a caller supplies another clock.
    fetch_backoff::initialize(context.content_holds,
                              fetch_backoff::Clock{readPerformanceCounter, nullptr,
                                                   lib::linux::performance::readFrequency()});

    const std::size_t length = std::min(paths.chunk_cache_directory.size(), context.chunk_cache_directory.size());
    std::copy_n(paths.chunk_cache_directory.begin(), length, context.chunk_cache_directory.begin());
    context.chunk_cache_directory_length = length;
}

lib::Result<void> initDefaults(ClientContext& context) {
    context.username_length = writeName(context.username, bytesOf(default_username));
    context.cdn_host_length = writeName(context.cdn_host, bytesOf(default_cdn_host));
    context.cdn_port = default_cdn_port;
    context.cdn_use_tls = false;

    // The key is a credential: set it from the environment when given there, never log it,
    // and refuse one that does not fit rather than cut it or fall back to the default.
    context.access_key_length = writeName(context.access_key, {});
    // Seen whole however long, so a long key is refused rather than taken as absent.
    const lib::linux::environ::VariableLookup lookup =
        lib::linux::environ::lookupSetting(bytesOf(access_key_variable));
    const std::optional<std::span<std::uint8_t>>& configured = lookup.value;
    if (!lookup.whole) {
        // The read limit may have cut the key or hidden it: neither guess a prefix nor
        // fall back to the default.
        lib::telemetry::logf<"access key unreadable environment at least {d} bytes">(
            lib::linux::environ::block_capacity);
        if (configured) {
            std::memset(configured->data(), 0, configured->size());
        }
        return std::unexpected(lib::Error::InvalidAccessKey);
    }
    std::span<const std::uint8_t> key = bytesOf(default_access_key);
    if (configured) {
        if (configured->size() > context.access_key.size()) {
            lib::telemetry::logf<"access key too long length={d} max={d}">(configured->size(),
                                                                          context.access_key.size());
            std::memset(configured->data(), 0, configured->size());
            return std::unexpected(lib::Error::InvalidAccessKey);
        }
        key = *configured;
    }
    context.access_key_length = writeName(context.access_key, key);
    if (configured) {
        std::memset(configured->data(), 0, configured->size());
    }
    return {};
}

void setServerAddress(ClientContext& context, std::uint32_t address) {
    context.server_address = address;
}

void shutdownNetwork(ClientContext& context) {
    if (context.network.socket_handle != connection::invalid_socket_handle) {
        if (context.stream_transport.close != nullptr) {
            context.stream_transport.close(context.stream_transport.user_data, &context.network);
        }
        context.network = connection::invalidConnection();
    }
    if (context.datagram_transport.close != nullptr) {
        context.datagram_transport.close(context.datagram_transport.user_data);
    }
}

} // namespace client::runtime
