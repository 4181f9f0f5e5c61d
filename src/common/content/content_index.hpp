// Reader of the content index ("GIDX", version 1): the expected content hash of every
// asset, keyed by asset type and id. Its integrity rests on the detached signature that
// is checked before these bytes are parsed; the file carries no hash of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/content/asset_type.hpp"
#include "common/content/validate.hpp"
#include "lib/error.hpp"

namespace common::content::content_index {

inline constexpr std::array<std::uint8_t, 4> content_index_magic = validate::paddedMagic<4>("GIDX");
inline constexpr std::uint16_t content_index_version = 1;
inline constexpr std::size_t content_index_header_size = 10;
inline constexpr std::size_t entry_size = 7;
inline constexpr std::size_t max_entries = 1024;

struct ContentIndexHeader {
    std::array<std::uint8_t, 4> magic;
    std::uint16_t version;
    std::uint32_t entry_count;
};

struct ContentIndexEntry {
    asset_type::AssetType entry_asset_type; // as stored; the parser refuses values above 2
    std::uint16_t id;
    std::uint32_t hash; // expected hash of every byte after the asset file's header
};

std::optional<ContentIndexHeader> readContentIndexHeader(std::span<const std::uint8_t> data);
std::optional<ContentIndexEntry> readEntry(std::span<const std::uint8_t> data);

// 10 + 7 * n, in a machine word (cannot overflow).
std::size_t contentIndexFileSize(std::uint32_t entry_count);

// Checks, first failure decides: header length (`TruncatedBody`), magic (`InvalidMagic`),
// version (`UnsupportedVersion`), count against the storage (`TooManyEntries`, before the
// body's length), body length (`TruncatedBody`); then the entries in file order, an entry
// whose type byte is above 2 giving `InvalidMagic`. Trailing bytes are ignored.
[[nodiscard]]
lib::Result<std::span<ContentIndexEntry>> parseContentIndex(std::span<const std::uint8_t> data,
                                                            std::span<ContentIndexEntry> storage);

// The hash of the first entry whose type and id both match.
std::optional<std::uint32_t> lookupHash(std::span<const ContentIndexEntry> entries,
                                        asset_type::AssetType type, std::uint16_t id);

} // namespace common::content::content_index
