// Chunk reader against files from the independent Python writer.
#include "common/content/chunk_format.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/content/chunk_entity_encoding.hpp"
#include "common/content/content_fixtures.hpp"

namespace {

using namespace common::content::chunk_format;
using namespace content_fixtures;
using lib::Error;

struct Storage {
    std::vector<PrefabRef> refs;
    std::vector<ChunkEntity> entities;
    Storage(std::size_t ref_count = max_prefab_refs_per_chunk,
            std::size_t entity_count = max_entities_per_chunk)
        : refs(ref_count), entities(entity_count) {
        poison(std::span<PrefabRef>(refs));
        poison(std::span<ChunkEntity>(entities));
    }
    [[nodiscard]] lib::Result<ParsedChunk> parse(const Bytes& data) { return parseChunk(data, refs, entities); }
    bool untouched() const {
        return stillPoisoned(std::span<const PrefabRef>(refs)) &&
               stillPoisoned(std::span<const ChunkEntity>(entities));
    }
};

// valid: 2 references, 3 entities with extreme field values; trailing: the same padded to
// 4096 bytes; empty: the 22-byte file; reserved_set: a non-zero reserved byte is only
// decoded; at_limits: 16 references and 64 entities.
TEST(ParseChunk, ValidFilesDecodeAsWritten) {
    for (const char* name :
         {"chunk/valid", "chunk/trailing", "chunk/empty", "chunk/reserved_set", "chunk/at_limits"}) {
        SCOPED_TRACE(name);
        const nlohmann::json& want = described(name);
        Storage storage;
        const lib::Result<ParsedChunk> chunk = storage.parse(fixture(name));
        ASSERT_TRUE(chunk.has_value()) << chunk.error();
        EXPECT_EQ(chunk->header.magic, chunk_magic);
        EXPECT_EQ(chunk->header.format_version, 2);
        EXPECT_EQ(chunk->header.hash, want["header"]["hash"]);
        EXPECT_EQ(chunk->header.entity_count, want["header"]["entity_count"]);
        EXPECT_EQ(chunk->header.prefab_ref_count, want["header"]["prefab_ref_count"]);
        EXPECT_EQ(chunk->header.reserved, want["header"]["reserved"]);

        const nlohmann::json& refs = want["records"]["prefab_ref"];
        ASSERT_EQ(chunk->prefab_refs.size(), refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
            EXPECT_EQ(chunk->prefab_refs[i].prefab_id, refs[i]["prefab_id"]) << i;
            EXPECT_EQ(chunk->prefab_refs[i].prefab_hash, refs[i]["prefab_hash"]) << i;
        }
        const nlohmann::json& entities = want["records"]["entity"];
        ASSERT_EQ(chunk->entities.size(), entities.size());
        for (std::size_t i = 0; i < entities.size(); ++i) {
            SCOPED_TRACE(i);
            const ChunkEntity& e = chunk->entities[i];
            EXPECT_EQ(e.prefab_ref_index, entities[i]["prefab_ref_index"]);
            EXPECT_EQ(e.rotation_x, entities[i]["rotation_x"]);
            EXPECT_EQ(e.rotation_y, entities[i]["rotation_y"]);
            EXPECT_EQ(e.rotation_z, entities[i]["rotation_z"]);
            EXPECT_EQ(e.position_x, entities[i]["position_x"]);
            EXPECT_EQ(e.position_y, entities[i]["position_y"]);
            EXPECT_EQ(e.position_z, entities[i]["position_z"]);
            EXPECT_EQ(e.scale, entities[i]["scale"]);
        }
    }
    EXPECT_EQ(described("chunk/empty")["header"]["hash"], 0x811c9dc5u);
    EXPECT_EQ(described("chunk/trailing")["size"], 4096);
}

struct ChunkCase {
    const char* fixture;
    std::size_t ref_storage;
    std::size_t entity_storage;
    Error expected;
    bool reaches_records = false; // fails while decoding, after the hash has matched
};

TEST(ParseChunk, EachBrokenRuleGivesItsErrorInOrder) {
    const ChunkCase cases[] = {
        {"chunk/header_short", 16, 64, Error::TruncatedBody},
        {"chunk/magic_name", 16, 64, Error::InvalidMagic},
        {"chunk/magic_padding_10", 16, 64, Error::InvalidMagic},
        {"chunk/magic_padding_11", 16, 64, Error::InvalidMagic},
        {"cross/mesh", 16, 64, Error::InvalidMagic},
        {"chunk/version_1", 16, 64, Error::UnsupportedFormatVersion},
        {"chunk/version_3", 16, 64, Error::UnsupportedFormatVersion},
        {"chunk/version_3_refs_17", 16, 64, Error::UnsupportedFormatVersion},
        // The count limits hold whatever follows, before the body's length is looked at.
        {"chunk/refs_17_truncated", 16, 64, Error::BodyTooLarge},
        {"chunk/entities_65_truncated", 16, 64, Error::BodyTooLarge},
        {"chunk/refs_17", 32, 128, Error::BodyTooLarge},
        {"chunk/entities_65", 32, 128, Error::BodyTooLarge},
        {"chunk/short_40", 16, 64, Error::TruncatedBody},
        {"chunk/body_short", 16, 64, Error::TruncatedBody},
        // The body's length is looked at before the caller's storage.
        {"chunk/short_40", 1, 64, Error::TruncatedBody},
        // Within the limits but over the caller's storage; also checked before the hash.
        {"chunk/valid", 1, 64, Error::BodyTooLarge},
        {"chunk/valid", 16, 2, Error::BodyTooLarge},
        {"chunk/hash", 1, 64, Error::BodyTooLarge},
        {"chunk/hash", 16, 64, Error::HashMismatch},
        {"chunk/hash_and_bad_index", 16, 64, Error::HashMismatch},
        // A dangling reference index has no error of its own in this format.
        {"chunk/ref_index_equal_count", 16, 64, Error::InvalidMagic, true},
        {"chunk/ref_index_255", 16, 64, Error::InvalidMagic, true},
        {"chunk/entity_without_refs", 16, 64, Error::InvalidMagic, true},
    };
    for (const ChunkCase& row : cases) {
        SCOPED_TRACE(row.fixture);
        Storage storage(row.ref_storage, row.entity_storage);
        const lib::Result<ParsedChunk> chunk = storage.parse(fixture(row.fixture));
        ASSERT_FALSE(chunk.has_value());
        EXPECT_EQ(chunk.error(), row.expected);
        if (!row.reaches_records) {
            EXPECT_TRUE(storage.untouched());
        }
    }
}

TEST(ChunkBodyBytes, GivesTheHashedBodyWithoutCheckingTheHeader) {
    const Bytes valid = fixture("chunk/valid");
    const std::optional<ChunkBody> body = chunkBodyBytes(valid);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->body.data(), valid.data() + 22);
    EXPECT_EQ(body->body.size(), valid.size() - 22);
    EXPECT_EQ(common::content::chunk_entity_encoding::hashBytes(body->body), body->header.hash);

