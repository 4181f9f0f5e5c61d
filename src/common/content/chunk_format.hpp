// Reader of chunk files ("GAME_CHUNK", version 2): the prefab references and placed
// entities of one 64 m cube of the world.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/validate.hpp"
#include "lib/error.hpp"

namespace common::content::chunk_format {

inline constexpr std::array<std::uint8_t, 12> chunk_magic = validate::paddedMagic<12>("GAME_CHUNK");
inline constexpr std::uint16_t chunk_format_version = 2;
inline constexpr std::size_t chunk_header_size = 22;
inline constexpr std::size_t prefab_ref_size = 6;
inline constexpr std::size_t chunk_entity_size = 21;
inline constexpr std::size_t max_prefab_refs_per_chunk = 16;
inline constexpr std::size_t max_entities_per_chunk = 64;
inline constexpr std::size_t max_chunk_bytes = 4096;

// The version comes before the hash, and the entity count before the reference count,
// although the references are stored first.
struct ChunkHeader {
    std::array<std::uint8_t, 12> magic;
    std::uint16_t format_version;
    std::uint32_t hash; // content hash of the body
    std::uint16_t entity_count;
    std::uint8_t prefab_ref_count;
    std::uint8_t reserved; // decoded, never checked
};

struct PrefabRef {
    std::uint32_t prefab_hash; // expected content hash of the prefab file; 0 = unchecked
    std::uint16_t prefab_id;
};

struct ChunkEntity {
    std::int32_t position_x; // millimetres from the chunk's origin
    std::int32_t position_y;
    std::int32_t position_z;
    std::int16_t rotation_x; // pitch, hundredths of a degree
    std::int16_t rotation_y; // yaw, hundredths of a degree
    std::int16_t rotation_z; // not used by the client
    std::uint16_t scale;     // not used by the client
    std::uint8_t prefab_ref_index;
};

struct ParsedChunk {
    ChunkHeader header;
    std::span<PrefabRef> prefab_refs; // front of the caller's reference storage
    std::span<ChunkEntity> entities;  // front of the caller's entity storage
};

struct ChunkBody {
    ChunkHeader header;
    std::span<const std::uint8_t> body; // exactly the bytes the header's hash covers
};

std::optional<ChunkHeader> readChunkHeader(std::span<const std::uint8_t> data);
std::optional<PrefabRef> readPrefabRef(std::span<const std::uint8_t> data);
std::optional<ChunkEntity> readChunkEntity(std::span<const std::uint8_t> data);

// 6 per reference + 21 per entity; callers pass counts within the limits (at most 1440).
std::size_t chunkBodySize(std::uint8_t prefab_ref_count, std::uint16_t entity_count);

// Checks, first failure decides: header length, magic, version, the count limits (before
// the length), body length, storage, hash; then the records, an entity whose reference
// index is not below the reference count giving `InvalidMagic`. `data` longer than
// `max_chunk_bytes` stops the process.
[[nodiscard]]
lib::Result<ParsedChunk> parseChunk(std::span<const std::uint8_t> data,
                                    std::span<PrefabRef> prefab_ref_storage,
                                    std::span<ChunkEntity> entity_storage);

// The header and the body its counts size, for comparing with an expected hash without
// parsing; nothing when the header is short, a count is over its limit or the body is
// short. Magic, version and hash are not looked at.
std::optional<ChunkBody> chunkBodyBytes(std::span<const std::uint8_t> data);

} // namespace common::content::chunk_format
