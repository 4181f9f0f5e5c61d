// The built-in asset names, the content-server paths and the fetch and hash helpers.
#include "client/content/resolver.hpp"

#include <string_view>

#include "common/content/chunk_entity_encoding.hpp"
#include "common/content/chunk_format.hpp"
#include "common/content/material_format.hpp"
#include "common/content/mesh_format.hpp"
#include "common/content/prefab_format.hpp"
#include "lib/bytes.hpp"
#include "lib/debug.hpp"
#include "lib/string.hpp"

namespace client::content::resolver {

namespace {

using common::content::asset_type::AssetType;

struct NamedAsset {
    AssetType type;
    std::uint16_t id;
    std::string_view name;
};

// The content server's names for the ids the world uses; every other id has no name.
constexpr NamedAsset asset_names[] = {
    {AssetType::mesh, 1, "room"},
    {AssetType::mesh, 2, "framed_mirror"},
    {AssetType::mesh, 3, "avatar"},
    {AssetType::material, 1, "dark_green"},
    {AssetType::material, 2, "red"},
    {AssetType::material, 3, "blue"},
    {AssetType::material, 4, "green"},
    {AssetType::material, 5, "yellow"},
    {AssetType::material, 6, "brown"},
    {AssetType::material, 7, "white"},
    {AssetType::material, 8, "slate"},
    {AssetType::prefab, 1, "spawn"},
    {AssetType::prefab, 3, "avatar"},
};

std::span<const std::uint8_t> lookupName(AssetType type, std::uint16_t id) {
    for (const NamedAsset& asset : asset_names) {
        if (asset.type == type && asset.id == id) {
            return lib::string::asBytes(asset.name);
        }
    }
    return {};
}

std::string_view pathPrefix(AssetType type) {
    switch (type) {
    case AssetType::mesh:
        return "/mesh/";
    case AssetType::material:
        return "/material/";
    case AssetType::prefab:
        return "/prefab/";
    }
    lib::debug::fail("");
}

std::size_t formatPath(std::span<std::uint8_t> buffer, AssetType type, std::uint16_t id) {
    std::size_t length = lib::bytes::writeBytes(buffer, 0, lib::string::asBytes(pathPrefix(type)));
    length += lib::bytes::writeBytes(buffer, length, lookupName(type, id));
    return length;
}

std::optional<std::size_t> fetchTyped(const chunk_loader::HttpTransport& transport,
                                      std::span<const std::uint8_t> host, std::uint16_t port,
                                      bool use_tls, AssetType type, std::uint16_t id,
                                      std::span<std::uint8_t> output, std::size_t max_bytes) {
    std::uint8_t path[path_buffer_size];
    const std::size_t path_length = formatPath(path, type, id);
    const std::optional<std::size_t> length =
        fetchFromCdn(transport, host, port, use_tls, std::span(path, path_length), output);
    if (length && *length > max_bytes) {
        lib::debug::fail("");
    }
    return length;
}

} // namespace

std::span<const std::uint8_t> assetName(AssetType type, std::uint16_t id) {
    if (type == AssetType::prefab) {
        lib::debug::fail("");
    }
    return lookupName(type, id);
}

std::span<const std::uint8_t> prefabName(std::uint16_t id) {
    return lookupName(AssetType::prefab, id);
}

std::size_t formatAssetUrlPath(std::span<std::uint8_t> buffer, AssetType type, std::uint16_t id) {
    if (type == AssetType::prefab) {
        lib::debug::fail("");
    }
    return formatPath(buffer, type, id);
}

std::size_t formatPrefabUrlPath(std::span<std::uint8_t> buffer, std::uint16_t id) {
    return formatPath(buffer, AssetType::prefab, id);
}

std::optional<std::size_t> fetchFromCdn(const chunk_loader::HttpTransport& transport,
                                        std::span<const std::uint8_t> host, std::uint16_t port,
                                        bool use_tls, std::span<const std::uint8_t> path,
                                        std::span<std::uint8_t> output) {
    if (path.empty() || output.empty()) {
        lib::debug::fail("");
    }
    const std::optional<std::size_t> length =
        transport.get_url(transport.user_data, host, port, use_tls, path, {}, {}, output);
    if (!length || *length == 0) {
        return std::nullopt;
    }
    if (*length > output.size()) {
        lib::debug::fail("");
    }
    return length;
}

std::optional<std::size_t> fetchMeshBytes(const chunk_loader::HttpTransport& transport,
                                          std::span<const std::uint8_t> host, std::uint16_t port,
                                          bool use_tls, std::uint16_t mesh_id,
                                          std::span<std::uint8_t> output) {
    // A mesh the name table does not list has no file of its own: the bare "/mesh/" path
    // names none, so nothing is asked for and the fetch fails as one the server refused.
    if (lookupName(AssetType::mesh, mesh_id).empty()) {
        return std::nullopt;
    }
    return fetchTyped(transport, host, port, use_tls, AssetType::mesh, mesh_id, output,
                      common::content::mesh_format::max_mesh_bytes);
}

std::optional<std::size_t> fetchMaterialBytes(const chunk_loader::HttpTransport& transport,
                                              std::span<const std::uint8_t> host,
                                              std::uint16_t port, bool use_tls,
                                              std::uint16_t material_id,
                                              std::span<std::uint8_t> output) {
    return fetchTyped(transport, host, port, use_tls, AssetType::material, material_id, output,
                      common::content::material_format::max_material_bytes);
}

std::optional<std::size_t> fetchPrefabBytes(const chunk_loader::HttpTransport& transport,
                                            std::span<const std::uint8_t> host, std::uint16_t port,
                                            bool use_tls, std::uint16_t prefab_id,
                                            std::span<std::uint8_t> output) {
    return fetchTyped(transport, host, port, use_tls, AssetType::prefab, prefab_id, output,
                      common::content::prefab_format::max_prefab_bytes);
}

std::uint32_t blobHash(std::span<const std::uint8_t> data, std::size_t header_size) {
    if (data.size() <= header_size) {
        return 0;
    }
    return common::content::chunk_entity_encoding::hashBytes(data.subspan(header_size));
}

bool validateBlobHash(std::span<const std::uint8_t> data, std::size_t header_size,
                      std::uint32_t expected_hash) {
    return blobHash(data, header_size) == expected_hash;
}

bool validateChunkHash(std::span<const std::uint8_t> data, std::uint32_t expected_hash) {
    const auto body = common::content::chunk_format::chunkBodyBytes(data);
    if (!body) {
        return false;
    }
    return common::content::chunk_entity_encoding::hashBytes(body->body) == expected_hash;
}

} // namespace client::content::resolver