    // Trailing bytes stay outside the body; damaged magic or version and a wrong hash are
    // left to the caller's hash comparison.
    for (const char* name : {"chunk/trailing", "chunk/magic_name", "chunk/version_3", "chunk/hash"}) {
        SCOPED_TRACE(name);
        const std::optional<ChunkBody> other = chunkBodyBytes(fixture(name));
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->body.size(), body->body.size());
    }
    const std::optional<ChunkBody> empty = chunkBodyBytes(fixture("chunk/empty"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->body.empty());
    EXPECT_EQ(chunkBodyBytes(fixture("chunk/at_limits"))->body.size(), 1440u);

    for (const char* name : {"chunk/header_short", "chunk/refs_17", "chunk/entities_65",
                             "chunk/refs_17_truncated", "chunk/short_40", "chunk/body_short"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(chunkBodyBytes(fixture(name)).has_value());
    }
}

TEST(ChunkRecords, ReadersNeedTheWholeRecord) {
    const Bytes valid = fixture("chunk/valid");
    const std::span<const std::uint8_t> data(valid);
    EXPECT_FALSE(readChunkHeader(data.first(21)).has_value());
    ASSERT_TRUE(readChunkHeader(data.first(22)).has_value());
    EXPECT_EQ(readChunkHeader(data)->entity_count, 3);
    EXPECT_FALSE(readPrefabRef(data.subspan(22, 5)).has_value());
    ASSERT_TRUE(readPrefabRef(data.subspan(22, 6)).has_value());
    EXPECT_EQ(readPrefabRef(data.subspan(22))->prefab_id, 3);
    const std::span<const std::uint8_t> first_entity = data.subspan(22 + 2 * 6);
    EXPECT_FALSE(readChunkEntity(first_entity.first(20)).has_value());
    ASSERT_TRUE(readChunkEntity(first_entity.first(21)).has_value());
    EXPECT_EQ(readChunkEntity(first_entity)->position_z, 63999);
    EXPECT_EQ(chunkBodySize(16, 64), 1440u);
    EXPECT_EQ(chunkBodySize(2, 3), 75u);
}

TEST(ParseChunkDeathTest, InputLongerThanTheFormatAllowsStops) {
    Bytes data = fixture("chunk/trailing");
    Storage storage;
    EXPECT_TRUE(storage.parse(data).has_value());
    data.push_back(0);
    EXPECT_DEATH((void)storage.parse(data), "");
}

} // namespace
