// Prefab files decoded into the placed parts that chunk application and the avatar use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/asset_type.hpp"
#include "lib/math/quaternion.hpp"

namespace client::content::prefab_loader {

inline constexpr std::size_t max_parts_per_prefab = 32;

struct PrefabPartInstance {
    std::uint32_t asset_hash; // expected content hash of the part's asset file
    float local_position_x;   // metres, in the prefab's frame
    float local_position_y;
    float local_position_z;
    lib::math::quaternion::Quaternion local_orientation;
    std::uint16_t asset_id;
    common::content::asset_type::AssetType typed_asset;
};

// The prefab's parts in file order as the filled front of output (cut at its length), or
// nothing when the prefab does not parse. Bytes must be 1 to 16384 long.
std::optional<std::span<PrefabPartInstance>> decodePrefabParts(std::span<const std::uint8_t> bytes,
                                                               std::span<PrefabPartInstance> output);

} // namespace client::content::prefab_loader
