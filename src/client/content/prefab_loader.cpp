// Prefab decoding for the runtime's callers.
#include "client/content/prefab_loader.hpp"

#include "common/content/prefab_format.hpp"

namespace client::content::prefab_loader {

std::optional<std::span<PrefabPartInstance>> decodePrefabParts(std::span<const std::uint8_t> bytes,
                                                               std::span<PrefabPartInstance> output) {
    namespace prefab_format = common::content::prefab_format;
    static_assert(max_parts_per_prefab == prefab_format::max_parts_per_prefab);
    prefab_format::PrefabPart storage[max_parts_per_prefab];
    const auto parsed = prefab_format::parsePrefab(bytes, storage);
    if (!parsed) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (const prefab_format::PrefabPart& part : parsed->parts) {
        if (count == output.size()) {
            break;
        }
        output[count++] = PrefabPartInstance{
            .asset_hash = part.asset_hash,
            .local_position_x = part.local_position_x,
            .local_position_y = part.local_position_y,
            .local_position_z = part.local_position_z,
            .local_orientation = part.local_orientation,
            .asset_id = part.asset_id,
            .typed_asset = part.part_asset_type,
        };
    }
    return output.first(count);
}

} // namespace client::content::prefab_loader
