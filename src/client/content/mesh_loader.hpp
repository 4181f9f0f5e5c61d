// Mesh files turned into scene objects: the vertices and one draw per mesh part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/render/scene.hpp"
#include "lib/error.hpp"
#include "lib/memory/arena.hpp"

namespace client::content::mesh_loader {

inline constexpr std::size_t max_vertices = 4096;
inline constexpr std::size_t max_parts = 32;

// The object, its vertices and draws copied into `arena`; draw i takes material_indices[i]
// (0 past the list's end). MeshParseFailed for a file that does not parse or has parts
// but no vertices; ArenaFull as makeSceneObject gives it. The parse storage (about 82 KB)
// comes from `scratch` and is released before returning. Bytes: 1 to 262144.
[[nodiscard]]
lib::Result<render::scene::SceneObject> loadMeshToScene(
    lib::memory::arena::Arena& arena, lib::memory::arena::Arena& scratch,
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> material_indices);

} // namespace client::content::mesh_loader
