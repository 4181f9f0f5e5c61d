// The application shell: start-up of the whole client into its record, the frame loop,
// the render sequence and shut-down.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "client/runtime_frame.hpp"
#include "lib/error.hpp"
#include "linux_client/app_state.hpp"

namespace linux_client {

inline constexpr const char* window_title = "game";
inline constexpr std::uint32_t window_width = 1280;
inline constexpr std::uint32_t window_height = 720;
inline constexpr std::size_t persistent_arena_size = 262144;
inline constexpr std::uint32_t bootstrap_log_interval = 1000;
inline constexpr std::uint32_t bootstrap_max_steps = 30000;
inline constexpr const char* vertex_shader_file = "mesh_vertex.spv";
inline constexpr const char* pixel_shader_file = "mesh_pixel.spv";
// The longest a turn that presents no frame waits for the debug port, the window or the
// network: one frame at 60 per second.
inline constexpr std::int64_t idle_turn_nanoseconds = 16'666'667;

// The pool carved in two.
struct Layout {
    std::span<std::uint8_t> persistent;
    std::span<std::uint8_t> scratch;
    static constexpr std::array fields{&Layout::persistent, &Layout::scratch};
};

// Builds the whole client in `state`, which must already be in its final place: every
// pointer the context, the transports and the debug port keep refers to it. A failure logs
// one line, "start-up failed step=... err=...", unless it comes before logging has started;
// the network and the window are closed again, and the debug port's socket, the logging
// and the pool are left to the process's end.
[[nodiscard]]
lib::Result<void> initialize(AppState& state);

[[nodiscard]]
lib::Result<void> initializeClientNetwork(AppState& state);
void shutdownClientNetwork(AppState& state);
void wireClientTransports(AppState& state);
void wireClientFileTransport(AppState& state);
void wireClientHttpTransport(AppState& state);
void createDirectoryPathTransport(void* user_data, std::span<const std::uint8_t> path);

// Runs the runtime's session bootstrap until the world is ready; WorldNotReady after
// 30000 steps of 1 ms. A failure logs start-up's last line, with what the session still
// awaited (the welcome or the first chunk).
[[nodiscard]]
lib::Result<void> runBootstrap(AppState& state);

// Draws the update's draw list; true when a frame was presented, false when there was
// nothing to draw or the renderer skipped the frame.
[[nodiscard]] lib::Result<bool> render(AppState& state,
                                       const client::runtime::FrameOutput& frame_out);
// Waits, until the performance counter reaches `deadline`, for the window's events, the
// debug port's client (or a connection while it has none), or the game's TCP and UDP
// sockets; returns at once when libxcb already holds window events.
void waitForWork(AppState& state, std::int64_t deadline);
void resizeGraphicsIfNeeded(AppState& state);
void shutdown(AppState& state);

// The whole process: start-up, frames until a quit request, shut-down. 0 after a quit,
// 1 after any failure; a failed frame logs "frame failed step=... err=..." before the
// shut-down line.
std::uint8_t main(AppState& state);

} // namespace linux_client
