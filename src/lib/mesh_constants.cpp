// Packing of the per-draw uniform block.
#include "lib/mesh_constants.hpp"

namespace lib::mesh_constants {

MeshConstants packMeshConstants(const std::array<float, 16>& mvp, lib::color::Color surface_color) {
    return MeshConstants{
        .mvp = mvp,
        .material_color = {surface_color.r, surface_color.g, surface_color.b, surface_color.a},
    };
}

} // namespace lib::mesh_constants
