// The frame draw list: every submit becomes one draw, in submit order, nothing culled.
#include "client/render/frame.hpp"

#include "lib/debug.hpp"

namespace client::render::frame {

// Both checks stop the process instead of returning an error: more submits than the list holds, or
// a submit naming an instance at or past the instance count.
void prepareFrameDraws(const scene::Scene& s, const lib::math::matrix4::Matrix4& view_projection,
                       FrameDrawList& frame_out) {
    const std::uint32_t count = s.submits.count;
    if (count > max_frame_draws) {
        lib::debug::fail("");
    }
    frame_out.count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t instance = s.submits.instance_index[i];
        if (instance >= s.instances.count) {
            lib::debug::fail("");
        }
        frame_out.first_vertex[i] = s.submits.first_vertex[i];
        frame_out.vertex_count[i] = s.submits.vertex_count[i];
        frame_out.material_index[i] = s.submits.material_index[i];
        // Each draw's matrix is recomputed every frame from its instance's current model matrix,
        // so setInstanceMatrix needs no submit rebuild.
        frame_out.model_view_projection[i] =
            lib::math::matrix4::multiply(view_projection, s.instances.model_matrix[instance]);
    }
}

} // namespace client::render::frame
