// Reader of prefab files ("GAME_PREFAB", version 1): a 22-byte header and a list of assets
// placed relative to the prefab's own origin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/asset_type.hpp"
#include "common/content/validate.hpp"
#include "lib/error.hpp"
#include "lib/math/quaternion.hpp"

namespace common::content::prefab_format {

inline constexpr std::array<std::uint8_t, 12> prefab_magic =
    validate::paddedMagic<12>("GAME_PREFAB");
inline constexpr std::uint16_t prefab_format_version = 1;
inline constexpr std::size_t prefab_header_size = 22;
inline constexpr std::size_t prefab_part_size = 35;
inline constexpr std::size_t max_prefab_bytes = 16384;
inline constexpr std::size_t max_parts_per_prefab = 32;

struct PrefabHeader {
    std::array<std::uint8_t, 12> magic;
    std::uint16_t format_version;
    std::uint16_t prefab_id;
    std::uint16_t part_count;
    std::uint32_t hash; // content hash of the body
};

struct PrefabPart {
    asset_type::AssetType part_asset_type; // as stored; the parser refuses values above 2
    std::uint16_t asset_id;
    std::uint32_t asset_hash; // expected content hash of the asset's file
    float local_position_x;   // metres, in the prefab's frame
    float local_position_y;
    float local_position_z;
    lib::math::quaternion::Quaternion local_orientation; // as stored, not normalised
};

struct ParsedPrefab {
    PrefabHeader header;
    std::span<PrefabPart> parts; // front of the caller's part storage
};

std::optional<PrefabHeader> readPrefabHeader(std::span<const std::uint8_t> data);
std::optional<PrefabPart> readPrefabPart(std::span<const std::uint8_t> data);

std::size_t prefabBodySize(std::uint16_t part_count);

// Same order of checks as every content file; a part whose type byte is above 2 gives
// `InvalidMagic` (the format has no error of its own for it). `data`
// longer than `max_prefab_bytes` stops the process.
[[nodiscard]]
lib::Result<ParsedPrefab> parsePrefab(std::span<const std::uint8_t> data,
                                      std::span<PrefabPart> part_storage);

} // namespace common::content::prefab_format
