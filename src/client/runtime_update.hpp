// One frame of the client runtime: network in, look, input out, movement, chunks,
// dynamic entities, and the draw list handed to the renderer.
#pragma once

#include "client/runtime_frame.hpp"
#include "client/render/coordinate.hpp"
#include "common/simulation/locomotion.hpp"
#include "lib/error.hpp"
#include "lib/size2d.hpp"

namespace client::runtime {

using lib::Error;
using lib::Result;

struct ClientContext;

inline constexpr float default_aspect_ratio = 1.0f;

// The output's references point into the context and stay valid until the next update.
[[nodiscard]]
Result<void> update(ClientContext& context,
                    const render::coordinate::CoordinateContext& coordinate_context,
                    FrameInput frame_in, FrameOutput& frame_out);
// Width over height; the default aspect when either side is 0.
float aspectRatio(lib::size2d::Size2D surface);
void syncCamera(ClientContext& context);
void applyLocalLook(ClientContext& context, const FrameInput& frame_in);
common::simulation::locomotion::MovementInput movementInputFrom(const Input& player_input);
void applyLocalMovement(ClientContext& context, const FrameInput& frame_in);

} // namespace client::runtime
