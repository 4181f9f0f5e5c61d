// Material files entered into the scene's material table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "client/render/scene.hpp"

namespace client::content::material_loader {

// The new material's index (texture 0), or nothing when the file does not parse or the
// table is full. Bytes must be 1 to 4096 long.
std::optional<std::uint32_t> loadMaterialToScene(render::scene::Scene& scene,
                                                 std::span<const std::uint8_t> bytes);

} // namespace client::content::material_loader
