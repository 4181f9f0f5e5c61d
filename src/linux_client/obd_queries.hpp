// The debug port's "query" command: camera, input, scene, renderer state, draws, the
// last frame's matrices and its colour and depth captures.
#pragma once

#include <cstdint>
#include <span>

#include "lib/obd.hpp"
#include "linux_client/app_state.hpp"

namespace linux_client {

inline constexpr std::uint32_t max_vertex_dump_lines = 64;

// The command-table entry for "query"; `user_data` is the AppState.
void handleQuery(void* user_data, std::span<const lib::obd::Word> args,
                 lib::obd::ObdPort* obd_port);

void handleSceneObjects(AppState& state, lib::obd::ObdPort* obd_port);
void handleSceneInstances(AppState& state, lib::obd::ObdPort* obd_port);
void handleSceneMatrix(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t instance_index);
void handleSceneVertices(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t object_index,
                         std::uint32_t first, std::uint32_t requested);
void handleRendererMvp(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t draw_index);
void handleRendererDraws(AppState& state, lib::obd::ObdPort* obd_port);
void handleScreenshot(AppState& state, lib::obd::ObdPort* obd_port, bool depth);

} // namespace linux_client
