// Mesh reader against files from the independent Python writer: valid files decode to
// what was written, and each broken rule gives its error in the fixed order of checks.
#include "common/content/mesh_format.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/content/content_fixtures.hpp"

namespace {

using namespace common::content::mesh_format;
using namespace content_fixtures;
using lib::Error;
using lib::vertex::Vertex;

constexpr std::size_t runtime_vertices = 4096; // what the mesh loader passes
constexpr std::size_t runtime_parts = 32;

struct Storage {
    std::vector<Vertex> vertices;
    std::vector<MeshPart> parts;
    Storage(std::size_t vertex_count, std::size_t part_count) : vertices(vertex_count), parts(part_count) {
        poison(std::span<Vertex>(vertices));
        poison(std::span<MeshPart>(parts));
    }
    [[nodiscard]] lib::Result<ParsedMesh> parse(const Bytes& data) { return parseMesh(data, vertices, parts); }
    bool untouched() const {
        return stillPoisoned(std::span<const Vertex>(vertices)) &&
               stillPoisoned(std::span<const MeshPart>(parts));
    }
};

void expectDecodedAsWritten(const std::string& name) {
    SCOPED_TRACE(name);
    const nlohmann::json& want = described(name);
    Storage storage(runtime_vertices, runtime_parts);
    const lib::Result<ParsedMesh> mesh = storage.parse(fixture(name));
    ASSERT_TRUE(mesh.has_value()) << mesh.error();

    EXPECT_EQ(mesh->header.magic, mesh_magic);
    EXPECT_EQ(mesh->header.format_version, want["header"]["format_version"]);
    EXPECT_EQ(mesh->header.mesh_id, want["header"]["mesh_id"]);
    EXPECT_EQ(mesh->header.vertex_count, want["header"]["vertex_count"]);
    EXPECT_EQ(mesh->header.part_count, want["header"]["part_count"]);
    EXPECT_EQ(mesh->header.hash, want["header"]["hash"]);

    const nlohmann::json& vertices = want["records"]["vertex"];
    ASSERT_EQ(mesh->vertices.size(), vertices.size());
    EXPECT_EQ(mesh->vertices.data(), storage.vertices.data());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const Vertex& v = mesh->vertices[i];
        EXPECT_EQ(floatBits(v.position[0]), vertices[i]["x"]) << "vertex " << i;
        EXPECT_EQ(floatBits(v.position[1]), vertices[i]["y"]) << "vertex " << i;
        EXPECT_EQ(floatBits(v.position[2]), vertices[i]["z"]) << "vertex " << i;
        EXPECT_EQ(floatBits(v.texcoord[0]), vertices[i]["u"]) << "vertex " << i;
        EXPECT_EQ(floatBits(v.texcoord[1]), vertices[i]["v"]) << "vertex " << i;
    }
    const nlohmann::json& parts = want["records"]["part"];
    ASSERT_EQ(mesh->parts.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(mesh->parts[i].first_vertex, parts[i]["first_vertex"]) << "part " << i;
        EXPECT_EQ(mesh->parts[i].vertex_count, parts[i]["vertex_count"]) << "part " << i;
        EXPECT_EQ(mesh->parts[i].material_id, parts[i]["material_id"]) << "part " << i;
    }
}

// valid: 4 vertices, 3 parts, the last empty and starting at vertex 4 (still inside);
// trailing: the same with bytes after the body; empty: the 26-byte file hashed 0x811c9dc5;
// at_storage: exactly 4096 vertices and 32 parts.
TEST(ParseMesh, ValidFilesDecodeAsWritten) {
    for (const char* name : {"mesh/valid", "mesh/trailing", "mesh/empty", "mesh/at_storage"}) {
        expectDecodedAsWritten(name);
    }
    EXPECT_EQ(described("mesh/empty")["header"]["hash"], 0x811c9dc5u);
}

struct MeshCase {
    const char* fixture;
    std::size_t vertex_storage;
    std::size_t part_storage;
    Error expected;
    bool reaches_records = false; // fails while decoding, after the hash has matched
};

