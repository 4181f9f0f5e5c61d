// Reader of material files ("GAME_MATL", version 1): exactly 36 bytes, a 20-byte header
// and one RGBA colour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/validate.hpp"
#include "lib/error.hpp"
#include "lib/material.hpp"

namespace common::content::material_format {

inline constexpr std::array<std::uint8_t, 12> material_magic =
    validate::paddedMagic<12>("GAME_MATL");
inline constexpr std::uint16_t material_format_version = 1;
inline constexpr std::size_t material_header_size = 20;
inline constexpr std::size_t material_body_size = 16;
inline constexpr std::size_t material_file_size = 36;
static_assert(material_file_size == material_header_size + material_body_size);
static_assert(material_body_size == sizeof(lib::material::Material));
inline constexpr std::size_t max_material_bytes = 4096;

struct MaterialHeader {
    std::array<std::uint8_t, 12> magic;
    std::uint16_t format_version;
    std::uint16_t material_id;
    std::uint32_t hash; // content hash of bytes 20 to 35
};

struct ParsedMaterial {
    MaterialHeader header;
    lib::material::Material material;
};

std::optional<MaterialHeader> readMaterialHeader(std::span<const std::uint8_t> data);
std::optional<lib::material::Material> readMaterialBody(std::span<const std::uint8_t> data);

// Same order of checks as every content file; after the hash, input longer than 36 bytes
// gives `BodyTooLarge`. Colour components are taken as stored, without clamping. `data`
// longer than `max_material_bytes` stops the process.
[[nodiscard]]
lib::Result<ParsedMaterial> parseMaterial(std::span<const std::uint8_t> data);

} // namespace common::content::material_format
