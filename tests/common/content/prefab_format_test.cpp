// Prefab reader against files from the independent Python writer.
#include "common/content/prefab_format.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/content/content_fixtures.hpp"

namespace {

using namespace common::content::prefab_format;
using namespace content_fixtures;
using lib::Error;

struct Storage {
    std::vector<PrefabPart> parts;
    explicit Storage(std::size_t count) : parts(count) { poison(std::span<PrefabPart>(parts)); }
    [[nodiscard]] lib::Result<ParsedPrefab> parse(const Bytes& data) { return parsePrefab(data, parts); }
    bool untouched() const { return stillPoisoned(std::span<const PrefabPart>(parts)); }
};

// valid: three parts, one of each asset type, the last with an unnormalised orientation
// (0, 0, 0, -2) that must be kept; trailing: the same with bytes after the body.
TEST(ParsePrefab, ValidFilesDecodeAsWritten) {
    for (const char* name : {"prefab/valid", "prefab/trailing", "prefab/empty", "prefab/at_storage"}) {
        SCOPED_TRACE(name);
        const nlohmann::json& want = described(name);
        Storage storage(max_parts_per_prefab);
        const lib::Result<ParsedPrefab> prefab = storage.parse(fixture(name));
        ASSERT_TRUE(prefab.has_value()) << prefab.error();
        EXPECT_EQ(prefab->header.magic, prefab_magic);
        EXPECT_EQ(prefab->header.format_version, 1);
        EXPECT_EQ(prefab->header.prefab_id, want["header"]["prefab_id"]);
        EXPECT_EQ(prefab->header.hash, want["header"]["hash"]);
        const nlohmann::json& parts = want["records"]["part"];
        ASSERT_EQ(prefab->parts.size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(i);
            const PrefabPart& part = prefab->parts[i];
            EXPECT_EQ(static_cast<int>(part.part_asset_type), parts[i]["asset_type"]);
            EXPECT_EQ(part.asset_id, parts[i]["asset_id"]);
            EXPECT_EQ(part.asset_hash, parts[i]["asset_hash"]);
            EXPECT_EQ(floatBits(part.local_position_x), parts[i]["x"]);
            EXPECT_EQ(floatBits(part.local_position_y), parts[i]["y"]);
            EXPECT_EQ(floatBits(part.local_position_z), parts[i]["z"]);
            EXPECT_EQ(floatBits(part.local_orientation.x), parts[i]["qx"]);
            EXPECT_EQ(floatBits(part.local_orientation.y), parts[i]["qy"]);
            EXPECT_EQ(floatBits(part.local_orientation.z), parts[i]["qz"]);
            EXPECT_EQ(floatBits(part.local_orientation.w), parts[i]["qw"]);
        }
    }
}

struct PrefabCase {
    const char* fixture;
    std::size_t storage;
    Error expected;
    bool reaches_records = false; // fails while decoding, after the hash has matched
};

TEST(ParsePrefab, EachBrokenRuleGivesItsErrorInOrder) {
    const PrefabCase cases[] = {
        {"prefab/header_short", 32, Error::TruncatedBody},
        {"prefab/magic_name", 32, Error::InvalidMagic},
        {"prefab/magic_padding", 32, Error::InvalidMagic},
        // A mesh handed to the prefab reader.
        {"cross/mesh", 32, Error::InvalidMagic},
        {"cross/material", 32, Error::InvalidMagic},
        {"prefab/version_0", 32, Error::UnsupportedFormatVersion},
        {"prefab/version_2", 32, Error::UnsupportedFormatVersion},
        {"prefab/version_2_truncated", 32, Error::UnsupportedFormatVersion},
        {"prefab/body_short", 32, Error::TruncatedBody},
        {"prefab/parts_over_storage_truncated", 32, Error::TruncatedBody},
        {"prefab/parts_over_storage", 32, Error::BodyTooLarge},
        {"prefab/parts_over_storage_bad_hash", 32, Error::BodyTooLarge},
        {"prefab/valid", 2, Error::BodyTooLarge},
        {"prefab/hash", 32, Error::HashMismatch},
        {"prefab/hash_and_bad_type", 32, Error::HashMismatch},
        // An unknown type byte has no error of its own: one of the format's.
        {"prefab/type_3", 32, Error::InvalidMagic, true},
        {"prefab/type_255", 32, Error::InvalidMagic, true},
    };
    for (const PrefabCase& row : cases) {
        SCOPED_TRACE(row.fixture);
        Storage storage(row.storage);
        const lib::Result<ParsedPrefab> prefab = storage.parse(fixture(row.fixture));
        ASSERT_FALSE(prefab.has_value());
        EXPECT_EQ(prefab.error(), row.expected);
        if (!row.reaches_records) {
            EXPECT_TRUE(storage.untouched());
        }
    }
}

TEST(PrefabRecords, ReadersNeedTheWholeRecord) {
    const Bytes valid = fixture("prefab/valid");
    const std::span<const std::uint8_t> data(valid);
    EXPECT_FALSE(readPrefabHeader(data.first(21)).has_value());
    ASSERT_TRUE(readPrefabHeader(data.first(22)).has_value());
    EXPECT_EQ(readPrefabHeader(data)->part_count, 3);
    EXPECT_FALSE(readPrefabPart(data.subspan(22, 34)).has_value());
    ASSERT_TRUE(readPrefabPart(data.subspan(22, 35)).has_value());
    EXPECT_EQ(readPrefabPart(data.subspan(22))->asset_id, 7);
    EXPECT_EQ(prefabBodySize(0xFFFF), 0xFFFFull * 35);
}

TEST(ParsePrefabDeathTest, InputLongerThanTheFormatAllowsStops) {
    Bytes data = fixture("prefab/valid");
    data.resize(max_prefab_bytes + 1);
    Storage storage(max_parts_per_prefab);
    EXPECT_DEATH((void)storage.parse(data), "");
    data.resize(max_prefab_bytes);
    EXPECT_TRUE(storage.parse(data).has_value());
}

} // namespace
