// The mesh object cache over a request-counting fake content server: hits fetch nothing,
// misses fetch the mesh and one material per part, a full cache refuses a ninth mesh, and a
// failed miss leaves the scene, the cache and the persistent arena as they were. Also the
// three content loaders.
#include "client/runtime_content.hpp"

#include <gtest/gtest.h>

#include "client/content/material_loader.hpp"
#include "client/content/mesh_loader.hpp"
#include "client/content/prefab_loader.hpp"
#include "client/content_serving.hpp"

namespace {

using content_serving::assetHash;
using content_serving::lines;
using content_serving::runtimeFile;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::RuntimeFixture;
namespace runtime = client::runtime;

// What a miss may change, to compare before and after a failure.
struct SceneSnapshot {
    // Counts and sizes show entries added. The two data pointers show a repack that moved the
    // scene's arrays even when sizes match. The two arena offsets show storage taken and not given
    // back.
    std::uint32_t materials;
    std::size_t objects;
    const void* object_list;
    std::size_t vertices;
    const void* vertex_array;
    std::uint32_t cache_entries;
    std::size_t persistent_offset;
    std::size_t scratch_offset;

    // The defaulted comparison compares all eight fields in order, so any changed field fails an
    // equality check.
    bool operator==(const SceneSnapshot&) const = default;
};

class MeshCache : public ::testing::Test {
protected:
    // The room mesh is one part on red, and blue is also served for tests that serve a mesh using
    // it.
    void SetUp() override {
        // Mesh 1 ("room") is one part on material 2 ("red").
        fixture.http.serve("/mesh/room", runtimeFile("mesh/one_part"));
        fixture.http.serve("/material/red", runtimeFile("material/red"));
        fixture.http.serve("/material/blue", runtimeFile("material/blue"));
        // The lines read here are thrown away, so each test's log checks compare only what the
        // test itself caused.
        log.lines();
    }

    SceneSnapshot snapshot() const {
        return {context.scene.materials.count, context.scene.objects.size(),
                context.scene.objects.data(),  context.scene.vertices.size(),
                context.scene.vertices.data(), context.object_cache.entry_count,
                fixture.memory.persistent.offset, fixture.memory.scratch.offset};
    }

    // The miss's working storage comes from the fixture's scratch arena. The result is the scene
    // object index for the mesh.
    [[nodiscard]] lib::Result<std::uint32_t> ensure(std::uint16_t mesh_id,
                                      std::optional<std::uint32_t> expected_hash) {
        return runtime::ensureMeshObjectCached(context, fixture.memory.scratch, mesh_id,
                                               expected_hash);
    }

