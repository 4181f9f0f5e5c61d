// Reader of mesh files ("GAME_MESH", version 1): a 26-byte header, the vertices, then the
// parts, each part a run of vertices drawn with one material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/validate.hpp"
#include "lib/error.hpp"
#include "lib/vertex.hpp"

namespace common::content::mesh_format {

inline constexpr std::array<std::uint8_t, 12> mesh_magic = validate::paddedMagic<12>("GAME_MESH");
inline constexpr std::uint16_t mesh_format_version = 1;
inline constexpr std::size_t mesh_header_size = 26;
inline constexpr std::size_t vertex_size = 20;
static_assert(vertex_size == sizeof(lib::vertex::Vertex));
inline constexpr std::size_t mesh_part_size = 10;
inline constexpr std::size_t max_mesh_bytes = 262144;

struct MeshHeader {
    std::array<std::uint8_t, 12> magic;
    std::uint16_t format_version;
    std::uint16_t mesh_id;
    std::uint32_t vertex_count;
    std::uint16_t part_count;
    std::uint32_t hash; // content hash of the body
};

struct MeshPart {
    std::uint32_t first_vertex;
    std::uint32_t vertex_count;
    std::uint16_t material_id;
};

struct ParsedMesh {
    MeshHeader header;
    std::span<lib::vertex::Vertex> vertices; // front of the caller's vertex storage
    std::span<MeshPart> parts;               // front of the caller's part storage
};

// Record readers: each takes the bytes from the record's start to the end of the input and
// gives nothing when fewer than the record's size remain.
std::optional<MeshHeader> readMeshHeader(std::span<const std::uint8_t> data);
std::optional<lib::vertex::Vertex> readVertex(std::span<const std::uint8_t> data);
std::optional<MeshPart> readMeshPart(std::span<const std::uint8_t> data);

std::size_t meshBodySize(std::uint32_t vertex_count, std::uint16_t part_count);

// Checks in a fixed order (length, magic, version, body length, storage, hash), then decodes
// the records; nothing is written into the storage before the hash has matched. A part
// whose range reaches beyond the vertices gives `InvalidMagic` (the format has no error of
// its own for it). `data` longer than `max_mesh_bytes` is a caller's bug and stops the
// process.
[[nodiscard]]
lib::Result<ParsedMesh> parseMesh(std::span<const std::uint8_t> data,
                                  std::span<lib::vertex::Vertex> vertex_storage,
                                  std::span<MeshPart> part_storage);

} // namespace common::content::mesh_format
