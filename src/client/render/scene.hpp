// The scene: one packed vertex array, the object prototypes that are runs of it with their
// draws, and the fixed material, instance and draw-submit tables. Every slice lives in the
// arena the scene was made from; a full table is ArenaFull, never grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.hpp"
#include "lib/material.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/memory/arena.hpp"
#include "lib/vertex.hpp"

namespace client::render::scene {

inline constexpr std::uint32_t max_object_prototypes = 16;
inline constexpr std::uint32_t max_instances = 16;
inline constexpr std::uint32_t max_material_bindings = 32;
inline constexpr std::uint32_t max_draw_submits = 32;
// The renderer's single white texture.
inline constexpr std::uint32_t white_texture_index = 0;

struct DrawCall {
    lib::vertex::VertexRange range; // absolute in the scene; relative to the object's own
                                    // vertices before it is appended
    std::uint32_t material_index;
};

struct SceneObject {
    std::span<const lib::vertex::Vertex> vertices;
    std::span<const DrawCall> draws; // one per mesh part, in part order
};

struct MaterialTable {
    std::span<lib::color::Color> color;       // length 32
    std::span<std::uint32_t> texture_index;   // length 32
    std::uint32_t count;
};

// Parallel slices indexed by instance index.
struct InstanceTable {
    std::span<std::uint32_t> object_index;               // length 16
    std::span<lib::math::matrix4::Matrix4> model_matrix; // length 16
    std::span<std::uint8_t> has_material_override;       // length 16
    std::span<std::uint32_t> material_override;          // length 16
    std::uint32_t count;
};

// Parallel slices indexed by submit index; derived from the instances.
struct DrawSubmitTable {
    std::span<std::uint32_t> instance_index; // length 32
    std::span<std::uint32_t> first_vertex;   // length 32, absolute
    std::span<std::uint32_t> vertex_count;   // length 32
    std::span<std::uint32_t> material_index; // length 32
    std::uint32_t count;
};

struct Scene {
    std::span<lib::vertex::Vertex> vertices; // every object's run, in object order
    std::span<SceneObject> objects;          // its length is the object count
    MaterialTable materials;
    InstanceTable instances;
    DrawSubmitTable submits;
    std::uint32_t texture_count; // 1: the white texture
};

struct PackedScene {
    std::span<lib::vertex::Vertex> vertices;
    std::span<SceneObject> objects;
};

// The empty scene with its tables allocated from `arena`.
[[nodiscard]]
lib::Result<Scene> initializeScene(lib::memory::arena::Arena& arena);

// The new material's index; ArenaFull with the table full.
[[nodiscard]]
lib::Result<std::uint32_t> addMaterial(Scene& s, lib::material::Material surface_material,
                                       std::uint32_t texture);

// Copies of the draws and the vertices in `arena`; draw ranges stay relative to `vertices`.
[[nodiscard]]
lib::Result<SceneObject> makeSceneObject(lib::memory::arena::Arena& arena,
                                         std::span<const lib::vertex::Vertex> vertices,
                                         std::span<const DrawCall> source_draws);

// Adds `source` (as makeSceneObject returns it, draws relative to its own vertices) and
// repacks every object into a fresh vertex array from `arena`; the new object's index. On
// ArenaFull the scene is left as it was (the arena keeps what was taken).
[[nodiscard]]
lib::Result<std::uint32_t> appendObjectPrototype(Scene& s, lib::memory::arena::Arena& arena,
                                                 const SceneObject& source);

// A fresh packed array holding every source's vertices in order, and the objects placed
// onto it. The sources' draws index the array in which the sources lie one after another in
// this order (as the scene's own objects do): each draw keeps its offset from its object's
// run start. A draw outside its object's run stops the process.
[[nodiscard]]
lib::Result<PackedScene> packSceneObjects(lib::memory::arena::Arena& arena,
                                          std::span<const SceneObject> sources);

// Adds an instance and appends its submits. ArenaFull with 16 instances (nothing changes)
// or when the submit table fills (the instance and the submits so far stay).
[[nodiscard]]
lib::Result<std::uint32_t> addInstance(Scene& s, std::uint32_t object_index,
                                       const lib::math::matrix4::Matrix4& initial_matrix);

void setInstanceMatrix(Scene& s, std::uint32_t instance_index,
                       const lib::math::matrix4::Matrix4& matrix);

// Sticky: every later rebuild keeps the override.
void setInstanceMaterial(Scene& s, std::uint32_t instance_index, std::uint32_t material_index);

// One submit per draw of every instance, in instance order; draws past the 32nd are dropped.
void rebuildSubmits(Scene& s);

} // namespace client::render::scene