    RuntimeFixture fixture;
    // Declared after fixture, so this reference binds to a fixture already built.
    runtime::ClientContext& context = fixture.context;
    LogCapture log;
};

TEST_F(MeshCache, AHitReturnsTheSameObjectWithoutFetchingOrChecking) {
    // The first request is a miss: it fetches the mesh and its one material and makes scene object
    // 0.
    const auto first = ensure(1, assetHash("mesh/one_part"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(fixture.http.requestCount("/mesh/room"), 1u);
    EXPECT_EQ(fixture.http.requestCount("/material/red"), 1u);
    EXPECT_EQ(context.scene.objects.size(), 1u);
    EXPECT_EQ(context.scene.materials.count, 1u);
    EXPECT_TRUE(checkRuntimeInvariants(context));

    // A different (even zero) expected hash does not matter on a hit.
    const std::size_t requests = fixture.http.requestCount();
    const SceneSnapshot before = snapshot();
    EXPECT_EQ(ensure(1, 0), first);
    EXPECT_EQ(ensure(1, 0xDEADBEEF), first);
    EXPECT_EQ(fixture.http.requestCount(), requests);
    EXPECT_EQ(snapshot(), before);
    // Each of the three ensure calls for mesh 1 counts one reference.
    EXPECT_EQ(context.object_cache.entries[0].reference_count, 3u);
    EXPECT_EQ(context.object_cache.entries[0].mesh_id, 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

TEST_F(MeshCache, ANinthDistinctMeshIsRefusedBeforeAnyFetch) {
    // Only meshes 1 to 3 have names the server can serve: they are fetched, and five more
    // entries, sharing their objects, fill the cache.
    fixture.http.serve("/mesh/framed_mirror", runtimeFile("mesh/one_part"));
    fixture.http.serve("/mesh/avatar", runtimeFile("mesh/one_part"));
    fixture.http.serve("/mesh/", runtimeFile("mesh/one_part"));
    const std::uint32_t hash = assetHash("mesh/one_part");
    for (std::uint16_t id = 1; id <= 3; ++id) {
        // Each fetched mesh gets the next object index, 0 to 2.
        EXPECT_EQ(ensure(id, hash), id - 1u) << "mesh " << id;
        ASSERT_TRUE(checkRuntimeInvariants(context));
    }
    for (std::uint16_t id = 4; id <= 8; ++id) {
        // Entries 4 to 8 point at objects 0, 1, 2, 0, 1 by (id - 1) % 3, each with one reference.
        // Mesh 5 therefore maps to object 1, which the hit below expects.
        context.object_cache.entries[id - 1] = {(id - 1u) % 3, 1, id, true};
    }
    context.object_cache.entry_count = 8;
    ASSERT_TRUE(checkRuntimeInvariants(context));
    const std::size_t requests = fixture.http.requestCount();
    const SceneSnapshot before = snapshot();
    // The ninth distinct id is refused from the count alone. No request is made and the snapshot
    // is unchanged.
    EXPECT_EQ(ensure(9, hash).error(), lib::Error::ObjectCacheFull);
    EXPECT_EQ(fixture.http.requestCount(), requests);
    EXPECT_EQ(log.lines(), lines({"object cache full count=8"}));
    EXPECT_EQ(snapshot(), before);
    // Every cached mesh is still a hit.
    EXPECT_EQ(ensure(5, 0), 1u);
    EXPECT_EQ(fixture.http.requestCount(), requests);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

TEST_F(MeshCache, EveryPartFetchesAndAddsItsMaterialAnew) {
    fixture.http.serve("/mesh/room", runtimeFile("mesh/three_parts_same_material"));
    // The file has three parts on the same material.
    const auto object = ensure(1, assetHash("mesh/three_parts_same_material"));
    ASSERT_TRUE(object.has_value());
    // Red is fetched and added once per part, so the table gains three copies and the draws use 0,
    // 1 and 2.
    EXPECT_EQ(fixture.http.requestCount("/material/red"), 3u);
    EXPECT_EQ(context.scene.materials.count, 3u);
    const auto& draws = context.scene.objects[*object].draws;
    ASSERT_EQ(draws.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(draws[i].material_index, i);
        // Each part has 3 vertices, so parts start at 0, 3 and 6.
        EXPECT_EQ(draws[i].range.first_vertex, 3 * i);
        EXPECT_EQ(draws[i].range.vertex_count, 3u);
        EXPECT_EQ(context.scene.materials.color[i].r, 1.0f);
    }
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

TEST_F(MeshCache, AMeshWithoutPartsFetchesNoMaterial) {
    fixture.http.serve("/mesh/avatar", runtimeFile("mesh/no_parts"));
    const auto object = ensure(3, assetHash("mesh/no_parts"));
    ASSERT_TRUE(object.has_value());
    // The single request is the mesh itself; a partless mesh asks for no material.
    EXPECT_EQ(fixture.http.requestCount(), 1u);
    EXPECT_TRUE(context.scene.objects[*object].draws.empty());
    EXPECT_EQ(context.scene.objects[*object].vertices.size(), 3u);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

// The mend: a failed miss gives back the materials it entered, so the avatar's retries every
// frame cannot fill the 32-entry table and end the client with ArenaFull.
TEST_F(MeshCache, AFailedLaterMaterialLeavesTheSceneAndCacheAsTheyWere) {
    ASSERT_TRUE(ensure(1, assetHash("mesh/one_part")).has_value());
    fixture.http.serve("/mesh/framed_mirror", runtimeFile("mesh/two_materials"));
    fixture.http.fail("/material/blue");
    log.lines();
    const SceneSnapshot before = snapshot();
    // Each attempt fetches the mesh and its first material, red, again and adds red before blue
    // fails. The snapshot must still match afterwards, so that red is given back.
    for (int attempt = 0; attempt < 40; ++attempt) {
        EXPECT_EQ(ensure(2, assetHash("mesh/two_materials")).error(),
                  lib::Error::MaterialFetchFailed);
        ASSERT_EQ(snapshot(), before) << "attempt " << attempt;
        ASSERT_TRUE(checkRuntimeInvariants(context));
    }
    EXPECT_EQ(fixture.http.requestCount("/mesh/framed_mirror"), 40u);
    // 41 red requests: one for mesh 1 plus one per failed attempt.
    EXPECT_EQ(fixture.http.requestCount("/material/red"), 41u);
    EXPECT_EQ(fixture.http.requestCount("/material/blue"), 1u); // then held
    const auto logged = log.lines();
    // The first attempt logs two lines, the fetch failure and the material failure. The 39 held
    // attempts log one each: 2 + 39 = 41.
    ASSERT_EQ(logged.size(), 41u);
    EXPECT_EQ(logged[0], "content fetch failed path=/material/blue hold_ms=1000");
    EXPECT_EQ(logged[1], "material fetch failed id=3");

    // Once the material is there and its hold is over, the same mesh loads and takes two new
    // materials.
    fixture.http.failing.clear();
    // Moving the fake clock on by its frequency is what the test relies on to pass the 1000 ms
    // hold.
    fixture.clock.now += runtime_harness::FakeClock::frequency;
    // The mesh becomes object 1 and adds red at index 1 and blue at index 2, next to mesh 1's red
    // at 0. Its second draw therefore uses material 2, whose blue is 1.
    EXPECT_EQ(ensure(2, assetHash("mesh/two_materials")), 1u);
    EXPECT_EQ(context.scene.materials.count, 3u);
    EXPECT_EQ(context.scene.objects[1].draws[1].material_index, 2u);
    EXPECT_EQ(context.scene.materials.color[2].b, 1.0f);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

struct MissFailure {
    const char* what;
    // The named file is served as mesh 3's body.
    const char* mesh;       // served as "/mesh/avatar" (mesh 3)
    std::uint32_t expected; // 0: the served file's asset hash
    lib::Error error;
    std::vector<std::string> lines;
};

TEST_F(MeshCache, FailedMissesReportTheirStepAndChangeNothing) {
    const Bytes one_part = runtimeFile("mesh/one_part");
    const MissFailure cases[] = {
        {"expected hash 0 on a mesh with a body", "mesh/one_part", 1, lib::Error::MeshHashFailed,
         {"mesh hash 0x00000000/" + content_serving::hex(assetHash("mesh/one_part")) +
          " id=3 len=" + std::to_string(one_part.size())}},
        {"a part without vertices", "mesh/part_without_vertices", 0, lib::Error::MeshParseFailed,
         {"mesh load to scene failed id=3 err=MeshParseFailed"}},
        {"a material that does not parse", "mesh/one_part", 0, lib::Error::MaterialLoadFailed,
         {"material load failed len=30"}},
        {"a mesh that does not parse", "mesh/version_2", 0, lib::Error::MeshParseFailed,
         {"mesh parse failed id=3 len=" + std::to_string(one_part.size())}},
    };
    for (const MissFailure& row : cases) {
        SCOPED_TRACE(row.what);
        // Each row replaces the avatar body, and the material row also swaps red for a short
        // material. Every row must log exactly its one line and leave the snapshot as it was.
        fixture.http.serve("/mesh/avatar", runtimeFile(row.mesh));
        fixture.http.serve("/material/red", row.error == lib::Error::MaterialLoadFailed
                                                ? runtimeFile("material/short")
                                                : runtimeFile("material/red"));
        // expected 1 selects an expected hash of 0; any other value uses the served file's own
        // hash.
        const std::uint32_t expected = row.expected == 1 ? 0 : assetHash(row.mesh);
        const SceneSnapshot before = snapshot();
        EXPECT_EQ(ensure(3, expected).error(), row.error);
        EXPECT_EQ(log.lines(), row.lines);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(checkRuntimeInvariants(context));
    }
}

TEST_F(MeshCache, AFullMaterialTableIsAMaterialLoadFailure) {
    // 32 materials fill the table before the miss.
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(client::render::scene::addMaterial(context.scene, {{0, 0, 0, 1}}, 0));
    }
    // The mesh loads, but its red material has no room. That is reported as a material load
    // failure, and nothing is cached.
    EXPECT_EQ(ensure(1, assetHash("mesh/one_part")).error(), lib::Error::MaterialLoadFailed);
    EXPECT_EQ(log.lines(), lines({"material load failed len=36"}));
    EXPECT_EQ(context.scene.materials.count, 32u);
    EXPECT_EQ(context.object_cache.entry_count, 0u);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

TEST_F(MeshCache, TheMissWorkingStorageComesFromTheScratchArena) {
    // Too little scratch for the mesh buffer: the miss stops before fetching anything.
    std::vector<std::uint64_t> small(100 * 1024 / 8);
    lib::memory::arena::Arena scratch = lib::memory::arena::initialize(
        std::span(reinterpret_cast<std::uint8_t*>(small.data()), small.size() * 8));
    EXPECT_EQ(runtime::ensureMeshObjectCached(context, scratch, 1, assetHash("mesh/one_part"))
                  .error(),
              lib::Error::ArenaFull);
    // The miss takes its scratch before any request, so nothing is fetched when the take fails.
    EXPECT_EQ(fixture.http.requestCount(), 0u);
    EXPECT_EQ(log.lines(), lines({"arena full"}));
    // The failed miss leaves this arena's offset at 0.
    EXPECT_EQ(scratch.offset, 0u);
    // With start-up's scratch the same miss succeeds and hands all of it back.
    EXPECT_TRUE(ensure(1, assetHash("mesh/one_part")).has_value());
    // A successful miss also gives its scratch back, ending at offset 0.
    EXPECT_EQ(fixture.memory.scratch.offset, 0u);
}

TEST_F(MeshCache, WithoutAnExpectedHashOnlyTheContentIndexChecksTheMesh) {
    // With no expected hash and no index entry, the mesh is taken unchecked and nothing is logged.
    EXPECT_EQ(ensure(1, std::nullopt), 0u);
    EXPECT_TRUE(log.lines().empty());
    // An index entry that the served mesh does not match still refuses it.
    context.content_index_entries[0] = {common::content::asset_type::AssetType::mesh, 2, 0x1234};
    context.content_index_count = 1;
    fixture.http.serve("/mesh/framed_mirror", runtimeFile("mesh/one_part"));
    EXPECT_EQ(ensure(2, std::nullopt).error(), lib::Error::MeshHashFailed);
    EXPECT_EQ(log.lines(), lines({"mesh hash mismatch id=2"}));
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

// Reuses the MeshCache fixture for its arenas, context and log, calling the loaders directly.
class ContentLoaders : public MeshCache {};

TEST_F(ContentLoaders, DrawsTakeTheGivenMaterialsAndZeroPastTheList) {
    const Bytes mesh = runtimeFile("mesh/three_parts_same_material");
    // Two materials for three parts.
    const std::uint32_t materials[] = {7, 9};
    const auto object = client::content::mesh_loader::loadMeshToScene(
        fixture.memory.persistent, fixture.memory.scratch, mesh, materials);
    ASSERT_TRUE(object.has_value());
    ASSERT_EQ(object->draws.size(), 3u);
    EXPECT_EQ(object->draws[0].material_index, 7u);
    EXPECT_EQ(object->draws[1].material_index, 9u);
    // The third part has no listed material and falls back to 0.
    EXPECT_EQ(object->draws[2].material_index, 0u);
    EXPECT_EQ(object->draws[2].range.first_vertex, 6u);
    ASSERT_EQ(object->vertices.size(), 9u);
    EXPECT_EQ(object->vertices[3].position[0], 2.0f);
    // The loader gives back all the scratch it used.
    EXPECT_EQ(fixture.memory.scratch.offset, 0u);
}

TEST_F(ContentLoaders, MaterialsEnterWithTheWhiteTexture) {
    const auto index =
        client::content::material_loader::loadMaterialToScene(context.scene, runtimeFile("material/blue"));
    // The first material enters at index 0 with texture 0, the white one.
    ASSERT_EQ(index, 0u);
    EXPECT_EQ(context.scene.materials.texture_index[0], 0u);
    EXPECT_EQ(context.scene.materials.color[0].b, 1.0f);
    // A short file is refused and adds nothing to the table.
    EXPECT_FALSE(client::content::material_loader::loadMaterialToScene(
        context.scene, runtimeFile("material/short")));
    EXPECT_EQ(context.scene.materials.count, 1u);
}

TEST_F(ContentLoaders, PrefabPartsComeInFileOrderCutToTheOutput) {
    using client::content::prefab_loader::PrefabPartInstance;
    using common::content::asset_type::AssetType;
    const Bytes prefab = runtimeFile("prefab/two_meshes");
    std::array<PrefabPartInstance, 32> output{};
    // The parts are decoded in file order into output, and the result views output's first
    // elements.
    const auto parts = client::content::prefab_loader::decodePrefabParts(prefab, output);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ(parts->data(), output.data());
    EXPECT_EQ((*parts)[0].typed_asset, AssetType::mesh);
    EXPECT_EQ((*parts)[0].asset_hash, assetHash("mesh/one_part"));
    EXPECT_EQ((*parts)[1].typed_asset, AssetType::material);
    EXPECT_EQ((*parts)[1].asset_id, 8);
    EXPECT_EQ((*parts)[2].local_position_y, 2.0f);
    EXPECT_EQ((*parts)[2].local_orientation.w, 1.0f);
    EXPECT_EQ((*parts)[3].typed_asset, AssetType::prefab);

    std::array<PrefabPartInstance, 2> two{};
    // A two-slot output cuts the four parts to two without failing.
    EXPECT_EQ(client::content::prefab_loader::decodePrefabParts(prefab, two)->size(), 2u);
    // A file that does not decode gives an empty result.
    EXPECT_FALSE(client::content::prefab_loader::decodePrefabParts(runtimeFile("prefab/broken"), output));
}

} // namespace
