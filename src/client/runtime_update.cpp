// The per-frame update in its fixed step order.
#include "client/runtime_update.hpp"

#include "client/runtime_entities.hpp"
#include "client/runtime_input.hpp"
#include "client/render/camera.hpp"
#include "client/render/frame.hpp"
#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"

namespace client::runtime {

namespace locomotion = common::simulation::locomotion;

Result<void> update(ClientContext& context,
                    const render::coordinate::CoordinateContext& coordinate_context,
                    FrameInput frame_in, FrameOutput& frame_out) {
    frame_out = FrameOutput{};
    fetch_backoff::beginFrame(context.content_holds);
    if (const Result<void> pumped = pumpTcp(context, frame_in); !pumped) {
        return failedAt(context, tcpFailureStep(pumped.error()), pumped);
    }
    // The state deltas cannot fail; the avatar made after them can.
    if (const Result<void> polled = pollStateDelta(context, frame_in); !polled) {
        return failedAt(context, "avatar", polled);
    }
    applyLocalLook(context, frame_in);
    accumulateAndSendInput(context, frame_in);
    applyLocalMovement(context, frame_in);
    if (const Result<void> uploaded = processUploadQueue(context, *frame_in.arena); !uploaded) {
        return failedAt(context, "chunks", uploaded);
    }
    if (const Result<void> synced = syncDynamicEntityInstances(context, *frame_in.arena); !synced) {
        return failedAt(context, "entities", synced);
    }
    // Last, so that whatever else this frame wanted was fetched before a chunk that failed.
    if (const Result<void> retried = retryOwedChunks(context, *frame_in.arena); !retried) {
        return failedAt(context, "chunks", retried);
    }
    if (frame_in.input.quit_requested) {
        frame_out.should_quit = true;
    }
    if (!hasLoadedChunk(context.chunk_state)) {
        return {};
    }
    syncCamera(context);
    const float aspect = aspectRatio(frame_in.surface_size);
    const lib::math::matrix4::Matrix4 view_projection =
        render::camera::makeViewProjection(context.camera, coordinate_context, aspect);
    render::scene::rebuildSubmits(context.scene);
    render::frame::prepareFrameDraws(context.scene, view_projection, context.frame_draw_list);
    frame_out.frame_draws = &context.frame_draw_list;
    frame_out.materials = &context.scene.materials;
    if (context.pending_gpu_upload) {
        frame_out.gpu_upload_vertices = std::span<const lib::vertex::Vertex>(context.scene.vertices);
        context.pending_gpu_upload = false;
    }
    return {};
}

float aspectRatio(lib::size2d::Size2D surface) {
    // A zero width would give aspect 0 and a projection of infinities.
    if (surface.x == 0 || surface.y == 0) {
        return default_aspect_ratio;
    }
    return static_cast<float>(surface.x) / static_cast<float>(surface.y);
}

void syncCamera(ClientContext& context) {
    context.camera.position = {context.kinematics.position_x, context.kinematics.position_y,
                               context.kinematics.position_z};
    context.camera.orientation = context.kinematics.orientation;
}

void applyLocalLook(ClientContext& context, const FrameInput& frame_in) {
    locomotion::applyLook(context.kinematics, frame_in.input.mouse_delta_x,
                          frame_in.input.mouse_delta_y);
}

locomotion::MovementInput movementInputFrom(const Input& player_input) {
    return {player_input.move_forward, player_input.move_back, player_input.move_left,
            player_input.move_right, player_input.jump};
}

void applyLocalMovement(ClientContext& context, const FrameInput& frame_in) {
    locomotion::applyMovement(context.kinematics, movementInputFrom(frame_in.input),
                              frame_in.delta_seconds);
    if (context.has_avatar_instance) {
        updateAvatarMatrix(context);
    }
}

} // namespace client::runtime
