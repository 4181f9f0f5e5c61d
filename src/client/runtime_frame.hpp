// What one per-frame update is given (the frame's input, time and surface) and what it
// hands back to the renderer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/memory/arena.hpp"
#include "lib/size2d.hpp"
#include "lib/vertex.hpp"

namespace client::render::frame {
struct FrameDrawList;
}
namespace client::render::scene {
struct MaterialTable;
}

namespace client::runtime {

// Key flags are held states and persist across frames; the mouse deltas are this frame's.
struct Input {
    std::int32_t mouse_delta_x; // pointer pixels, positive to the right
    std::int32_t mouse_delta_y; // pointer pixels, positive downward
    bool move_forward;
    bool move_back;
    bool move_left;
    bool move_right;
    bool jump;
    bool quit_requested;
};

struct FrameInput {
    std::int64_t performance_counter;
    std::int64_t performance_frequency;
    lib::memory::arena::Arena* arena; // scratch, discarded when the frame ends
    float delta_seconds;              // at most lib::timing::max_delta_seconds
    lib::size2d::Size2D surface_size;
    Input input;
};

// Points into the client context; valid until the next update.
struct FrameOutput {
    const render::frame::FrameDrawList* frame_draws;   // null: nothing to draw
    const render::scene::MaterialTable* materials;     // present exactly with frame_draws
    std::optional<std::span<const lib::vertex::Vertex>> gpu_upload_vertices;
    bool should_quit;
};

} // namespace client::runtime
