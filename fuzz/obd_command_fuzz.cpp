// The debug port's command path on arbitrary bytes: one received command goes through
// the engine's word cutting and the application's handlers over a small scene, and
// every command gets an answer of whole lines on the client's end of a socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/render/scene.hpp"
#include "lib/memory/arena.hpp"
#include "lib/obd.hpp"
#include "linux_client/app_state.hpp"
#include "linux_client/obd_commands.hpp"

namespace {

linux_client::AppState state;
std::uint8_t arena_backing[1 << 18];
client::render::frame::FrameDrawList draws;
int reader = -1;

void connectClient() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        __builtin_trap();
    }
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    state.obd_port.client_fd = static_cast<std::uint64_t>(pair[0]);
    reader = pair[1];
}

void setUp() {
    namespace scene = client::render::scene;
    state.memory.persistent = lib::memory::arena::initialize(arena_backing);
    auto s = scene::initializeScene(state.memory.persistent);
    if (!s) {
        __builtin_trap();
    }
    state.context.scene = *s;
    (void)scene::addMaterial(state.context.scene, lib::material::Material{{1, 0, 0, 1}}, 0);
    lib::vertex::Vertex vertices[8]{};
    for (int i = 0; i < 8; ++i) {
        vertices[i].position = {static_cast<float>(i), 1.0f, -1.0f};
    }
    const scene::DrawCall object_draws[] = {{{0, 6}, 0}, {{6, 2}, 3}};
    auto object = scene::makeSceneObject(state.memory.persistent, vertices, object_draws);
    if (!object || !scene::appendObjectPrototype(state.context.scene, state.memory.persistent,
                                                 *object)) {
        __builtin_trap();
    }
    (void)scene::addInstance(state.context.scene, 0, lib::math::matrix4::identity());
    draws.count = 2;
    state.last_frame_draws = &draws;
    state.obd_port = lib::obd::ObdPort{};
    state.obd_port.listen_fd = lib::obd::invalid_socket;
    state.obd_port.user_data = &state;
    state.obd_port.commands = linux_client::commands;
    state.obd_port.subscriptions = linux_client::subscriptions;
    connectClient();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (reader < 0) {
        setUp();
    }
    lib::obd::ObdPort& port = state.obd_port;
    const std::size_t length = std::min(size, lib::obd::recv_buffer_size);
    std::copy_n(data, length, port.recv_buffer.begin());
    lib::obd::processCommand(&port, length);
    lib::obd::advanceSubscriptions(&port);
    if (port.client_fd == lib::obd::invalid_socket) {
        __builtin_trap(); // a socket pair that is read never stalls
    }
    std::vector<std::uint8_t> reply;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = recv(reader, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        reply.insert(reply.end(), chunk, chunk + got);
    }
    // Every command is answered, and with no renderer every answer is made of lines.
    if (reply.empty() || reply.back() != '\n') {
        __builtin_trap();
    }
    // The next frame's loop clears the mouse deltas.
    state.input.mouse_delta_x = 0;
    state.input.mouse_delta_y = 0;
    return 0;
}
