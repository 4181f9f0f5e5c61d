// The per-draw uniform block the mesh shaders read: the model-view-projection matrix and
// the material colour, 80 bytes with no gaps.
#pragma once

#include <array>
#include <cstddef>

#include "lib/color.hpp"

namespace lib::mesh_constants {

struct MeshConstants {
    std::array<float, 16> mvp;           // column-major
    std::array<float, 4> material_color; // r, g, b, a
};

static_assert(sizeof(MeshConstants) == 80);
static_assert(offsetof(MeshConstants, material_color) == 64);

// Inline so that the shared-types target stays header-only.
inline MeshConstants packMeshConstants(const std::array<float, 16>& mvp,
                                       lib::color::Color surface_color) {
    return MeshConstants{
        .mvp = mvp,
        .material_color = {surface_color.r, surface_color.g, surface_color.b, surface_color.a},
    };
}

} // namespace lib::mesh_constants
