// The scene tables. Every append repacks all objects into a fresh vertex array so the
// renderer always gets one contiguous array; the old arrays stay in the arena.
#include "client/render/scene.hpp"

#include <algorithm>

#include "lib/debug.hpp"

namespace client::render::scene {

namespace arena = lib::memory::arena;

namespace {

// Gives every table allocation one shape; a failed allocation passes the arena's own error up.
template <typename T>
[[nodiscard]]
lib::Result<std::span<T>> take(arena::Arena& a, std::size_t count) {
    return arena::allocate<T>(a, count);
}

// Stops the process rather than truncate: vertex ranges and table indices are 32-bit.
std::uint32_t toIndex(std::size_t value) {
    if (value > 0xFFFFFFFFu) {
        lib::debug::fail("");
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

// Ten allocations. On a failure the slices already taken stay in the arena and only the error
// returns. The objects and vertices spans start empty, and every count starts at zero.
lib::Result<Scene> initializeScene(arena::Arena& a) {
    Scene s{};
    // Allocation order is fixed: it decides where each table lies in the arena.
    auto colors = take<lib::color::Color>(a, max_material_bindings);
    if (!colors) return std::unexpected(colors.error());
    auto textures = take<std::uint32_t>(a, max_material_bindings);
    if (!textures) return std::unexpected(textures.error());
    auto object_index = take<std::uint32_t>(a, max_instances);
    if (!object_index) return std::unexpected(object_index.error());
    auto matrices = take<lib::math::matrix4::Matrix4>(a, max_instances);
    if (!matrices) return std::unexpected(matrices.error());
    auto flags = take<std::uint8_t>(a, max_instances);
    if (!flags) return std::unexpected(flags.error());
    auto overrides = take<std::uint32_t>(a, max_instances);
    if (!overrides) return std::unexpected(overrides.error());
    auto submit_instances = take<std::uint32_t>(a, max_draw_submits);
    if (!submit_instances) return std::unexpected(submit_instances.error());
    auto submit_first = take<std::uint32_t>(a, max_draw_submits);
    if (!submit_first) return std::unexpected(submit_first.error());
    auto submit_counts = take<std::uint32_t>(a, max_draw_submits);
    if (!submit_counts) return std::unexpected(submit_counts.error());
    auto submit_materials = take<std::uint32_t>(a, max_draw_submits);
    if (!submit_materials) return std::unexpected(submit_materials.error());

    s.materials = MaterialTable{*colors, *textures, 0};
    s.instances = InstanceTable{*object_index, *matrices, *flags, *overrides, 0};
    s.submits = DrawSubmitTable{*submit_instances, *submit_first, *submit_counts, *submit_materials, 0};
    // Counts the white texture at index 0.
    s.texture_count = 1;
    return s;
}

lib::Result<std::uint32_t> addMaterial(Scene& s, lib::material::Material surface_material,
                                       std::uint32_t texture) {
    // Appends at the current count; `texture` is stored as given, without a check against
    // texture_count.
    const std::uint32_t index = s.materials.count;
    if (index >= max_material_bindings) {
        return std::unexpected(lib::Error::ArenaFull);
    }
    s.materials.color[index] = surface_material.color;
    s.materials.texture_index[index] = texture;
    s.materials.count = index + 1;
    return index;
}

// The result references only arena copies, never the caller's buffers; the draws are copied before
// the vertices.
lib::Result<SceneObject> makeSceneObject(arena::Arena& a,
                                         std::span<const lib::vertex::Vertex> vertices,
                                         std::span<const DrawCall> source_draws) {
    auto draws = take<DrawCall>(a, source_draws.size());
    if (!draws) return std::unexpected(draws.error());
    std::copy(source_draws.begin(), source_draws.end(), draws->begin());
    auto copied = take<lib::vertex::Vertex>(a, vertices.size());
    if (!copied) return std::unexpected(copied.error());
    std::copy(vertices.begin(), vertices.end(), copied->begin());
    return SceneObject{*copied, *draws};
}

// First pass sums every run, with overflow and 32-bit checks, so one array can be taken. The
// second pass copies each run at `base` and checks each draw against it. Example: runs of 6 and 4
// give 10 vertices, and the second run is [6,10). There, first_vertex 7 with count 3 passes, while
// count 4 stops.
lib::Result<PackedScene> packSceneObjects(arena::Arena& a, std::span<const SceneObject> sources) {
    std::size_t total = 0;
    for (const SceneObject& source : sources) {
        if (__builtin_add_overflow(total, source.vertices.size(), &total)) {
            lib::debug::fail("");
        }
    }
    // Called only for its range check; the value is not needed.
    toIndex(total);
    auto packed = take<lib::vertex::Vertex>(a, total);
    if (!packed) return std::unexpected(packed.error());
    auto objects = take<SceneObject>(a, sources.size());
    if (!objects) return std::unexpected(objects.error());

    std::uint32_t base = 0;
    for (std::size_t o = 0; o < sources.size(); ++o) {
        const SceneObject& source = sources[o];
        // Cannot lose bits, since the whole total already passed toIndex.
        const auto count = static_cast<std::uint32_t>(source.vertices.size());
        std::copy(source.vertices.begin(), source.vertices.end(), packed->begin() + base);
        auto draws = take<DrawCall>(a, source.draws.size());
        if (!draws) return std::unexpected(draws.error());
        // The origin is the object's own run start: the sources lie one after another, so
        // that is the sum of the runs before it, whatever its first draw's first vertex is.
        // (Taking the first draw's first vertex shifts a mesh whose first part starts later
        // and underflows a part that starts before it.)
        for (std::size_t d = 0; d < source.draws.size(); ++d) {
            const DrawCall& draw = source.draws[d];
            // The tests run in this order so no subtraction wraps: start not before the run, then
            // offset within the run, then count within what remains.
            if (draw.range.first_vertex < base || draw.range.first_vertex - base > count ||
                draw.range.vertex_count > count - (draw.range.first_vertex - base)) {
                lib::debug::fail("");
            }
            (*draws)[d] = draw;
        }
        (*objects)[o] = SceneObject{packed->subspan(base, count), *draws};
        // The next object's run starts right after this one.
        base += count;
    }
    return PackedScene{*packed, *objects};
}

lib::Result<std::uint32_t> appendObjectPrototype(Scene& s, arena::Arena& a, const SceneObject& source) {
    const std::size_t n = s.objects.size();
    if (n >= max_object_prototypes) {
        return std::unexpected(lib::Error::ArenaFull);
    }
    // Kept so a failed repack can restore the old object list.
    const std::span<SceneObject> previous = s.objects;
    auto objects = take<SceneObject>(a, n + 1);
    if (!objects) return std::unexpected(objects.error());
    std::copy(previous.begin(), previous.end(), objects->begin());

    // The new object's draws are relative to its own vertices; move them to the run it
    // takes after the existing objects, so every source is laid out as packing expects.
    const std::uint32_t run_start = toIndex(s.vertices.size());
    auto rebased = take<DrawCall>(a, source.draws.size());
    if (!rebased) return std::unexpected(rebased.error());
    for (std::size_t d = 0; d < source.draws.size(); ++d) {
        DrawCall draw = source.draws[d];
        // Summed in 64 bits so first_vertex + vertex_count cannot wrap before the comparison.
        const std::uint64_t end = std::uint64_t{draw.range.first_vertex} + draw.range.vertex_count;
        if (end > source.vertices.size()) {
            lib::debug::fail(""); // the loaders only pass parts that lie inside the mesh
        }
        draw.range.first_vertex += run_start;
        (*rebased)[d] = draw;
    }
    (*objects)[n] = SceneObject{source.vertices, *rebased};
    s.objects = *objects;

    const lib::Result<PackedScene> packed = packSceneObjects(a, *objects);
    if (!packed) {
        s.objects = previous; // nothing of the failed append stays visible
        return std::unexpected(packed.error());
    }
    // Replaces the vertex array and copies over the objects whose spans point into it; the
    // previous array stays in the arena, unused.
    s.vertices = packed->vertices;
    std::copy(packed->objects.begin(), packed->objects.end(), s.objects.begin());
    // Regenerates every submit from the instances; material overrides survive because
    // rebuildSubmits reads the override flags.
    rebuildSubmits(s);
    return static_cast<std::uint32_t>(n);
}

lib::Result<std::uint32_t> addInstance(Scene& s, std::uint32_t object_index,
                                       const lib::math::matrix4::Matrix4& initial_matrix) {
    const std::uint32_t i = s.instances.count;
    if (i >= max_instances) {
        return std::unexpected(lib::Error::ArenaFull);
    }
    // An unknown object is a caller error and stops the process rather than returning ArenaFull.
    if (object_index >= s.objects.size()) {
        lib::debug::fail("");
    }
    s.instances.object_index[i] = object_index;
    s.instances.model_matrix[i] = initial_matrix;
    // A new instance starts with no override, so its submits take each draw's own material.
    s.instances.has_material_override[i] = 0;
    s.instances.material_override[i] = 0;
    s.instances.count = i + 1;
    for (const DrawCall& draw : s.objects[object_index].draws) {
        const std::uint32_t k = s.submits.count;
        if (k >= max_draw_submits) {
            return std::unexpected(lib::Error::ArenaFull);
        }
        s.submits.instance_index[k] = i;
        s.submits.first_vertex[k] = draw.range.first_vertex;
        s.submits.vertex_count[k] = draw.range.vertex_count;
        s.submits.material_index[k] = draw.material_index;
        s.submits.count = k + 1;
    }
    return i;
}

void setInstanceMatrix(Scene& s, std::uint32_t instance_index, const lib::math::matrix4::Matrix4& matrix) {
    if (instance_index >= s.instances.count) {
        lib::debug::fail("");
    }
    // No submit changes are needed; the frame list reads the matrix by instance index.
    s.instances.model_matrix[instance_index] = matrix;
}

void setInstanceMaterial(Scene& s, std::uint32_t instance_index, std::uint32_t material_index) {
    if (instance_index >= s.instances.count || material_index >= s.materials.count) {
        lib::debug::fail("");
    }
    s.instances.has_material_override[instance_index] = 1;
    s.instances.material_override[instance_index] = material_index;
    // Patches the submits already built; the stored flag makes later rebuilds apply the same
    // material.
    for (std::uint32_t k = 0; k < s.submits.count; ++k) {
        if (s.submits.instance_index[k] == instance_index) {
            s.submits.material_index[k] = material_index;
        }
    }
}

// Rewrites the table from index 0. For example, three instances of a 12-draw object give 36 draws:
// the last 4 draws of the third instance are dropped, and the count stays at 32.
void rebuildSubmits(Scene& s) {
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < s.instances.count; ++i) {
        const std::uint32_t object_index = s.instances.object_index[i];
        if (object_index >= s.objects.size()) {
            lib::debug::fail("");
        }
        const bool overridden = s.instances.has_material_override[i] != 0;
        for (const DrawCall& draw : s.objects[object_index].draws) {
            if (k == max_draw_submits) {
                s.submits.count = k;
                return;
            }
            s.submits.instance_index[k] = i;
            s.submits.first_vertex[k] = draw.range.first_vertex;
            s.submits.vertex_count[k] = draw.range.vertex_count;
            s.submits.material_index[k] = overridden ? s.instances.material_override[i] : draw.material_index;
            ++k;
        }
    }
    s.submits.count = k;
}

} // namespace client::render::scene