TEST(ParseMesh, EachBrokenRuleGivesItsErrorInOrder) {
    const MeshCase cases[] = {
        {"mesh/header_short", 4096, 32, Error::TruncatedBody},
        // The header's length is checked before its magic is looked at.
        {"mesh/header_short_bad_magic", 4096, 32, Error::TruncatedBody},
        {"mesh/magic_name", 4096, 32, Error::InvalidMagic},
        {"mesh/magic_padding", 4096, 32, Error::InvalidMagic},
        {"mesh/magic_padding_bad_version", 4096, 32, Error::InvalidMagic},
        {"cross/prefab", 4096, 32, Error::InvalidMagic},
        {"cross/material", 4096, 32, Error::InvalidMagic},
        {"mesh/version_0", 4096, 32, Error::UnsupportedFormatVersion},
        {"mesh/version_2", 4096, 32, Error::UnsupportedFormatVersion},
        {"mesh/version_2_truncated", 4096, 32, Error::UnsupportedFormatVersion},
        {"mesh/body_short", 4096, 32, Error::TruncatedBody},
        {"mesh/header_only", 4096, 32, Error::TruncatedBody},
        // Counts over the storage on a file too short for them: the length decides first.
        {"mesh/vertices_over_storage_truncated", 4096, 32, Error::TruncatedBody},
        {"mesh/parts_over_storage_truncated", 4096, 32, Error::TruncatedBody},
        {"mesh/vertices_over_storage", 4096, 32, Error::BodyTooLarge},
        {"mesh/vertices_over_storage_bad_hash", 4096, 32, Error::BodyTooLarge},
        {"mesh/parts_over_storage", 4096, 32, Error::BodyTooLarge},
        {"mesh/valid", 3, 32, Error::BodyTooLarge},
        {"mesh/valid", 4, 2, Error::BodyTooLarge},
        {"mesh/hash", 4096, 32, Error::HashMismatch},
        // A bad part under a bad hash: the hash is checked first.
        {"mesh/hash_and_bad_part", 4096, 32, Error::HashMismatch},
        // A part outside the vertices has no error of its own: one of the format's.
        {"mesh/part_first_beyond", 4096, 32, Error::InvalidMagic, true},
        {"mesh/part_count_beyond", 4096, 32, Error::InvalidMagic, true},
        {"mesh/part_count_wraps", 4096, 32, Error::InvalidMagic, true},
        {"mesh/part_last_bad", 4096, 32, Error::InvalidMagic, true},
    };
    for (const MeshCase& row : cases) {
        SCOPED_TRACE(row.fixture);
        Storage storage(row.vertex_storage, row.part_storage);
        const lib::Result<ParsedMesh> mesh = storage.parse(fixture(row.fixture));
        ASSERT_FALSE(mesh.has_value());
        EXPECT_EQ(mesh.error(), row.expected);
        if (!row.reaches_records) {
            // Nothing reaches the caller's storage before the hash has matched.
            EXPECT_TRUE(storage.untouched());
        }
    }
}

TEST(ParseMesh, StorageOfExactlyTheCountsIsEnough) {
    Storage storage(4, 3);
    const lib::Result<ParsedMesh> mesh = storage.parse(fixture("mesh/valid"));
    ASSERT_TRUE(mesh.has_value()) << mesh.error();
    EXPECT_EQ(mesh->vertices.size(), 4u);
    EXPECT_EQ(mesh->parts.size(), 3u);
}

TEST(MeshRecords, ReadersNeedTheWholeRecordAndSizesDoNotWrap) {
    const Bytes valid = fixture("mesh/valid");
    const std::span<const std::uint8_t> data(valid);
    EXPECT_FALSE(readMeshHeader(data.first(25)).has_value());
    ASSERT_TRUE(readMeshHeader(data.first(26)).has_value());
    EXPECT_EQ(readMeshHeader(data.first(26))->vertex_count, 4u);
    EXPECT_FALSE(readVertex(data.subspan(26, 19)).has_value());
    EXPECT_TRUE(readVertex(data.subspan(26, 20)).has_value());
    const std::span<const std::uint8_t> first_part = data.subspan(26 + 4 * 20);
    EXPECT_FALSE(readMeshPart(first_part.first(9)).has_value());
    ASSERT_TRUE(readMeshPart(first_part.first(10)).has_value());
    EXPECT_EQ(readMeshPart(first_part)->material_id, 11);

    EXPECT_EQ(meshBodySize(4, 3), 110u);
    EXPECT_EQ(meshBodySize(0xFFFFFFFFu, 0xFFFF), 0xFFFFFFFFull * 20 + 0xFFFFull * 10);
}

TEST(ParseMeshDeathTest, InputLongerThanTheFormatAllowsStops) {
    Bytes data = fixture("mesh/valid");
    data.resize(max_mesh_bytes + 1);
    Storage storage(runtime_vertices, runtime_parts);
    EXPECT_DEATH((void)storage.parse(data), "");
    data.resize(max_mesh_bytes);
    EXPECT_TRUE(storage.parse(data).has_value());
}

} // namespace
