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

MeshConstants packMeshConstants(const std::array<float, 16>& mvp, lib::color::Color surface_color);

} // namespace lib::mesh_constants
