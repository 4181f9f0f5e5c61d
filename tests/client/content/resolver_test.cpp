// Asset names and paths, the plain fetch, blob hashes, the content-index checks of the
// context's fetchers and the expected-hash checks, over the fake content server.
#include "client/content/resolver.hpp"

#include <gtest/gtest.h>

#include "client/content_serving.hpp"
#include "client/runtime_content.hpp"
#include "common/content/content_index.hpp"
#include "lib/string.hpp"

namespace {

using common::content::asset_type::AssetType;
using content_serving::assetHash;
using content_serving::hex;
using content_serving::runtimeFile;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::RuntimeFixture;
namespace resolver = client::content::resolver;
namespace runtime = client::runtime;

// Each use gets a fixture whose content server is localhost on port 8123 with TLS, the values the
// context-level fetchers read.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        context.cdn_host_length = 9;
        // Nine bytes are copied with no terminator, and the length field set just above marks the
        // end.
        std::copy_n("localhost", 9, context.cdn_host.begin());
        context.cdn_port = 8123;
        context.cdn_use_tls = true;
    }

    // Loads the writer's index into the context as the welcome would.
    void loadIndex(const std::string& name) {
        const Bytes data = runtimeFile(name);
        // Parses into the context's own entry storage and takes the count from what the parser
        // returns.
        const auto entries = common::content::content_index::parseContentIndex(
            data, context.content_index_entries);
        // A fatal assertion in a void helper only leaves the helper, so a failed parse leaves the
        // count unchanged and the calling test carries on.
        ASSERT_TRUE(entries.has_value());
        context.content_index_count = static_cast<std::uint32_t>(entries->size());
    }

    // fixture must stay declared before context, which binds to fixture.context during
    // construction; swapping them would bind the reference before its object exists.
    RuntimeFixture fixture;
    runtime::ClientContext& context = fixture.context;
    LogCapture log;
};

struct PathCase {
    AssetType type;
    std::uint16_t id;
    const char* path; // null: nothing is requested
};

// A mesh without a name is not asked for even though "/mesh/" would answer; a material or
// prefab without one still asks for the bare prefix.
TEST_F(Resolver, EachFetchRequestsItsTypePrefixAndTheBuiltInName) {
    // Meshes 0, 4 and 0xFFFF have no name. Materials 0 and 9 and prefabs 2 and 0xFFFF also lack
    // one, yet they still request their bare prefix.
    const PathCase cases[] = {
        {AssetType::mesh, 1, "/mesh/room"},          {AssetType::mesh, 2, "/mesh/framed_mirror"},
        {AssetType::mesh, 3, "/mesh/avatar"},        {AssetType::mesh, 4, nullptr},
        {AssetType::mesh, 0, nullptr},               {AssetType::mesh, 0xFFFF, nullptr},
        {AssetType::material, 1, "/material/dark_green"},
        {AssetType::material, 8, "/material/slate"}, {AssetType::material, 0, "/material/"},
        {AssetType::material, 9, "/material/"},      {AssetType::prefab, 1, "/prefab/spawn"},
        {AssetType::prefab, 3, "/prefab/avatar"},    {AssetType::prefab, 2, "/prefab/"},
        {AssetType::prefab, 0xFFFF, "/prefab/"},
    };
    // The resolver functions take the transport, host, port, TLS flag and id directly rather than
    // a context.
    const auto http = context.http_transport;
    // Only the first nine bytes of the host array are used, the length SetUp wrote.
    const auto host = std::span<const std::uint8_t>(context.cdn_host.data(), 9);
    for (const PathCase& row : cases) {
        SCOPED_TRACE(row.path != nullptr ? row.path : "mesh " + std::to_string(row.id));
        fixture.http.requests.clear();
        // For unnamed meshes the body is served at "/mesh/", so a request there would succeed; an
        // empty result with no requests proves none was made.
        fixture.http.serve(row.path != nullptr ? row.path : "/mesh/", Bytes{1, 2, 3});
        std::array<std::uint8_t, 64> output{};
        std::optional<std::size_t> length;
        switch (row.type) {
        case AssetType::mesh:
            length = resolver::fetchMeshBytes(http, host, 8123, true, row.id, output);
            break;
        case AssetType::material:
            length = resolver::fetchMaterialBytes(http, host, 8123, true, row.id, output);
            break;
        case AssetType::prefab:
            length = resolver::fetchPrefabBytes(http, host, 8123, true, row.id, output);
            break;
        }
        if (row.path == nullptr) {
            EXPECT_FALSE(length.has_value());
            EXPECT_TRUE(fixture.http.requests.empty());
            // Bodies are cleared before the next row so each path answers only in its own row.
            fixture.http.bodies.clear();
            continue;
        }
        // The length is that of the three-byte body served above.
        EXPECT_EQ(length, 3u);
        ASSERT_EQ(fixture.http.requests.size(), 1u);
        EXPECT_EQ(fixture.http.requests[0].path, row.path);
        EXPECT_EQ(fixture.http.requests[0].host, "localhost");
        EXPECT_EQ(fixture.http.requests[0].port, 8123);
        EXPECT_TRUE(fixture.http.requests[0].use_tls);
        fixture.http.bodies.clear();
    }
    // Prefab 2's name is empty, which is why its path is the bare "/prefab/".
    EXPECT_EQ(runtime_harness::textOf(resolver::prefabName(2)), "");
    EXPECT_EQ(runtime_harness::textOf(resolver::assetName(AssetType::material, 1)), "dark_green");
}

