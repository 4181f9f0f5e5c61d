// The projection settings the application passes to every update.
#pragma once

namespace client::render::coordinate {

struct CoordinateContext {
    float near_plane;            // metres
    float far_plane;             // metres
    float field_of_view_degrees; // vertical
    bool flip_projection_y;
};

inline constexpr CoordinateContext default_coordinate_context{0.1f, 200.0f, 60.0f, false};

} // namespace client::render::coordinate
