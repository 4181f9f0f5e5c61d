// Asset ids to names and content-server paths, the plain fetch through the HTTP transport,
// and the hashes by which fetched content files are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/chunk_loader.hpp"
#include "common/content/asset_type.hpp"

namespace client::content::resolver {

// Holds the longest path, "/material/dark_green" (20 bytes), with room to spare.
inline constexpr std::size_t path_buffer_size = 64;

// The name a mesh or material is stored under; empty for ids the table does not list.
// Asking for a prefab here is a programming error (prefabs have their own table).
std::span<const std::uint8_t> assetName(common::content::asset_type::AssetType type,
                                        std::uint16_t id);
std::span<const std::uint8_t> prefabName(std::uint16_t id);

// "/mesh/" or "/material/" (or "/prefab/") followed by the name; an empty name leaves the
// bare prefix. Gives the bytes written.
std::size_t formatAssetUrlPath(std::span<std::uint8_t> buffer,
                               common::content::asset_type::AssetType type, std::uint16_t id);
std::size_t formatPrefabUrlPath(std::span<std::uint8_t> buffer, std::uint16_t id);

// One GET with no extra headers; the body length (1 to output's length), or nothing for
// a transport failure or an empty body.
std::optional<std::size_t> fetchFromCdn(const chunk_loader::HttpTransport& transport,
                                        std::span<const std::uint8_t> host, std::uint16_t port,
                                        bool use_tls, std::span<const std::uint8_t> path,
                                        std::span<std::uint8_t> output);

// The typed fetches: the id's path through fetchFromCdn. A mesh with the empty name is not
// requested at all and gives nothing; a material or prefab with it asks for the bare prefix.
std::optional<std::size_t> fetchMeshBytes(const chunk_loader::HttpTransport& transport,
                                          std::span<const std::uint8_t> host, std::uint16_t port,
                                          bool use_tls, std::uint16_t mesh_id,
                                          std::span<std::uint8_t> output);
std::optional<std::size_t> fetchMaterialBytes(const chunk_loader::HttpTransport& transport,
                                              std::span<const std::uint8_t> host,
                                              std::uint16_t port, bool use_tls,
                                              std::uint16_t material_id,
                                              std::span<std::uint8_t> output);
std::optional<std::size_t> fetchPrefabBytes(const chunk_loader::HttpTransport& transport,
                                            std::span<const std::uint8_t> host, std::uint16_t port,
                                            bool use_tls, std::uint16_t prefab_id,
                                            std::span<std::uint8_t> output);

// The content hash of every byte after the header, trailing bytes included; 0 for data
// no longer than the header.
std::uint32_t blobHash(std::span<const std::uint8_t> data, std::size_t header_size);
bool validateBlobHash(std::span<const std::uint8_t> data, std::size_t header_size,
                      std::uint32_t expected_hash);

// True when the chunk's body (as its header's counts size it) hashes to expected_hash;
// false when there is no such body. Magic, version and the header's hash are not looked at.
bool validateChunkHash(std::span<const std::uint8_t> data, std::uint32_t expected_hash);

} // namespace client::content::resolver