TEST_F(Resolver, AFailedOrEmptyFetchGivesNothingAndTheFetcherLogsIt) {
    std::array<std::uint8_t, 16> output{};
    const auto path = lib::string::asBytes("/mesh/room");
    const auto host = std::span<const std::uint8_t>(context.cdn_host.data(), 9);
    // Nothing is served yet, so this fetch fails, and the next one fails on an empty body. Neither
    // adds to the log, since the list checked at the end begins with the mesh line.
    EXPECT_FALSE(resolver::fetchFromCdn(context.http_transport, host, 80, false, path, output));
    fixture.http.serve("/mesh/room", Bytes{});
    EXPECT_FALSE(resolver::fetchFromCdn(context.http_transport, host, 80, false, path, output));

    // A mesh without a name fails as a fetch the server gave nothing for, without a request.
    fixture.http.serve("/mesh/", runtimeFile("mesh/one_part"));
    fixture.http.requests.clear();
    // The mesh output is sized as the runtime's mesh buffer.
    std::vector<std::uint8_t> mesh(runtime::mesh_miss_buffer_bytes);
    // Mesh 4 has no name, so the fetcher fails with MeshFetchFailed and logs only its own line,
    // without the content-fetch line the other two produce.
    EXPECT_EQ(runtime::fetchMeshFromCdn(context, 4, mesh).error(), lib::Error::MeshFetchFailed);
    EXPECT_EQ(fixture.http.requestCount("/mesh/"), 0u);
    std::array<std::uint8_t, 4096> material{};
    // Material 3 resolves to "/material/blue", which is not served, giving a content-fetch line
    // followed by the material line.
    EXPECT_EQ(runtime::fetchMaterialFromCdn(context, 3, material).error(),
              lib::Error::MaterialFetchFailed);
    std::array<std::uint8_t, 16384> prefab{};
    // The error code passed in is the one returned, letting each caller tell which prefab fetch
    // failed.
    EXPECT_EQ(runtime::fetchPrefabFromCdn(context, 2, prefab, lib::Error::AvatarPrefabFetchFailed)
                  .error(),
              lib::Error::AvatarPrefabFetchFailed);
    // Each failed request logs its path with hold_ms=1000 before the fetcher's own line.
    EXPECT_EQ(log.lines(), content_serving::lines({"mesh fetch failed id=4",
                                                   "content fetch failed path=/material/blue hold_ms=1000",
                                                   "material fetch failed id=3",
                                                   "content fetch failed path=/prefab/ hold_ms=1000",
                                                   "prefab fetch failed id=2"}));
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

// blobHash skips a header of the given 26 bytes and hashes everything after it, so trailing bytes
// change the result. An input of exactly the header size, or one shorter, hashes to 0.
TEST_F(Resolver, BlobHashCoversEveryByteAfterTheHeader) {
    const Bytes trailing = runtimeFile("mesh/trailing");
    EXPECT_EQ(resolver::blobHash(trailing, 26), assetHash("mesh/trailing"));
    EXPECT_NE(resolver::blobHash(trailing, 26), assetHash("mesh/one_part"));
    EXPECT_EQ(resolver::blobHash(Bytes(26, 0xAB), 26), 0u);
    EXPECT_EQ(resolver::blobHash(Bytes(3, 0xAB), 26), 0u);
    // A header-only blob validates against an expected hash of 0, matching the 0 it hashes to
    // above.
    EXPECT_TRUE(resolver::validateBlobHash(Bytes(26, 0xAB), 26, 0));
}

struct IndexCase {
    const char* what;
    const char* index; // nullptr: empty content index
    AssetType type;
    std::uint16_t id;
    const char* served; // fixture served for that asset
    bool accepted;
    const char* line; // logged on refusal
};

// The index checks an asset only when it has an entry for that exact type and id. Anything
// unlisted passes unchecked, and so does every asset when the index is empty.
TEST_F(Resolver, TheContentIndexChecksOnlyAssetsItLists) {
    // The index's mesh 1 entry is one_part's hash, so mesh/trailing fails on its bytes past the
    // header. Material 5 is listed with a hash that red does not have.
    const IndexCase cases[] = {
        {"empty index accepts anything", nullptr, AssetType::mesh, 1, "mesh/two_materials", true, ""},
        {"no entry: accepted unchecked", "index/mesh_1_and_material_2", AssetType::mesh, 2,
         "mesh/two_materials", true, ""},
        {"an entry for mesh 1 does not check material 1", "index/mesh_1_and_material_2",
         AssetType::material, 1, "material/blue", true, ""},
        {"matching mesh", "index/mesh_1_and_material_2", AssetType::mesh, 1, "mesh/one_part", true, ""},
        {"trailing bytes outside the index hash", "index/mesh_1_and_material_2", AssetType::mesh, 1,
         "mesh/trailing", false, "mesh hash mismatch id=1"},
        {"other mesh under a listed id", "index/mesh_1_and_material_2", AssetType::mesh, 1,
         "mesh/no_parts", false, "mesh hash mismatch id=1"},
        {"matching material", "index/mesh_1_and_material_2", AssetType::material, 2, "material/red",
         true, ""},
        {"other material under a listed id", "index/mesh_1_and_material_2", AssetType::material, 2,
         "material/blue", false, "material hash mismatch id=2"},
        {"listed material 5 differs", "index/mesh_1_and_material_2", AssetType::material, 5,
         "material/red", false, "material hash mismatch id=5"},
    };
    for (const IndexCase& row : cases) {
        SCOPED_TRACE(row.what);
        // Resetting the count empties the index, so a row without one sees no entries from the row
        // before.
        context.content_index_count = 0;
        if (row.index != nullptr) {
            loadIndex(row.index);
        }
        std::array<std::uint8_t, 64> path{};
        // The resolver builds the path it will request itself, so the body is served exactly where
        // the fetch will look.
        const std::size_t path_length = resolver::formatAssetUrlPath(path, row.type, row.id);
        const std::string path_text(path.begin(), path.begin() + path_length);
        const Bytes served = runtimeFile(row.served);
        fixture.http.bodies.clear();
        fixture.http.serve(path_text, served);
        // One buffer serves both types, and a material fetch gets only its first 4096 bytes.
        std::vector<std::uint8_t> output(runtime::mesh_miss_buffer_bytes);
        lib::Result<std::size_t> result =
            row.type == AssetType::mesh
                ? runtime::fetchMeshFromCdn(context, row.id, output)
                : runtime::fetchMaterialFromCdn(context, row.id,
                                                std::span(output).first(4096));
        if (row.accepted) {
            // An accepted fetch returns the served length and logs nothing.
            EXPECT_EQ(result, served.size());
            EXPECT_TRUE(log.lines().empty());
        } else {
            // A refusal returns the type's own hash error and logs a single mismatch line naming
            // the id.
            EXPECT_EQ(result.error(), row.type == AssetType::mesh ? lib::Error::MeshHashFailed
                                                                  : lib::Error::MaterialHashFailed);
            EXPECT_EQ(log.lines(), content_serving::lines({row.line}));
        }
    }
}

// An expected hash of zero is compared like any other value: a 26-byte header-only mesh hashes to
// 0 and passes, while the full mesh fails against 0.
TEST_F(Resolver, AnExpectedMeshHashIsComparedLikeAnyValueAndTheLineTellsContentFromText) {
    const Bytes mesh = runtimeFile("mesh/one_part");
    EXPECT_TRUE(runtime::validateMeshHash(mesh, 1, assetHash("mesh/one_part")));
    EXPECT_TRUE(runtime::validateMeshHash(Bytes(mesh.begin(), mesh.begin() + 26), 1, 0));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(runtime::validateMeshHash(mesh, 1, 0).error(), lib::Error::MeshHashFailed);
    const std::string page = "<html>not found</html>";
    // Bytes not taken for a mesh are logged as "not mesh bytes" with the id and length, instead of
    // a pair of hashes.
    EXPECT_EQ(runtime::validateMeshHash(runtime_harness::bytesOf(page), 7, 0x1234).error(),
              lib::Error::MeshHashFailed);
    // The mismatch line gives the expected hash, then the computed one, then the id and the
    // length.
    EXPECT_EQ(log.lines(),
              content_serving::lines({"mesh hash 0x00000000/" + hex(assetHash("mesh/one_part")) +
                                          " id=1 len=" + std::to_string(mesh.size()),
                                      "mesh fetch not mesh bytes id=7 len=" +
                                          std::to_string(page.size())}));
}

// Unlike meshes, a prefab's expected hash of 0 skips the check, so even two arbitrary bytes pass.
// A non-zero mismatch returns whichever error code the caller passed.
TEST_F(Resolver, AnExpectedPrefabHashOfZeroIsUnchecked) {
    const Bytes prefab = runtimeFile("prefab/two_meshes");
    const std::uint32_t hash = assetHash("prefab/two_meshes");
    EXPECT_TRUE(runtime::validatePrefabHash(prefab, 0, lib::Error::PrefabHashFailed));
    EXPECT_TRUE(runtime::validatePrefabHash(Bytes{1, 2}, 0, lib::Error::PrefabHashFailed));
    EXPECT_TRUE(runtime::validatePrefabHash(prefab, hash, lib::Error::PrefabHashFailed));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime::validatePrefabHash(prefab, hash ^ 1, lib::Error::AvatarPrefabHashFailed)
                  .error(),
              lib::Error::AvatarPrefabHashFailed);
    // This line carries the expected hash and the body length, but not the computed hash.
    EXPECT_EQ(log.lines(), content_serving::lines({"prefab hash failed expected=" + hex(hash ^ 1) +
                                                   " len=" + std::to_string(prefab.size())}));
}

// The hash covers exactly the body the chunk's counts size. One byte missing, a 21-byte file under
// the header, or no bytes at all each fail. over_4096 and version_3 pass with one_entity's hash
// because their counted bodies match it.
TEST_F(Resolver, TheChunkHashCoversTheSizedBodyOnly) {
    const Bytes chunk = runtimeFile("chunk/one_entity");
    const std::uint32_t hash = content_serving::bodyHash("chunk/one_entity");
    EXPECT_TRUE(resolver::validateChunkHash(chunk, hash));
    EXPECT_FALSE(resolver::validateChunkHash(chunk, hash ^ 1));
    // Trailing bytes are not hashed; magic and version are not looked at.
    EXPECT_TRUE(resolver::validateChunkHash(runtimeFile("chunk/over_4096"), hash));
    EXPECT_TRUE(resolver::validateChunkHash(runtimeFile("chunk/version_3"), hash));
    EXPECT_FALSE(resolver::validateChunkHash(Bytes(chunk.begin(), chunk.end() - 1), hash));
    EXPECT_FALSE(resolver::validateChunkHash(Bytes(chunk.begin(), chunk.begin() + 21), hash));
    EXPECT_FALSE(resolver::validateChunkHash(Bytes{}, hash));
}

} // namespace
