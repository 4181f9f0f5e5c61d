// Material file to scene material.
#include "client/content/material_loader.hpp"

#include "common/content/material_format.hpp"

namespace client::content::material_loader {

std::optional<std::uint32_t> loadMaterialToScene(render::scene::Scene& scene,
                                                 std::span<const std::uint8_t> bytes) {
    const auto parsed = common::content::material_format::parseMaterial(bytes);
    if (!parsed) {
        return std::nullopt;
    }
    const auto index =
        render::scene::addMaterial(scene, parsed->material, render::scene::white_texture_index);
    if (!index) {
        return std::nullopt;
    }
    return *index;
}

} // namespace client::content::material_loader
