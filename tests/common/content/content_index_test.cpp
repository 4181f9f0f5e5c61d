// Content index reader and lookup against files from the independent Python writer.
#include "common/content/content_index.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/content/content_fixtures.hpp"

namespace {

using namespace common::content::content_index;
using namespace content_fixtures;
using common::content::asset_type::AssetType;
using lib::Error;

struct Storage {
    std::vector<ContentIndexEntry> entries;
    explicit Storage(std::size_t count) : entries(count) { poison(std::span<ContentIndexEntry>(entries)); }
    [[nodiscard]] lib::Result<std::span<ContentIndexEntry>> parse(const Bytes& data) {
        return parseContentIndex(data, entries);
    }
    bool untouched() const { return stillPoisoned(std::span<const ContentIndexEntry>(entries)); }
};

TEST(ParseContentIndex, ValidFilesDecodeAsWritten) {
    for (const char* name : {"index/valid", "index/trailing", "index/empty"}) {
        SCOPED_TRACE(name);
        const nlohmann::json& want = described(name)["records"]["entry"];
        Storage storage(max_entries);
        const lib::Result<std::span<ContentIndexEntry>> entries = storage.parse(fixture(name));
        ASSERT_TRUE(entries.has_value()) << entries.error();
        ASSERT_EQ(entries->size(), want.size());
        EXPECT_EQ(entries->data(), storage.entries.data());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(static_cast<int>((*entries)[i].entry_asset_type), want[i]["asset_type"]);
            EXPECT_EQ((*entries)[i].id, want[i]["id"]);
            EXPECT_EQ((*entries)[i].hash, want[i]["hash"]);
        }
    }
    Storage storage(max_entries);
    EXPECT_EQ(storage.parse(fixture("index/at_storage"))->size(), max_entries);
    EXPECT_EQ(storage.parse(fixture("index/two_24_bytes"))->size(), 2u);
}

struct IndexCase {
    const char* fixture;
    std::size_t storage;
    Error expected;
    bool reaches_records = false; // fails while decoding the entries
};

TEST(ParseContentIndex, EachBrokenRuleGivesItsErrorInOrder) {
    const IndexCase cases[] = {
        {"index/header_short", 1024, Error::TruncatedBody},
        {"index/magic_first", 1024, Error::InvalidMagic},
        {"index/magic_last", 1024, Error::InvalidMagic},
        {"index/magic_bad_version_2", 1024, Error::InvalidMagic},
        {"index/version_0", 1024, Error::UnsupportedVersion},
        {"index/version_2", 1024, Error::UnsupportedVersion},
        {"index/version_2_count_over_storage", 1024, Error::UnsupportedVersion},
        // The count is held against the storage before the body's length.
        {"index/count_over_storage_short", 1024, Error::TooManyEntries},
        {"index/count_over_storage", 1024, Error::TooManyEntries},
        {"index/valid", 5, Error::TooManyEntries},
        {"index/two_23_bytes", 1024, Error::TruncatedBody},
        // An unknown type byte has no error of its own: one of the index's.
        {"index/type_3", 1024, Error::InvalidMagic, true},
    };
    for (const IndexCase& row : cases) {
        SCOPED_TRACE(row.fixture);
        Storage storage(row.storage);
        const lib::Result<std::span<ContentIndexEntry>> entries = storage.parse(fixture(row.fixture));
        ASSERT_FALSE(entries.has_value());
        EXPECT_EQ(entries.error(), row.expected);
        if (!row.reaches_records) {
            EXPECT_TRUE(storage.untouched());
        }
    }
}

TEST(LookupHash, FirstEntryMatchingTypeAndId) {
    // index/valid: (mesh 1 A), (mesh 1 B), (material 2), (prefab 3), (mesh 7), (material 1 D).
    Storage storage(max_entries);
    const lib::Result<std::span<ContentIndexEntry>> parsed = storage.parse(fixture("index/valid"));
    ASSERT_TRUE(parsed.has_value());
    const std::span<const ContentIndexEntry> entries = *parsed;
    const nlohmann::json& want = described("index/valid")["records"]["entry"];

    struct Lookup {
        AssetType type;
        std::uint16_t id;
        std::optional<std::uint32_t> expected;
    };
    const Lookup lookups[] = {
        {AssetType::mesh, 1, 0xAAAA0001u}, // the first of two entries for mesh 1
        {AssetType::material, 1, 0xDDDD0004u},
        {AssetType::mesh, 2, std::nullopt}, // id 2 exists only as a material
        {AssetType::prefab, 3, want[3]["hash"].get<std::uint32_t>()},
        {AssetType::mesh, 7, want[4]["hash"].get<std::uint32_t>()},
        {AssetType::prefab, 7, std::nullopt},
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.id);
        EXPECT_EQ(lookupHash(entries, lookup.type, lookup.id), lookup.expected);
    }
    EXPECT_EQ(lookupHash({}, AssetType::mesh, 1), std::nullopt);
}

TEST(ContentIndexRecords, ReadersNeedTheWholeRecord) {
    const Bytes valid = fixture("index/valid");
    const std::span<const std::uint8_t> data(valid);
    EXPECT_FALSE(readContentIndexHeader(data.first(9)).has_value());
    ASSERT_TRUE(readContentIndexHeader(data.first(10)).has_value());
    EXPECT_EQ(readContentIndexHeader(data)->entry_count, 6u);
    EXPECT_FALSE(readEntry(data.subspan(10, 6)).has_value());
    ASSERT_TRUE(readEntry(data.subspan(10, 7)).has_value());
    EXPECT_EQ(readEntry(data.subspan(10))->hash, 0xAAAA0001u);
    EXPECT_EQ(contentIndexFileSize(0), 10u);
    EXPECT_EQ(contentIndexFileSize(0xFFFFFFFFu), 10 + 0xFFFFFFFFull * 7);
}

} // namespace
