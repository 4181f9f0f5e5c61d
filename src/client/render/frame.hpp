// The frame draw list: one draw per scene submit with its finished model-view-projection
// matrix, what the renderer draws and the debug port reports.
#pragma once

#include <array>
#include <cstdint>

#include "client/render/scene.hpp"
#include "lib/math/matrix4.hpp"

namespace client::render::frame {

inline constexpr std::uint32_t max_frame_draws = scene::max_draw_submits;

// Entries at and beyond `count` are left from earlier frames.
struct FrameDrawList {
    std::uint32_t count;
    std::array<std::uint32_t, max_frame_draws> first_vertex;
    std::array<std::uint32_t, max_frame_draws> vertex_count;
    std::array<std::uint32_t, max_frame_draws> material_index;
    std::array<lib::math::matrix4::Matrix4, max_frame_draws> model_view_projection;
};

void prepareFrameDraws(const scene::Scene& s, const lib::math::matrix4::Matrix4& view_projection,
                       FrameDrawList& frame_out);

} // namespace client::render::frame
