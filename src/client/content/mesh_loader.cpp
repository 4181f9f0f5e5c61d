// Mesh file to scene object.
#include "client/content/mesh_loader.hpp"

#include "common/content/mesh_format.hpp"
#include "lib/debug.hpp"

namespace client::content::mesh_loader {

namespace {

struct Storage {
    lib::vertex::Vertex vertices[max_vertices];
    common::content::mesh_format::MeshPart parts[max_parts];
    render::scene::DrawCall draws[max_parts];
};

[[nodiscard]]
lib::Result<render::scene::SceneObject> load(lib::memory::arena::Arena& arena, Storage& storage,
                                             std::span<const std::uint8_t> bytes,
                                             std::span<const std::uint32_t> material_indices) {
    const auto parsed = common::content::mesh_format::parseMesh(bytes, storage.vertices,
                                                                storage.parts);
    if (!parsed) {
        return std::unexpected(lib::Error::MeshParseFailed);
    }
    if (!parsed->parts.empty() && parsed->vertices.empty()) {
        return std::unexpected(lib::Error::MeshParseFailed);
    }
    const std::size_t draw_count = parsed->parts.size();
    for (std::size_t i = 0; i < draw_count; ++i) {
        const auto& part = parsed->parts[i];
        storage.draws[i] = render::scene::DrawCall{
            .range = {part.first_vertex, part.vertex_count},
            .material_index = i < material_indices.size() ? material_indices[i] : 0,
        };
    }
    return render::scene::makeSceneObject(arena, parsed->vertices,
                                          std::span(storage.draws, draw_count));
}

} // namespace

lib::Result<render::scene::SceneObject> loadMeshToScene(
    lib::memory::arena::Arena& arena, lib::memory::arena::Arena& scratch,
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> material_indices) {
    if (&arena == &scratch) {
        lib::debug::fail(""); // the rewind below would take the object with it
    }
    const std::size_t scratch_mark = lib::memory::arena::mark(scratch);
    const auto storage = lib::memory::arena::allocate<Storage>(scratch, 1);
    if (!storage) {
        return std::unexpected(storage.error());
    }
    auto result = load(arena, storage->front(), bytes, material_indices);
    lib::memory::arena::rewind(scratch, scratch_mark);
    return result;
}

} // namespace client::content::mesh_loader
