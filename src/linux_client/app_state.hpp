// The whole application as one record: memory, clock, client context, window, renderer,
// UDP endpoint, debug port, projection settings, input and the debug port's pending
// injections. Others keep pointers into it, so it is built where it stays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "client/runtime_frame.hpp"
#include "client/render/coordinate.hpp"
#include "client/render/frame.hpp"
#include "client/runtime.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/udp.hpp"
#include "lib/linux/window.hpp"
#include "lib/memory/arena.hpp"
#include "lib/obd.hpp"
#include "lib/size2d.hpp"
#include "lib/timing.hpp"

namespace linux_client {

// The anonymous region behind both arenas.
inline constexpr std::uint64_t pool_size = 4194304;
inline constexpr std::size_t max_pending_key_name_length = 16;

struct Memory {
    lib::memory::arena::Arena persistent; // never rewound
    lib::memory::arena::Arena scratch;    // marked and rewound around every frame
};

struct ClientUdpState {
    lib::linux::udp::UdpEndpoint udp_endpoint;
};

// The last key injected through the debug port; name_len 0: none pending.
struct PendingKeyPush {
    std::size_t name_len;
    std::array<std::uint8_t, max_pending_key_name_length> name;
    bool down;
};

// The last mouse motion injected through the debug port, pending while active.
struct PendingMousePush {
    std::int32_t dx;
    std::int32_t dy;
    bool active;
};

// About 150 KB: give it static storage (the entry function's `static AppState`), never
// the main thread's stack. It can be neither copied nor moved, so every pointer into it
// (the context's persistent arena, the transports' and the debug port's user data)
// stays valid for the life of the process.
struct AppState {
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    std::uint8_t* pool_mapping = nullptr;
    std::uint64_t pool_size = 0;
    Memory memory{};
    lib::timing::TimingState clock{};
    client::runtime::ClientContext context;
    lib::linux::window::WindowContext window{};
    lib::linux::renderer::RenderContext renderer{};
    PendingKeyPush pending_key{};
    ClientUdpState udp{};
    // The draw list of the last rendered frame; null until the first.
    const client::render::frame::FrameDrawList* last_frame_draws = nullptr;
    lib::obd::ObdPort obd_port{};
    client::render::coordinate::CoordinateContext coordinate =
        client::render::coordinate::default_coordinate_context;
    client::runtime::Input input{};
    PendingMousePush pending_mouse{};
    lib::size2d::Size2D last_surface_size{};
    std::uint32_t frame_count = 0;
};

} // namespace linux_client
