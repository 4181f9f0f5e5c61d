// A downloaded chunk, prefab, mesh and material applied through the whole chunk road and
// unloaded again: whatever the content server sends, the update either skips the chunk or
// fails with a fatal table error, every held instance index stays valid, and the unload
// leaves an empty scene. Hashes are repaired so the bytes get past their checks.
//
// Input: four little-endian u16 lengths (chunk, prefab, mesh, material), then the files.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "common/content/chunk_entity_encoding.hpp"
#include "common/content/chunk_format.hpp"
#include "content_fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Served {
    Bytes chunk, prefab, mesh, material;
} served;

std::optional<std::uint64_t> getUrl(void*, client::chunk_loader::Text, std::uint16_t, bool,
                                    client::chunk_loader::Text path, client::chunk_loader::TextList,
                                    client::chunk_loader::TextList, std::span<std::uint8_t> output) {
    const std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
    const Bytes* body = text.starts_with("/chunk/")      ? &served.chunk
                        : text.starts_with("/prefab/")   ? &served.prefab
                        : text.starts_with("/mesh/")     ? &served.mesh
                        : text.starts_with("/material/") ? &served.material
                                                         : nullptr;
    if (body == nullptr || body->size() > output.size()) {
        return std::nullopt;
    }
    std::copy(body->begin(), body->end(), output.begin());
    return body->size();
}

std::optional<std::size_t> readNothing(void*, std::span<const std::uint8_t>, std::span<std::uint8_t>) {
    return std::nullopt;
}
bool writeNothing(void*, std::span<const std::uint8_t>, std::span<const std::uint8_t>) { return false; }
void createNothing(void*, std::span<const std::uint8_t>) {}

std::uint32_t readU16(std::span<const std::uint8_t> data, std::size_t at) {
    return data.size() >= at + 2 ? data[at] | (data[at + 1] << 8) : 0;
}

void writeU32(Bytes& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Bytes repaired(const Bytes& data, std::size_t hash_offset, std::size_t header_size, std::size_t body_size) {
    auto fixed = withMatchingHash(data, hash_offset, header_size, body_size);
    return fixed ? *fixed : data;
}

alignas(64) std::uint8_t pool[4 * 1024 * 1024];
client::runtime::ClientContext context;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Every held index below the instance count and held once.
void checkHolders() {
    std::set<std::uint32_t> held;
    const auto hold = [&](std::uint32_t index) {
        check(index < context.scene.instances.count);
        check(held.insert(index).second);
    };
    for (std::uint32_t c = 0; c < context.chunk_state.loaded_count; ++c) {
        const auto& chunk = context.chunk_state.loaded[c];
        check(chunk.active && chunk.instance_count <= client::runtime::max_instances_per_cell);
        for (std::uint32_t i = 0; i < chunk.instance_count; ++i) {
            hold(chunk.instances[i].instance_index);
        }
    }
    if (context.has_avatar_instance) {
        hold(context.avatar_instance_index);
    }
    for (std::uint32_t s = 0; s < context.scene.submits.count; ++s) {
        check(context.scene.submits.instance_index[s] < context.scene.instances.count);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::size_t offset = 8;
    Bytes pieces[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t length = std::min<std::size_t>(readU16(input, 2 * i), size > offset ? size - offset : 0);
        pieces[i].assign(data + offset, data + offset + length);
        offset += length;
    }
    if (pieces[0].size() > 4096 || pieces[1].size() > 16384 || pieces[3].size() > 4096) {
        return 0; // the transports never return more than the callers' buffers hold
    }
    // Mesh and material: header hash made to match.
    Bytes mesh = pieces[2];
    if (mesh.size() >= 26) {
        const std::uint32_t vertex_count = mesh[16] | mesh[17] << 8 | mesh[18] << 16 | std::uint32_t{mesh[19]} << 24;
        const std::uint32_t part_count = readU16(mesh, 20);
        mesh = repaired(mesh, 22, 26, std::size_t{vertex_count} * 20 + std::size_t{part_count} * 10);
    }
    const std::uint32_t mesh_blob =
        mesh.size() > 26 ? common::content::chunk_entity_encoding::hashBytes(std::span(mesh).subspan(26)) : 0;
    // Prefab: every part expects the served mesh, then its own hash made to match.
    Bytes prefab = pieces[1];
    if (prefab.size() >= 22) {
        const std::size_t part_count = readU16(prefab, 16);
        for (std::size_t p = 0; p < part_count && 22 + p * 35 + 7 <= prefab.size(); ++p) {
            writeU32(prefab, 22 + p * 35 + 3, mesh_blob);
        }
        prefab = repaired(prefab, 18, 22, part_count * 35);
    }
    // Chunk: prefab references unchecked (0), then its own hash made to match.
    Bytes chunk = pieces[0];
    if (chunk.size() >= 22) {
        const std::size_t ref_count = chunk[20];
        for (std::size_t r = 0; r < ref_count && 22 + r * 6 + 4 <= chunk.size(); ++r) {
            writeU32(chunk, 22 + r * 6, 0);
        }
        chunk = repaired(chunk, 14, 22, std::size_t{ref_count} * 6 + std::size_t{readU16(chunk, 18)} * 21);
    }
    served = {chunk, prefab, mesh, repaired(pieces[3], 16, 20, 16)};

    std::span<std::uint8_t> backing(pool, sizeof pool);
    lib::memory::arena::Arena persistent = lib::memory::arena::initialize(backing.first(256 * 1024));
    lib::memory::arena::Arena scratch = lib::memory::arena::initialize(backing.subspan(256 * 1024));
    const std::uint8_t directory[] = {'c'};
    client::runtime::createContext(context, &persistent, client::runtime::ClientPaths{directory});
    context.http_transport = {nullptr, &getUrl, nullptr};
    context.file_transport = {nullptr, &readNothing, &writeNothing, &createNothing};

    const auto body = common::content::chunk_format::chunkBodyBytes(chunk);
    const std::uint32_t expected =
        body ? common::content::chunk_entity_encoding::hashBytes(body->body) : 0;
    const common::spatial::chunk::ChunkID id{1, 0, -1};
    check(client::runtime::requestChunkLoad(context, id, expected).has_value());
    const auto applied = client::runtime::processUploadQueue(context, scratch);
    check(applied || applied.error() == lib::Error::ArenaFull ||
          applied.error() == lib::Error::ObjectCacheFull);
    check(scratch.offset == 0);
    checkHolders();
    if (!applied) {
        return 0;
    }
    client::runtime::unloadChunk(context.object_cache, context.chunk_state, context.upload_queue_state,
                                 context.scene, id, context.avatar_instance_index,
                                 context.has_avatar_instance, context.entity_table);
    check(context.scene.instances.count == 0 && context.scene.submits.count == 0);
    check(!client::runtime::hasLoadedChunk(context.chunk_state));
    check(context.upload_queue_state.pending_count == 0 && context.upload_queue_state.ready_count == 0);
    return 0;
}
