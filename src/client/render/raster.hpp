// The rasteriser settings the shell hands to the renderer's bring-up: winding of front
// faces and whether back faces are culled.
#pragma once

#include <cstdint>

namespace client::render::raster {

enum class FrontFace : std::uint8_t { clockwise = 0, counter_clockwise = 1 };

struct RasterContext {
    FrontFace front_face;
    bool cull_back_faces;
};

static_assert(sizeof(RasterContext) == 2);

} // namespace client::render::raster
