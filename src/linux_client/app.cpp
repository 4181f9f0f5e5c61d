// Start-up, frame loop, render sequence and shut-down of the client.
#include "linux_client/app.hpp"

#include <expected>
#include <optional>
#include <string_view>

#include "client/chunk_cache.hpp"
#include "client/parameters.hpp"
#include "client/render/frame.hpp"
#include "client/render/raster.hpp"
#include "client/render/scene.hpp"
#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"
#include "client/runtime_update.hpp"
#include "lib/file.hpp"
#include "lib/linux/bindings/syscall.hpp"
#include "lib/linux/dns.hpp"
#include "lib/linux/file.hpp"
#include "lib/linux/http.hpp"
#include "lib/linux/performance.hpp"
#include "lib/linux/readiness.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/tcp.hpp"
#include "lib/linux/udp.hpp"
#include "lib/linux/window.hpp"
#include "lib/memory/arena.hpp"
#include "lib/memory/carve.hpp"
#include "lib/obd.hpp"
#include "lib/string.hpp"
#include "lib/telemetry.hpp"
#include "lib/tls/trust_anchors.hpp"
#include "linux_client/obd_commands.hpp"
#include "linux_client/parameters.hpp"

namespace linux_client {

namespace {

using lib::Error;
using lib::Result;
using lib::telemetry::logf;
namespace renderer = lib::linux::renderer;
namespace window = lib::linux::window;
namespace arena = lib::memory::arena;
namespace performance = lib::linux::performance;

std::span<const std::uint8_t> bytesOf(const char* text) {
    return window::stdSpan(text);
}

// Everything start-up opened on the network and the window, closed in that order.
Error unwind(AppState& state, Error error) {
    shutdownClientNetwork(state);
    client::runtime::shutdownNetwork(state.context);
    window::destroy(state.window);
    return error;
}

// Every failed start-up ends on one line that names its step and the error, with what
// the user needs to find the cause (a setting's name, an address, a file); what the
// failing layer logged before it is the detail.
void logStartUpFailure(std::string_view step, Error error) {
    logf<"start-up failed step={s} err={s}">(step, lib::errorName(error));
}

// Logs the failed step, closes what start-up opened and hands the error on.
Error failStartUp(AppState& state, std::string_view step, Error error) {
    logStartUpFailure(step, error);
    return unwind(state, error);
}

// The setting's name, never its value.
Result<void> refuseSetting(std::string_view setting, Error error) {
    logf<"start-up failed step=settings err={s} setting={s}">(lib::errorName(error), setting);
    return std::unexpected(error);
}

// The three settings that start-up refuses rather than defaults: the index signing key,
// the access key and the TLS trust anchor.
[[nodiscard]]
Result<void> loadSettings(AppState& state) {
    if (const Result<void> key = client::runtime::loadIndexPublicKey(state.context); !key) {
        return refuseSetting(client::runtime::index_public_key_variable, key.error());
    }
    if (const Result<void> defaults = client::runtime::initDefaults(state.context); !defaults) {
        return refuseSetting(client::runtime::access_key_variable, defaults.error());
    }
    if (!lib::tls::trust_anchors::configureTrustAnchorFromEnvironment()) {
        return refuseSetting(lib::tls::trust_anchors::trust_anchor_setting, Error::FileReadFailed);
    }
    return {};
}

// The flag a refused command line is refused for: the parser's error tells which.
std::string_view refusedParameter(Error error) {
    switch (error) {
    case Error::InvalidObdPort:
        return client::parameters::obd_port_flag_name;
    case Error::InvalidServerUrl:
        return client::parameters::server_url_flag_name;
    default:
        return "command-line"; // more arguments, or a longer list, than is read
    }
}

// The X server itself out of reach, as against a window it would not make.
std::string_view windowStep(Error error) {
    return error == Error::DisplayUnavailable || error == Error::DisplayOpenFailed ? "display"
                                                                                  : "window";
}

std::string_view rendererStep() {
    return renderer::foundNoUsableDevice() ? "vulkan-device" : "renderer";
}

// A shader file beside the executable, refused unless it is SPIR-V: found here, its line
// names the file; found in the renderer's bring-up, it would not.
[[nodiscard]]
Result<std::span<std::uint8_t>> loadShader(AppState& state, std::string_view step,
                                           const char* file, renderer::ShaderStage stage) {
    Result<std::span<std::uint8_t>> code =
        lib::linux::file::readFile(state.memory.persistent, bytesOf(file));
    if (code) {
        if (const Result<void> checked = renderer::checkShaderCode(*code, stage); !checked) {
            code = std::unexpected(checked.error());
        }
    }
    if (!code) {
        logf<"start-up failed step={s} err={s} file={s}">(step, lib::errorName(code.error()),
                                                           std::string_view(file));
    }
    return code;
}

// A frame the renderer skips is not a failure, only a frame not shown.
[[nodiscard]] Result<bool> skippedOr(Error error) {
    if (error == Error::FrameSkipped) {
        return false;
    }
    return std::unexpected(error);
}

std::int32_t descriptorOf(std::uint64_t socket) {
    return socket <= 0x7FFFFFFF ? static_cast<std::int32_t>(socket) : -1;
}

} // namespace

Result<void> initializeClientNetwork(AppState& state) {
    const Result<lib::linux::udp::UdpEndpoint> endpoint = lib::linux::udp::createUdpSocket();
    if (!endpoint) {
        return std::unexpected(endpoint.error());
    }
    state.udp.udp_endpoint = *endpoint;
    return {};
}

void shutdownClientNetwork(AppState& state) {
    lib::linux::udp::datagramClose(&state.udp);
}

void wireClientTransports(AppState& state) {
    state.context.stream_transport = {
        .user_data = &state.udp,
        .send = lib::linux::tcp::streamSend,
        .read = lib::linux::tcp::streamRead,
        .poll = lib::linux::tcp::streamPoll,
        .close = lib::linux::tcp::streamClose,
    };
    state.context.datagram_transport = {
        .user_data = &state.udp,
        .send = lib::linux::udp::datagramSend,
        .poll = lib::linux::udp::datagramPoll,
        .close = lib::linux::udp::datagramClose,
    };
}

void wireClientFileTransport(AppState& state) {
    state.context.file_transport = {
        .user_data = &state,
        .read_path = lib::linux::file::readPathBytes,
        .write_path = lib::linux::file::writePathBytes,
        .create_directory = createDirectoryPathTransport,
    };
}

namespace {

client::chunk_loader::FetchFailure lastHttpFailure(void*) {
    return lib::linux::http::lastFailureKind() == lib::linux::http::FailureKind::unreachable
               ? client::chunk_loader::FetchFailure::unreachable
               : client::chunk_loader::FetchFailure::refused;
}

} // namespace

void wireClientHttpTransport(AppState& state) {
    state.context.http_transport = {
        .user_data = &state,
        .get_url = lib::linux::http::getUrl,
        .last_failure = lastHttpFailure,
    };
}

void createDirectoryPathTransport(void*, std::span<const std::uint8_t> path) {
    lib::file::createDirectoryPath(path);
}

Result<void> runBootstrap(AppState& state) {
    // One frame input for every step: the scratch arena and the clock stay put until the
    // main loop starts.
    const client::runtime::FrameInput frame_in{
        .performance_counter = performance::readCounter(),
        .performance_frequency = state.clock.frequency,
        .arena = &state.memory.scratch,
        .delta_seconds = 0.0f,
        .surface_size = state.window.size,
        .input = state.input,
    };
    bool received_welcome = false;
    std::uint32_t steps = 0;
    for (;;) {
        if (client::runtime::sessionBootstrapComplete(state.context, received_welcome)) {
            return {};
        }
        window::pumpEvents(state.window, state.input);
        if (const Result<void> step =
                client::runtime::advanceSessionBootstrap(state.context, frame_in, received_welcome);
            !step) {
            logStartUpFailure(state.context.failed_step, step.error());
            return step;
        }
        steps += 1;
        if (steps % bootstrap_log_interval == 0) {
            lib::telemetry::log("bootstrap waiting");
        }
        if (steps > bootstrap_max_steps) {
            // Out of time: the line says what the world was still waiting for.
            logf<"world not ready attempts={d}">(steps);
            const std::string_view awaiting =
                !received_welcome                                           ? "welcome"
                : !client::runtime::hasLoadedChunk(state.context.chunk_state) ? "first-chunk"
                                                                              : "scene-content";
            logf<"start-up failed step=bootstrap err={s} awaiting={s}">(
                lib::errorName(Error::WorldNotReady), awaiting);
            return std::unexpected(Error::WorldNotReady);
        }
        performance::sleepMilliseconds(1);
    }
}

Result<void> initialize(AppState& state) {
    // Nothing can be logged before the pool and the log exist.
    const std::optional<void*> mapping = lib::linux::bindings::syscall::mapAnonymous(pool_size);
    if (!mapping) {
        return std::unexpected(Error::OutOfMemory);
    }
    std::uint8_t* const pool = static_cast<std::uint8_t*>(*mapping);
    const Result<Layout> layout = lib::memory::carve::slices<Layout>(
        std::span<std::uint8_t>(pool, pool_size),
        std::array<std::size_t, 2>{persistent_arena_size, lib::memory::carve::remaining});
    if (!layout) {
        return std::unexpected(layout.error());
    }
    state.pool_mapping = pool;
    state.pool_size = pool_size;
    state.memory.persistent = arena::initialize(layout->persistent);
    state.memory.scratch = arena::initialize(layout->scratch);

    if (const Result<void> logging = lib::telemetry::initializeLogToStdout(); !logging) {
        return logging;
    }

    state.clock.last_counter = performance::readCounter();
    state.clock.frequency = performance::readFrequency();
    state.input = {};
    state.coordinate = {.near_plane = 0.1f,
                        .far_plane = 200.0f,
                        .field_of_view_degrees = 60.0f,
                        .flip_projection_y = false};

    if (const Result<void> created =
            window::create(state.window, window_title, window_width, window_height);
        !created) {
        logStartUpFailure(windowStep(created.error()), created.error());
        return created;
    }
    state.last_surface_size = state.window.size;

    std::array<std::uint8_t, client::chunk_cache::max_path_length> cache_directory{};
    const Result<std::span<std::uint8_t>> cache_path =
        client::chunk_cache::resolveCacheDirectoryPath(cache_directory);
    if (!cache_path) {
        logStartUpFailure("cache-directory", cache_path.error());
        window::destroy(state.window);
        return std::unexpected(cache_path.error());
    }
    client::runtime::createContext(state.context, &state.memory.persistent,
                                   client::runtime::ClientPaths{*cache_path});
    lib::telemetry::log("context created");

    if (const Result<void> settings = loadSettings(state); !settings) {
        client::runtime::shutdownNetwork(state.context);
        window::destroy(state.window);
        return settings;
    }

    if (const Result<void> network = initializeClientNetwork(state); !network) {
        logStartUpFailure("udp-socket", network.error());
        client::runtime::shutdownNetwork(state.context);
        window::destroy(state.window);
        return network;
    }
    lib::telemetry::log("udp socket created");
    wireClientTransports(state);
    wireClientFileTransport(state);
    wireClientHttpTransport(state);

    state.pending_key = {};
    state.pending_mouse = {};
    state.frame_count = 0;
    state.last_frame_draws = nullptr;

    const Result<client::parameters::Parameters> parameters = resolveClientParameters();
    if (!parameters) {
        logf<"start-up failed step=parameters err={s} param={s}">(
            lib::errorName(parameters.error()), refusedParameter(parameters.error()));
        return std::unexpected(unwind(state, parameters.error()));
    }

    Result<lib::obd::ObdPort> obd_port =
        lib::obd::create(parameters->obd_listen_port, &state, commands, subscriptions);
    if (!obd_port) {
        logf<"start-up failed step=debug-port err={s} port={d}">(
            lib::errorName(obd_port.error()), parameters->obd_listen_port);
        return std::unexpected(unwind(state, obd_port.error()));
    }
    state.obd_port = *obd_port;
    // Loopback only, so the line names the loopback address.
    logf<"obd port listening on 127.0.0.1:{d}">(parameters->obd_listen_port);

    const std::span<const std::uint8_t> host = client::parameters::serverHost(*parameters);
    const std::optional<std::uint32_t> address = lib::linux::dns::resolveIpv4Host(host);
    if (!address) {
        logf<"error: server host resolve failed for {s}">(host);
        logStartUpFailure("host", Error::HostResolveFailed);
        return std::unexpected(unwind(state, Error::HostResolveFailed));
    }
    if (const Result<void> connected =
            lib::linux::tcp::connectTcp(&state.context.network, *address, parameters->server_port);
        !connected) {
        logf<"error: tcp connect failed to {s}:{d}">(host, parameters->server_port);
        logStartUpFailure("game-connection", connected.error());
        return std::unexpected(unwind(state, connected.error()));
    }
    logf<"tcp connected to {s}:{d}">(host, parameters->server_port);
    client::runtime::setServerAddress(state.context, *address);

    if (const Result<void> begun = client::runtime::beginSession(state.context); !begun) {
        return std::unexpected(failStartUp(state, "session", begun.error()));
    }
    lib::telemetry::log("session begun");

    if (const Result<void> bootstrap = runBootstrap(state); !bootstrap) {
        return std::unexpected(unwind(state, bootstrap.error())); // its line is logged
    }
    lib::telemetry::log("bootstrap complete");

    if (const Result<void> drained =
            client::runtime::drainPendingUploads(state.context, state.memory.scratch);
        !drained) {
        return std::unexpected(failStartUp(state, "chunk-uploads", drained.error()));
    }
    client::render::scene::rebuildSubmits(state.context.scene);
    if (state.context.scene.vertices.empty()) {
        // Every chunk so far was skipped or empty: nothing to draw, and no earlier line says so.
        return std::unexpected(failStartUp(state, "empty-scene", Error::InvalidMesh));
    }

    const Result<std::span<std::uint8_t>> vertex_shader =
        loadShader(state, "vertex-shader", vertex_shader_file, renderer::ShaderStage::vertex);
    if (!vertex_shader) {
        return std::unexpected(unwind(state, vertex_shader.error()));
    }
    const Result<std::span<std::uint8_t>> pixel_shader =
        loadShader(state, "pixel-shader", pixel_shader_file, renderer::ShaderStage::pixel);
    if (!pixel_shader) {
        return std::unexpected(unwind(state, pixel_shader.error()));
    }

    Result<renderer::RenderContext> graphics = renderer::initialize(
        state.window, state.context.scene.vertices, *vertex_shader, *pixel_shader,
        client::render::raster::RasterContext{
            .front_face = client::render::raster::FrontFace::clockwise,
            .cull_back_faces = true});
    if (!graphics) {
        return std::unexpected(failStartUp(state, rendererStep(), graphics.error()));
    }
    state.renderer = *graphics;
    return {};
}

// The draw-list index is the draw's constant slot, and the renderer drops a draw whose slot
// lies beyond its slots: a draw list may not outgrow them.
static_assert(client::render::frame::max_frame_draws <= renderer::constant_buffer_slot_count,
              "more draws a frame than constant slots");

Result<bool> render(AppState& state, const client::runtime::FrameOutput& frame_out) {
    if (frame_out.frame_draws == nullptr || frame_out.materials == nullptr) {
        return false;
    }
    // Kept before drawing so the debug port sees the latest list even for a skipped frame.
    state.last_frame_draws = frame_out.frame_draws;
    renderer::RenderContext* const graphics = &state.renderer;

    if (const Result<void> begun = renderer::beginFrame(graphics); !begun) {
        return skippedOr(begun.error());
    }
    if (const Result<void> pass = renderer::beginOffscreenPass(graphics); !pass) {
        return skippedOr(pass.error());
    }
    const client::render::frame::FrameDrawList& draws = *frame_out.frame_draws;
    const client::render::scene::MaterialTable& materials = *frame_out.materials;
    for (std::uint32_t i = 0; i < draws.count; ++i) {
        const std::uint32_t m = draws.material_index[i];
        if (m >= materials.count) {
            continue; // the slot stays the draw-list index
        }
        if (const Result<void> drawn = renderer::drawVertexRange(
                graphics, draws.first_vertex[i], draws.vertex_count[i],
                draws.model_view_projection[i], materials.color[m], materials.texture_index[m], i);
            !drawn) {
            return std::unexpected(drawn.error());
        }
    }
    renderer::endOffscreenPass(graphics);
    renderer::captureScreenshot(graphics, state.frame_count);
    renderer::blitToSwapChain(graphics);
    if (const Result<void> presented = renderer::presentFrame(graphics); !presented) {
        return skippedOr(presented.error());
    }
    return true;
}

void resizeGraphicsIfNeeded(AppState& state) {
    const lib::size2d::Size2D size = state.window.size;
    if (size.x == state.last_surface_size.x &&
        size.y == state.last_surface_size.y) {
        return;
    }
    // Recorded first: a failed resize is retried only at the next size change.
    state.last_surface_size = size;
    if (!renderer::resize(&state.renderer, size)) {
        lib::telemetry::log("graphics resize failed");
    }
}

void waitForWork(AppState& state, std::int64_t deadline) {
    // Events libxcb took in during a reply wait of this turn (the mouse look's pointer
    // query, the renderer's) are off the socket already: the next turn takes them now.
    if (window::eventsQueued(state.window)) {
        return;
    }
    const lib::obd::ObdPort& port = state.obd_port;
    // While a debug client is served, a second connection waits in the backlog and is not
    // taken, so the listening socket would stay ready: watch it only without a client.
    const std::uint64_t debug_socket =
        port.client_fd != lib::obd::invalid_socket ? port.client_fd : port.listen_fd;
    const std::array<std::int32_t, 4> descriptors = {
        window::eventDescriptor(state.window),
        descriptorOf(debug_socket),
        descriptorOf(state.context.network.socket_handle),
        descriptorOf(state.udp.udp_endpoint.socket),
    };
    (void)lib::linux::readiness::waitReadable(descriptors, deadline);
}

namespace {

// The step of a frame that ended the session, for its last line.
struct FrameFailure {
    std::string_view step;
    Error error;
};

// The frame's update, mesh upload and drawing; true when a frame was presented.
std::expected<bool, FrameFailure> runFrame(AppState& state,
                                           const client::runtime::FrameInput& frame_in,
                                           client::runtime::FrameOutput& frame_out) {
    if (const Result<void> updated =
            client::runtime::update(state.context, state.coordinate, frame_in, frame_out);
        !updated) {
        return std::unexpected(FrameFailure{state.context.failed_step, updated.error()});
    }
    if (frame_out.gpu_upload_vertices) {
        if (const Result<void> uploaded =
                renderer::uploadMesh(&state.renderer, *frame_out.gpu_upload_vertices);
            !uploaded) {
            return std::unexpected(FrameFailure{"mesh-upload", uploaded.error()});
        }
    }
    const Result<bool> rendered = render(state, frame_out);
    if (!rendered) {
        return std::unexpected(FrameFailure{"render", rendered.error()});
    }
    return *rendered;
}

} // namespace

void shutdown(AppState& state) {
    lib::telemetry::log("client shutdown");
    client::runtime::shutdownNetwork(state.context);
    shutdownClientNetwork(state);
    lib::obd::destroy(&state.obd_port);
    renderer::shutdown(&state.renderer);
    window::destroy(state.window);
    lib::telemetry::shutdown();
    lib::linux::bindings::syscall::unmap(state.pool_mapping, state.pool_size);
}

std::uint8_t main(AppState& state) {
    if (!initialize(state)) {
        lib::telemetry::shutdown();
        return 1;
    }
    // Built in place: this is already the record's final address.
    state.obd_port.user_data = &state;

    client::runtime::FrameOutput frame_out{
        .frame_draws = nullptr,
        .materials = nullptr,
        .gpu_upload_vertices = std::nullopt,
        .should_quit = false,
    };
    while (!frame_out.should_quit) {
        const std::int64_t turn_start = performance::readCounter();
        window::pumpEvents(state.window, state.input);
        state.input.mouse_delta_x = 0;
        state.input.mouse_delta_y = 0;
        window::consumeMouseLook(state.window, state.input);
        resizeGraphicsIfNeeded(state);
        lib::obd::update(&state.obd_port);
        state.frame_count += 1;
        const std::size_t frame_mark = arena::mark(state.memory.scratch);

        const float delta_seconds = lib::timing::advanceSeconds(state.clock, performance::readCounter());
        const client::runtime::FrameInput frame_in{
            .performance_counter = performance::readCounter(),
            .performance_frequency = state.clock.frequency,
            .arena = &state.memory.scratch,
            .delta_seconds = delta_seconds,
            .surface_size = state.window.size,
            .input = state.input,
        };
        const std::expected<bool, FrameFailure> frame = runFrame(state, frame_in, frame_out);
        arena::rewind(state.memory.scratch, frame_mark);
        if (!frame) {
            logf<"frame failed step={s} err={s}">(frame.error().step,
                                                  lib::errorName(frame.error().error));
            shutdown(state);
            return 1;
        }
        const bool presented = *frame;
        // A presented frame is paced by the renderer's wait for its frame slot; without
        // one the turn would come round again at once, so it waits out the frame interval
        // unless the debug port, the window or the network has something sooner.
        if (!presented && !frame_out.should_quit) {
            waitForWork(state, turn_start + idle_turn_nanoseconds);
        }
    }
    shutdown(state);
    return 0;
}

} // namespace linux_client
