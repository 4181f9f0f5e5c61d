// The UDP input loop: input sampled at 60 Hz and sent with its redundancy window, state
// deltas drained and applied, the player reconciled to the server and unconfirmed inputs
// replayed; and the player's own avatar instance.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/runtime_frame.hpp"
#include "lib/error.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/memory/arena.hpp"

namespace client::runtime {

using lib::Error;
using lib::Result;

struct ClientContext;

inline constexpr float simulation_tick_seconds = 1.0f / 60.0f;
inline constexpr std::size_t input_datagram_size = 107;
inline constexpr std::size_t state_delta_buffer_size = 501;
inline constexpr std::size_t max_datagrams_per_frame = 64;
inline constexpr std::size_t avatar_prefab_buffer_size = 16384;
inline constexpr std::size_t avatar_prefab_max_parts = 32;

std::uint16_t actionMaskFromInput(const Input& player_input);
void accumulateAndSendInput(ClientContext& context, const FrameInput& frame_in);
[[nodiscard]]
Result<void> pollStateDelta(ClientContext& context, const FrameInput& frame_in);
void syncEntityDecodeHorizon(ClientContext& context);
void replayPendingInputs(ClientContext& context);
// Mesh misses take their working storage from `scratch` for the call.
[[nodiscard]]
Result<void> ensureAvatarInstance(ClientContext& context, lib::memory::arena::Arena& scratch);
void updateAvatarMatrix(ClientContext& context);
lib::math::matrix4::Matrix4 avatarMatrixForKinematics(const ClientContext& context,
                                                      float capsule_center_y);

} // namespace client::runtime
