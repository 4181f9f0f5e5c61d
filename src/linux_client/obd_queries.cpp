// Query replies, each line formatted into a fixed stack buffer and sent at once.
#include "linux_client/obd_queries.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "lib/string.hpp"

namespace linux_client {

namespace {

using lib::obd::Word;
using lib::string::asBytes;

bool is(Word word, std::string_view text) { return lib::string::equals(word, asBytes(text)); }

// The part of `buffer` that format filled: its first `n` bytes.
template <std::size_t Size>
std::span<const std::uint8_t> used(const std::array<std::uint8_t, Size>& buffer, std::size_t n) {
    return std::span<const std::uint8_t>(buffer).first(n);
}

// Formats one reply into a stack buffer of `Size` bytes and sends the filled part as one line.
// Each call site picks `Size` for its template (128 to 512).
template <lib::string::Template T, std::size_t Size, typename... Args>
void sendFormatted(lib::obd::ObdPort* port, const Args&... arguments) {
    std::array<std::uint8_t, Size> line;
    const std::size_t length = lib::string::format<T>(line, arguments...);
    lib::obd::sendLine(port, used(line, length));
}

// The four "row" lines of a stored matrix: line r carries elements 4r to 4r+3.
void sendMatrixRows(lib::obd::ObdPort* port, const lib::math::matrix4::Matrix4& matrix) {
    // Row r sends elements 4r to 4r+3. Row 3 therefore carries elements 12 to 14, which
    // handleSceneInstances reports as an instance's position.
    for (std::uint32_t r = 0; r < 4; ++r) {
        sendFormatted<"row index={d} c0={f} c1={f} c2={f} c3={f}", 192>(
            port, r, matrix[4 * r], matrix[4 * r + 1], matrix[4 * r + 2], matrix[4 * r + 3]);
    }
}

// Unlike the camera subscription's line, this reply also carries the frame count.
void sendCamera(const AppState& state, lib::obd::ObdPort* port) {
    const auto& k = state.context.kinematics;
    sendFormatted<"camera pos_x={f} pos_y={f} pos_z={f} yaw={f} pitch={f} frame={d}", 512>(
        port, k.position_x, k.position_y, k.position_z, k.look_yaw, k.look_pitch,
        state.frame_count);
}

// Lists only the keys that are down, always in the order w, s, a, d, space. With w and space down
// and no mouse motion, the line reads "input w=down space=down mouse_delta_x=0 mouse_delta_y=0".
void sendInput(const AppState& state, lib::obd::ObdPort* port) {
    struct KeyEntry {
        std::string_view name;
        bool down;
    };
    const client::runtime::Input& input = state.input;
    const KeyEntry keys[] = {{"w", input.move_forward},
                             {"s", input.move_back},
                             {"a", input.move_left},
                             {"d", input.move_right},
                             {"space", input.jump}};
    std::array<std::uint8_t, 512> line;
    const std::span<std::uint8_t> out(line);
    // Each format returns the bytes it wrote, and every later piece goes at out.subspan(length),
    // so the pieces join into one line.
    std::size_t length = lib::string::format<"input">(out);
    for (const KeyEntry& key : keys) {
        if (key.down) {
            length += lib::string::format<" {s}=down">(out.subspan(length), key.name);
        }
    }
    length += lib::string::format<" mouse_delta_x={d} mouse_delta_y={d}">(
        out.subspan(length), input.mouse_delta_x, input.mouse_delta_y);
    lib::obd::sendLine(port, used(line, length));
}

// front_face is "cw" only for FrontFace::clockwise; every other value prints "ccw".
void sendRendererState(const AppState& state, lib::obd::ObdPort* port) {
    const auto& renderer = state.renderer;
    const std::string_view front_face =
        renderer.raster_context.front_face == client::render::raster::FrontFace::clockwise
            ? "cw"
            : "ccw";
    const std::string_view cull = renderer.raster_context.cull_back_faces ? "true" : "false";
    sendFormatted<"resolution={d}x{d} frame={d} front_face={s} cull_back={s} vertex_count={d} "
                  "instance_count={d} submit_count={d}",
                  512>(port, renderer.swapchain_extent.width, renderer.swapchain_extent.height,
                       state.frame_count, front_face, cull, renderer.vertex_count,
                       state.context.scene.instances.count, state.context.scene.submits.count);
}

// A number word as handleQuery reads it; negative values are refused by the caller.
std::optional<std::int32_t> number(Word word) { return lib::string::toI32(word); }

// Reads "query scene matrix N", with N in args[3]. A negative N is refused before the unsigned
// cast, which would otherwise turn -1 into 4294967295.
void querySceneMatrix(AppState& state, std::span<const Word> args, lib::obd::ObdPort* port) {
    if (args.size() < 4) {
        lib::obd::sendLine(port, "error missing instance index");
        return;
    }
    const std::optional<std::int32_t> index = number(args[3]);
    if (!index) {
        lib::obd::sendLine(port, "error invalid instance index");
    } else if (*index < 0) {
        lib::obd::sendLine(port, "error negative argument");
    } else {
        handleSceneMatrix(state, port, static_cast<std::uint32_t>(*index));
    }
}

void querySceneVertices(AppState& state, std::span<const Word> args, lib::obd::ObdPort* port) {
    if (args.size() < 4) {
        lib::obd::sendLine(port, "error missing object index");
        return;
    }
    const std::optional<std::int32_t> object = number(args[3]);
    if (!object) {
        lib::obd::sendLine(port, "error invalid object index");
        return;
    }
    // A FIRST or COUNT word that is not a number takes its default.
    const std::int32_t first = args.size() > 4 ? number(args[4]).value_or(0) : 0;
    // "query scene vertices 2" uses first 0 and count 6; "query scene vertices 2 x 3" also uses
    // first 0, because "x" is not a number, and count 3.
    const std::int32_t count = args.size() > 5 ? number(args[5]).value_or(6) : 6;
    // All three values are checked before any unsigned cast, so none of them can wrap.
    if (*object < 0 || first < 0 || count < 0) {
        lib::obd::sendLine(port, "error negative argument");
        return;
    }
    handleSceneVertices(state, port, static_cast<std::uint32_t>(*object),
                        static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
}

// The scene subcommand is args[2]; matrix and vertices read their numbers from args[3] onward.
void queryScene(AppState& state, std::span<const Word> args, lib::obd::ObdPort* port) {
    if (args.size() < 3) {
        lib::obd::sendLine(port, "error missing scene subcommand");
    } else if (is(args[2], "objects")) {
        handleSceneObjects(state, port);
    } else if (is(args[2], "instances")) {
        handleSceneInstances(state, port);
    } else if (is(args[2], "matrix")) {
        querySceneMatrix(state, args, port);
    } else if (is(args[2], "vertices")) {
        querySceneVertices(state, args, port);
    } else {
        lib::obd::sendLine(port, "error unknown scene query");
    }
}

void queryRendererMvp(AppState& state, std::span<const Word> args, lib::obd::ObdPort* port) {
    if (args.size() < 4) {
        lib::obd::sendLine(port, "error missing draw index");
        return;
    }
    const std::optional<std::int32_t> index = number(args[3]);
    if (!index) {
        lib::obd::sendLine(port, "error invalid draw index");
    } else if (*index < 0) {
        lib::obd::sendLine(port, "error negative argument");
    } else {
        handleRendererMvp(state, port, static_cast<std::uint32_t>(*index));
    }
}

// Screenshots take their buffer name, "color" or "depth", from args[3].
void queryRenderer(AppState& state, std::span<const Word> args, lib::obd::ObdPort* port) {
    if (args.size() < 3) {
        lib::obd::sendLine(port, "error missing renderer subcommand");
    } else if (is(args[2], "mvp")) {
        queryRendererMvp(state, args, port);
    } else if (is(args[2], "screenshot")) {
        if (args.size() < 4) {
            lib::obd::sendLine(port, "error missing screenshot buffer");
        } else if (is(args[3], "color")) {
            handleScreenshot(state, port, false);
        } else if (is(args[3], "depth")) {
            handleScreenshot(state, port, true);
        } else {
            lib::obd::sendLine(port, "error unknown screenshot buffer");
        }
    } else if (is(args[2], "state")) {
        sendRendererState(state, port);
    } else if (is(args[2], "draws")) {
        handleRendererDraws(state, port);
    } else {
        lib::obd::sendLine(port, "error unknown renderer query");
    }
}

} // namespace

// Dispatches on args[1]. Every branch replies, including the error branches.
void handleQuery(void* user_data, std::span<const Word> args, lib::obd::ObdPort* obd_port) {
    AppState& state = *static_cast<AppState*>(user_data);
    if (args.size() < 2) {
        lib::obd::sendLine(obd_port, "error missing subcommand");
    } else if (is(args[1], "camera")) {
        sendCamera(state, obd_port);
    } else if (is(args[1], "input")) {
        sendInput(state, obd_port);
    } else if (is(args[1], "scene")) {
        queryScene(state, args, obd_port);
    } else if (is(args[1], "renderer")) {
        queryRenderer(state, args, obd_port);
    } else {
        lib::obd::sendLine(obd_port, "error unknown query");
    }
}

// Sends a header line with the object count, then one line per object with its draw and vertex
// counts.
void handleSceneObjects(AppState& state, lib::obd::ObdPort* obd_port) {
    const auto objects = state.context.scene.objects;
    sendFormatted<"objects count={d}", 128>(obd_port, objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        sendFormatted<"object index={d} draw_count={d} vertex_count={d}", 128>(
            obd_port, i, objects[i].draws.size(), objects[i].vertices.size());
    }
}

// The header gives instances.count, but the lines sent stop at the shortest of that count and both
// arrays. The header can therefore announce more instances than follow.
void handleSceneInstances(AppState& state, lib::obd::ObdPort* obd_port) {
    const auto& instances = state.context.scene.instances;
    sendFormatted<"instances count={d}", 192>(obd_port, instances.count);
    const std::size_t count = std::min<std::size_t>(
        instances.count, std::min(instances.object_index.size(), instances.model_matrix.size()));
    for (std::size_t i = 0; i < count; ++i) {
        const lib::math::matrix4::Matrix4& m = instances.model_matrix[i];
        sendFormatted<"instance index={d} object_index={d} pos_x={f} pos_y={f} pos_z={f}", 192>(
            obd_port, i, instances.object_index[i], m[12], m[13], m[14]);
    }
}

// The index is checked against both the count and the matrix array, so a count larger than the
// array still cannot index past it.
void handleSceneMatrix(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t instance_index) {
    const auto& instances = state.context.scene.instances;
    if (instance_index >= instances.count || instance_index >= instances.model_matrix.size()) {
        lib::obd::sendLine(obd_port, "error instance index out of range");
        return;
    }
    sendFormatted<"matrix instance_index={d} count=4", 192>(obd_port, instance_index);
    sendMatrixRows(obd_port, instances.model_matrix[instance_index]);
}

// The start is clamped to the total, and the count to the remaining vertices, the request and
// max_vertex_dump_lines. With 10 vertices, first 8 and 6 requested, the reply is start 8, count 2.
// With first 20 it is start 10, count 0, and only the header is sent.
void handleSceneVertices(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t object_index,
                         std::uint32_t first, std::uint32_t requested) {
    const auto objects = state.context.scene.objects;
    if (object_index >= objects.size()) {
        lib::obd::sendLine(obd_port, "error object index out of range");
        return;
    }
    const auto vertices = objects[object_index].vertices;
    const std::size_t total = vertices.size();
    const std::size_t start = std::min<std::size_t>(first, total);
    const std::size_t count = std::min<std::size_t>(
        {total - start, std::size_t{requested}, std::size_t{max_vertex_dump_lines}});
    // The header reports the clamped start and count, not the numbers asked for.
    sendFormatted<"vertices object_index={d} total={d} first={d} count={d}", 192>(
        obd_port, object_index, total, start, count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto& position = vertices[start + k].position;
        sendFormatted<"vertex index={d} x={f} y={f} z={f}", 192>(obd_port, start + k, position[0],
                                                                 position[1], position[2]);
    }
}

// Reads the draw list of the last rendered frame. It is null until a frame has been rendered, and
// that case gets an error line.
void handleRendererMvp(AppState& state, lib::obd::ObdPort* obd_port, std::uint32_t draw_index) {
    const client::render::frame::FrameDrawList* draws = state.last_frame_draws;
    if (draws == nullptr) {
        lib::obd::sendLine(obd_port, "error no frame draws recorded");
        return;
    }
    if (draw_index >= draws->count || draw_index >= draws->model_view_projection.size()) {
        lib::obd::sendLine(obd_port, "error draw index out of range");
        return;
    }
    sendFormatted<"mvp draw_index={d} count=4", 192>(obd_port, draw_index);
    sendMatrixRows(obd_port, draws->model_view_projection[draw_index]);
}

void handleRendererDraws(AppState& state, lib::obd::ObdPort* obd_port) {
    const auto& submits = state.context.scene.submits;
    const auto& materials = state.context.scene.materials;
    sendFormatted<"draws count={d}", 256>(obd_port, submits.count);
    const std::size_t count = std::min<std::size_t>(
        submits.count,
        std::min({submits.instance_index.size(), submits.first_vertex.size(),
                  submits.vertex_count.size(), submits.material_index.size()}));
    for (std::size_t i = 0; i < count; ++i) {
        // A material slot outside the material table reports a colour of all zeros rather than
        // reading past the table.
        const std::uint32_t slot = submits.material_index[i];
        lib::color::Color color{0.0f, 0.0f, 0.0f, 0.0f};
        if (slot < materials.count && slot < materials.color.size()) {
            color = materials.color[slot];
        }
        sendFormatted<"draw index={d} instance_index={d} first_vertex={d} vertex_count={d} "
                      "material_slot={d} r={f} g={f} b={f} a={f}",
                      256>(obd_port, i, submits.instance_index[i], submits.first_vertex[i],
                           submits.vertex_count[i], slot, color.r, color.g, color.b, color.a);
    }
}

void handleScreenshot(AppState& state, lib::obd::ObdPort* obd_port, bool depth) {
    // The engine is served before the new frame is counted: this is the frame drawn last.
    const std::uint32_t frame = state.frame_count;
    // Only a colour capture checks the format support first; a depth request goes straight to the
    // read.
    if (!depth && !lib::linux::renderer::colorScreenshotSupported(&state.renderer)) {
        lib::obd::sendLine(obd_port, "error unsupported screenshot format");
        return;
    }
    // Never waits: a capture whose frame has not finished on the GPU is not given.
    const std::optional<lib::linux::renderer::ScreenshotBuffer> capture =
        depth ? lib::linux::renderer::readDepthScreenshotGrey(&state.renderer, frame,
                                                              lib::obd::depthToGrayscale)
              : lib::linux::renderer::readColorScreenshot(&state.renderer, frame);
    if (!capture) {
        lib::obd::sendLine(obd_port, "error no screenshot available");
        return;
    }
    // The header ends in a newline and goes out raw. Its last number is the byte count of the raw
    // pixel data sent right after it, which tells the reader how many bytes follow.
    std::array<std::uint8_t, 128> header;
    std::size_t header_length = 0;
    if (depth) {
        header_length = lib::string::format<"frame={d} depth={d}x{d} {d}\n">(
            header, frame, capture->width, capture->height, capture->byte_size);
    } else {
        header_length = lib::string::format<"frame={d} color={d}x{d} {d}\n">(
            header, frame, capture->width, capture->height, capture->byte_size);
    }
    lib::obd::sendRaw(obd_port, used(header, header_length));
    lib::obd::sendRaw(obd_port,
                      std::span<const std::uint8_t>(capture->pixels, capture->byte_size));
}

} // namespace linux_client
