// Decoded chunks becoming scene instances and leaving again: the upload queue's pace, the
// skip rule, the rollback of a failing chunk, unloading with the renumbering of every holder
// of instance indices, and the purge of queued copies of an unloaded chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "client/chunk_load_result.hpp"
#include "client/content_serving.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_content.hpp"
#include "lib/string.hpp"

namespace {

using common::spatial::chunk::ChunkID;
using content_serving::assetHash;
using content_serving::bodyHash;
using content_serving::lines;
using content_serving::runtimeFile;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::RuntimeFixture;
namespace runtime = client::runtime;

// Builds the chunk's path segment from its signed coordinates joined by underscores, so {1, 0, -1}
// becomes "1_0_-1" and its body is served at "/chunk/1_0_-1".
std::string slug(ChunkID id) {
    return std::to_string(id.x) + "_" + std::to_string(id.y) + "_" + std::to_string(id.z);
}

// Each test gets a fresh RuntimeFixture whose HTTP stub already serves mesh 1, the red material
// and the spawn prefab; a test adds its chunk bodies through request and steps the queue through
// process.
class ChunkApplication : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.http.serve("/mesh/room", runtimeFile("mesh/one_part"));
        fixture.http.serve("/material/red", runtimeFile("material/red"));
        fixture.http.serve("/prefab/spawn", runtimeFile("prefab/two_meshes"));
    }

    // Serves the chunk body before requestChunkLoad fetches it, and passes the body's hash so the
    // load can check what it got; the chunk then waits in the pending queue until process or a
    // drain applies it.
    void request(ChunkID id, const std::string& name) {
        fixture.http.serve("/chunk/" + slug(id), runtimeFile(name));
        ASSERT_TRUE(runtime::requestChunkLoad(context, id, bodyHash(name)));
        ASSERT_TRUE(checkRuntimeInvariants(context));
    }

    // Runs one step of the upload queue. The invariants are checked even when the step fails, and
    // the result is handed back so each test can tell a skipped chunk, which still succeeds, from
    // a real error.
    [[nodiscard]] lib::Result<void> process() {
        const lib::Result<void> result = runtime::processUploadQueue(context, fixture.memory.scratch);
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return result;
    }

    // The avatar's instance of mesh 1, as the avatar code adds it.
    void addAvatar() {
        const auto object =
            runtime::ensureMeshObjectCached(context, fixture.memory.scratch, 1, assetHash("mesh/one_part"));
        ASSERT_TRUE(object.has_value());
        const auto index = client::render::scene::addInstance(
            context.scene, *object, lib::math::matrix4::identity());
        ASSERT_TRUE(index.has_value());
        // The index recorded here is a holder that unloading and rollback must keep pointing at
        // the same instance.
        context.avatar_instance_index = *index;
        context.has_avatar_instance = true;
        ASSERT_TRUE(checkRuntimeInvariants(context));
    }

    // Null when the chunk is not among the loaded ones, which the skip tests rely on.
    const runtime::LoadedChunk* loaded(ChunkID id) {
        return runtime::findLoadedChunk(context.chunk_state, id);
    }

    RuntimeFixture fixture;
    runtime::ClientContext& context = fixture.context;
    LogCapture log;
};

// Elements 12 to 14 are read as the translation, the layout the pose checks below rely on.
void expectTranslation(const lib::math::matrix4::Matrix4& m, float x, float y, float z) {
    EXPECT_NEAR(m[12], x, 1e-4f);
    EXPECT_NEAR(m[13], y, 1e-4f);
    EXPECT_NEAR(m[14], z, 1e-4f);
}

TEST_F(ChunkApplication, EntitiesBecomeInstancesAtTheirWorldPoses) {
    request({1, 0, -1}, "chunk/two_entities");
    // Taking the lines empties the capture, so the next check sees only what the queue step logs
    // and not the request's own lines.
    log.lines();
    ASSERT_TRUE(process());
    EXPECT_EQ(log.lines(), lines({"chunk loaded (1,0,-1)"}));
    EXPECT_TRUE(context.pending_gpu_upload);
    const runtime::LoadedChunk* chunk = loaded({1, 0, -1});
    ASSERT_NE(chunk, nullptr);
    // Two entities, each with two mesh parts; the material and prefab parts add nothing.
    ASSERT_EQ(chunk->instance_count, 4u);
    ASSERT_EQ(context.scene.instances.count, 4u);
    // Each entity's two mesh parts share its id, so instances 0 and 1 belong to the first entity
    // and 2 and 3 to the second.
    const std::uint32_t ids[] = {0x80000001, 0x80000001, 0x80000002, 0x80000002};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunk->instances[i].instance_index, i);
        EXPECT_EQ(chunk->instances[i].entity_id, ids[i]);
    }
    // Chunk origin (64, 0, -64); entities at (1, 0, 0) and (2, 0, 0.5) m; the second part
    // sits 2 m up in the prefab, which the second entity's yaw leaves where it is.
    const auto& matrices = context.scene.instances.model_matrix;
    // Worked: 64 + 1 = 65 and -64 + 0 = -64 for the first entity, 64 + 2 = 66 and -64 + 0.5 =
    // -63.5 for the second, and each second part adds 2 to y.
    expectTranslation(matrices[0], 65.0f, 0.0f, -64.0f);
    expectTranslation(matrices[1], 65.0f, 2.0f, -64.0f);
    expectTranslation(matrices[2], 66.0f, 0.0f, -63.5f);
    expectTranslation(matrices[3], 66.0f, 2.0f, -63.5f);
    // An unrotated basis keeps element 0 at 1; after the quarter turn, cos 90° puts 0 there and
    // the sine lands in element 8, whose sign depends on the turn's direction, hence the absolute
    // value.
    EXPECT_NEAR(matrices[0][0], 1.0f, 1e-6f);
    EXPECT_NEAR(matrices[2][0], 0.0f, 1e-6f); // a quarter turn about +Y
    EXPECT_NEAR(std::fabs(matrices[2][8]), 1.0f, 1e-6f);
    // The mesh is fetched once, the prefab once per entity.
    EXPECT_EQ(fixture.http.requestCount("/mesh/room"), 1u);
    EXPECT_EQ(fixture.http.requestCount("/prefab/spawn"), 2u);
    // Four instances made from the cached object in entry 0 leave its count at 4.
    EXPECT_EQ(context.object_cache.entries[0].reference_count, 4u);
}

// The flag is cleared before each step so each check sees only that step's effect; the fourth step
// finds the queue empty, sets nothing and logs nothing.
TEST_F(ChunkApplication, OneChunkBecomesReadyPerUpdateInQueueOrder) {
    for (std::int16_t x = 0; x < 3; ++x) {
        request({x, 0, 0}, "chunk/one_entity");
    }
    log.lines();
    for (std::int16_t x = 0; x < 3; ++x) {
        context.pending_gpu_upload = false;
        ASSERT_TRUE(process());
        EXPECT_EQ(log.lines(), lines({"chunk loaded (" + std::to_string(x) + ",0,0)"}));
        EXPECT_TRUE(context.pending_gpu_upload);
        EXPECT_EQ(context.chunk_state.loaded_count, x + 1u);
    }
    context.pending_gpu_upload = false;
    ASSERT_TRUE(process());
    EXPECT_FALSE(context.pending_gpu_upload);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ChunkApplication, DrainingAppliesEveryPendingChunk) {
    // Even x get one entity with two parts and odd x none, so x = 0, 2, 4 give 3 × 2 = 6 instances
    // across five loaded chunks.
    for (std::int16_t x = 0; x < 5; ++x) {
        request({x, 0, 0}, x % 2 == 0 ? "chunk/one_entity" : "chunk/no_entities");
    }
    // Draining empties both the pending and the ready lists, while process applies at most one
    // chunk per call.
    ASSERT_TRUE(runtime::drainPendingUploads(context, fixture.memory.scratch));
    EXPECT_TRUE(checkRuntimeInvariants(context));
    EXPECT_EQ(context.chunk_state.loaded_count, 5u);
    EXPECT_EQ(context.upload_queue_state.pending_count, 0u);
    EXPECT_EQ(context.upload_queue_state.ready_count, 0u);
    EXPECT_EQ(context.scene.instances.count, 6u);
}

// Nine chunk slots: nine steps fill them, and the tenth step skips chunk 9 yet still returns
// success.
TEST_F(ChunkApplication, ATenthChunkFindsNoSlot) {
    for (std::int16_t x = 0; x < 10; ++x) {
        request({x, 0, 0}, "chunk/no_entities");
    }
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(process());
    }
    log.lines();
    ASSERT_TRUE(process());
    EXPECT_EQ(log.lines(), lines({"chunk skipped id=(9,0,0) err=ChunkSlotsFull"}));
    EXPECT_EQ(context.chunk_state.loaded_count, 9u);
    EXPECT_EQ(loaded({9, 0, 0}), nullptr);
}

// Two entities of a nine-mesh prefab: the seventeenth part is over the chunk's own limit;
// with the avatar's instance in the scene, the scene's table fills first. Either way the
// chunk is left out whole and waits under a hold of its own, and the session goes on.
TEST_F(ChunkApplication, AChunkOverSixteenInstancesOrWithoutRoomInTheSceneIsLeftOutWhole) {
    // Two entities of this nine-mesh prefab give 2 × 9 = 18 parts, two over the chunk's sixteen.
    fixture.http.serve("/prefab/avatar", runtimeFile("prefab/nine_meshes"));
    struct Row {
        bool avatar;
        ChunkID id;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {false, {0, 0, 0}, {"chunk skipped id=(0,0,0) err=ChunkInstancesFull"}},
        {true, {1, 0, 0}, {"chunk skipped id=(1,0,0) err=ArenaFull"}},
    };
    for (const Row& row : rows) {
        // The same context twice: the skipped chunk left nothing behind to clear.
        SCOPED_TRACE(row.avatar ? "with the avatar's instance" : "alone");
        if (row.avatar) {
            addAvatar();
        }
        // Alone the count before is 0; with the avatar it is 1, and a skipped chunk must leave
        // exactly that many instances.
        const std::uint32_t count_before = context.scene.instances.count;
        request(row.id, "chunk/prefab_3_twice");
        log.lines();
        EXPECT_TRUE(process());
        EXPECT_EQ(log.lines(), row.lines);
        EXPECT_EQ(context.scene.instances.count, count_before);
        // Each instance of the one-part mesh has one submit, so the submit count matches the
        // instance count.
        EXPECT_EQ(context.scene.submits.count, count_before);
        EXPECT_EQ(context.avatar_instance_index, 0u);
        EXPECT_EQ(loaded(row.id), nullptr);
        // The chunk is to blame, not the prefab it shares with others.
        EXPECT_FALSE(client::fetch_backoff::mayFetch(context.content_holds, runtime::chunkPathKey(row.id)));
        EXPECT_TRUE(client::fetch_backoff::mayFetch(context.content_holds, runtime::prefabPathKey(3)));
    }
}

// A full submit table fails addInstance after it has added the instance and some of its
// submits: that instance is the chunk's too and goes with the rest, and the chunk is left out
// like one that finds no room for an instance.
TEST_F(ChunkApplication, AFullSubmitTableTakesBackTheHalfAddedInstanceToo) {
    // Mesh 1 cached with three parts: ten instances fill 30 submits, the eleventh overflows.
    fixture.http.serve("/mesh/room", runtimeFile("mesh/three_parts_same_material"));
    // Caching mesh 1 as the three-part body first means the chunk's instances reuse that object,
    // each adding three submits, so the submit table overflows partway through one addInstance
    // call.
    ASSERT_TRUE(runtime::ensureMeshObjectCached(context, fixture.memory.scratch, 1,
                                                assetHash("mesh/three_parts_same_material")));
    fixture.http.serve("/prefab/avatar", runtimeFile("prefab/nine_meshes"));
    request({0, 0, 0}, "chunk/prefab_3_twice");
    log.lines();
    EXPECT_TRUE(process());
    // Both counts return to 0: every instance the chunk added, including the one whose submits
    // were only partly added, is removed.
    EXPECT_EQ(log.lines(), lines({"chunk skipped id=(0,0,0) err=ArenaFull"}));
    EXPECT_EQ(context.scene.instances.count, 0u);
    EXPECT_EQ(context.scene.submits.count, 0u);
    EXPECT_EQ(loaded({0, 0, 0}), nullptr);
}

TEST_F(ChunkApplication, AFailingEntityTakesBackWhatTheChunkAddedAndNothingElse) {
    // Each row serves a different body, or none, at "/prefab/spawn", so the second entity fails at
    // a different step after the first entity's prefab has placed its instances.
    struct Row {
        const char* what;
        const char* second_prefab; // served for the second entity's prefab 1
        std::vector<std::string> lines;
        const char* healthy; // fetched whole and usable: no hold may fall on it
    };
    const Row rows[] = {
        {"prefab fetch", nullptr,
         {"content fetch failed path=/prefab/spawn hold_ms=1000", "prefab fetch failed id=1",
          "chunk skipped id=(0,0,0) err=PrefabFetchFailed"},
         "/material/red"},
        {"mesh fetch", "prefab/mesh_2",
         {"content fetch failed path=/mesh/framed_mirror hold_ms=1000", "mesh fetch failed id=2",
          "chunk skipped id=(0,0,0) err=MeshFetchFailed"},
         "/prefab/spawn"},
        // Nothing is asked for a mesh without a name, though "/mesh/" would answer; the
        // prefab fetched just before it is not to blame.
        {"mesh without a name", "prefab/mesh_9",
         {"mesh fetch failed id=9", "chunk skipped id=(0,0,0) err=MeshFetchFailed"},
         "/prefab/spawn"},
    };
    // The first entity's prefab 2 ("/prefab/") adds two instances before the second fails.
    fixture.http.serve("/prefab/", runtimeFile("prefab/two_meshes"));
    // "/mesh/" answers so that a request for a mesh with an empty name would succeed; the request
    // count checked later shows none is made.
    fixture.http.serve("/mesh/", runtimeFile("mesh/one_part"));
    // The avatar takes instance 0 and entity slot 3 instance 1 before the chunk arrives, so a
    // correct rollback leaves exactly two instances with both indices unchanged.
    addAvatar();
    context.entity_table.slots[3].has_instance = true;
    context.entity_table.slots[3].instance_index =
        *client::render::scene::addInstance(context.scene, 0, lib::math::matrix4::identity());
    ASSERT_TRUE(checkRuntimeInvariants(context));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The previous row's failure put a hold on the chunk's path; clearing it lets the same
        // chunk be requested again.
        client::fetch_backoff::clear(context.content_holds); // no row waits for another's hold
        // Erasing the body first makes the row without a second prefab fail its fetch.
        fixture.http.bodies.erase("/prefab/spawn");
        if (row.second_prefab != nullptr) {
            fixture.http.serve("/prefab/spawn", runtimeFile(row.second_prefab));
        }
        request({0, 0, 0}, "chunk/two_prefabs");
        log.lines();
        ASSERT_TRUE(process());
        EXPECT_EQ(log.lines(), row.lines);
        EXPECT_EQ(context.scene.instances.count, 2u);
        EXPECT_EQ(context.avatar_instance_index, 0u);
        EXPECT_EQ(context.entity_table.slots[3].instance_index, 1u);
        EXPECT_EQ(context.chunk_state.loaded_count, 0u);
        EXPECT_FALSE(context.pending_gpu_upload);
        EXPECT_EQ(fixture.http.requestCount("/mesh/"), 0u);
        // A path fetched whole must stay fetchable: holds fall only on what failed and on the
        // chunk.
        EXPECT_TRUE(client::fetch_backoff::mayFetch(
            context.content_holds, client::fetch_backoff::pathKey(lib::string::asBytes(row.healthy))));
    }
}

TEST_F(ChunkApplication, APrefabThatDoesNotParsePlacesNothingSilently) {
    // The broken body sits at "/prefab/", the first entity's prefab 2.
    fixture.http.serve("/prefab/", runtimeFile("prefab/broken"));
    request({0, 0, 0}, "chunk/two_prefabs");
    log.lines();
    ASSERT_TRUE(process());
    // No prefab failure line is logged; the chunk loads with only the second entity's two
    // instances, both with id 0x80000002.
    EXPECT_EQ(log.lines(), lines({"chunk loaded (0,0,0)"}));
    const runtime::LoadedChunk* chunk = loaded({0, 0, 0});
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk->instance_count, 2u);
    EXPECT_EQ(chunk->instances[0].entity_id, 0x80000002u);
}

TEST_F(ChunkApplication, APrefabWithTheWrongHashSkipsTheChunk) {
    // The chunk names prefab 1 with its asset hash XOR 1, so the expected value differs from the
    // served body's hash in the lowest bit; the log reports that expected hash and the body's
    // length.
    request({0, 0, 0}, "chunk/wrong_prefab_hash");
    log.lines();
    ASSERT_TRUE(process());
    EXPECT_EQ(log.lines(),
              lines({"prefab hash failed expected=" +
                         content_serving::hex(assetHash("prefab/two_meshes") ^ 1) + " len=" +
                         std::to_string(runtimeFile("prefab/two_meshes").size()),
                     "chunk skipped id=(0,0,0) err=PrefabHashFailed"}));
    EXPECT_EQ(context.chunk_state.loaded_count, 0u);
}

TEST_F(ChunkApplication, AChunkQueuedTwiceIsAppliedOnce) {
    request({0, 0, 0}, "chunk/one_entity");
    // The second request finds the body in the cache and still queues a second copy.
    request({0, 0, 0}, "chunk/one_entity");
    EXPECT_EQ(context.upload_queue_state.pending_count, 2u);
    EXPECT_EQ(fixture.http.requestCount("/chunk/0_0_0"), 1u); // the second came from the cache
    log.lines();
    ASSERT_TRUE(process());
    // The second step finds the chunk already loaded and applies nothing, logs nothing and adds no
    // instances.
    ASSERT_TRUE(process());
    EXPECT_EQ(log.lines(), lines({"chunk loaded (0,0,0)"}));
    EXPECT_EQ(context.scene.instances.count, 2u);
    EXPECT_EQ(context.chunk_state.loaded_count, 1u);
}

// Chunk A holds instances 0 to 2 and B 3 and 4, an entity slot 5 and the avatar 6.
TEST_F(ChunkApplication, UnloadingRenumbersEveryHolder) {
    ASSERT_TRUE(runtime::ensureMeshObjectCached(context, fixture.memory.scratch, 1,
                                                assetHash("mesh/one_part")));
    // Each instance's x translation holds its original index, so after compaction
    // model_matrix[i][12] tells which instance now sits at i.
    for (int i = 0; i < 7; ++i) {
        auto matrix = lib::math::matrix4::identity();
        matrix[12] = static_cast<float>(i);
        ASSERT_EQ(client::render::scene::addInstance(context.scene, 0, matrix), i);
    }
    auto& state = context.chunk_state;
    // Loaded entries are filled by hand: instance count, (instance index, entity id) pairs, chunk
    // id and a flag.
    state.loaded[0] = {3, {{{0, 0x80000001}, {1, 0x80000002}, {2, 0x80000003}}}, {0, 0, 0}, true};
    state.loaded[1] = {2, {{{3, 0x80000001}, {4, 0x80000002}}}, {1, 0, 0}, true};
    state.loaded_count = 2;
    context.entity_table.slots[7].has_instance = true;
    context.entity_table.slots[7].instance_index = 5;
    context.avatar_instance_index = 6;
    context.has_avatar_instance = true;
    // The count is expected to fall by one per unloaded chunk: 2, then 1, then 0.
    context.object_cache.entries[0].reference_count = 2;
    ASSERT_TRUE(checkRuntimeInvariants(context));
    log.lines();

    // Unloading is handed every holder of instance indices, since removing instances shifts all
    // later indices down.
    runtime::unloadChunk(context.object_cache, state, context.upload_queue_state, context.scene,
                         {0, 0, 0}, context.avatar_instance_index, context.has_avatar_instance,
                         context.entity_table);

    EXPECT_EQ(log.lines(), lines({"chunk unloaded (0,0,0)"}));
    EXPECT_TRUE(checkRuntimeInvariants(context));
    // Worked: removing 0 to 2 shifts 3, 4, 5, 6 down by three to 0, 1, 2, 3, so B's instances
    // become 0 and 1, slot 7 goes from 5 to 2 and the avatar from 6 to 3.
    EXPECT_EQ(context.scene.instances.count, 4u);
    ASSERT_EQ(state.loaded_count, 1u);
    // B's entry moves down into loaded[0], keeping the loaded list packed.
    EXPECT_EQ(state.loaded[0].chunk_id.x, 1);
    EXPECT_EQ(state.loaded[0].instances[0].instance_index, 0u);
    EXPECT_EQ(state.loaded[0].instances[1].instance_index, 1u);
    EXPECT_EQ(state.loaded[0].instances[1].entity_id, 0x80000002u);
    EXPECT_EQ(context.entity_table.slots[7].instance_index, 2u);
    EXPECT_EQ(context.avatar_instance_index, 3u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // i + 3 recovers the original index from the translation; each one-part instance keeps its
        // single submit at the same position.
        EXPECT_EQ(context.scene.instances.model_matrix[i][12], static_cast<float>(i + 3));
        EXPECT_EQ(context.scene.submits.instance_index[i], i);
    }
    EXPECT_EQ(context.object_cache.entries[0].reference_count, 1u);

    // A chunk that is not loaded: nothing at all.
    runtime::unloadChunk(context.object_cache, state, context.upload_queue_state, context.scene,
                         {0, 0, 0}, context.avatar_instance_index, context.has_avatar_instance,
                         context.entity_table);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(context.scene.instances.count, 4u);
    EXPECT_EQ(context.object_cache.entries[0].reference_count, 1u);

    // The last loaded chunk.
    runtime::unloadChunk(context.object_cache, state, context.upload_queue_state, context.scene,
                         {1, 0, 0}, context.avatar_instance_index, context.has_avatar_instance,
                         context.entity_table);
    EXPECT_FALSE(runtime::hasLoadedChunk(state));
    // Removing B's 0 and 1 leaves the entity's and the avatar's instances; the avatar drops from 3
    // to 1.
    EXPECT_EQ(context.scene.instances.count, 2u);
    EXPECT_EQ(context.avatar_instance_index, 1u);
    EXPECT_EQ(context.object_cache.entries[0].reference_count, 0u);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

// The mend: a chunk unloaded while still pending or ready is never applied afterwards.
TEST_F(ChunkApplication, UnloadingDropsTheChunksQueuedCopies) {
    for (std::int16_t x = 0; x < 3; ++x) {
        request({x, 0, 0}, "chunk/one_entity");
    }
    // Moves one chunk, (0,0,0), from pending to ready, so both lists hold a copy to purge.
    client::upload_queue::promotePendingToReady(context.upload_queue_state, 1);
    auto unload = [&](ChunkID id) {
        runtime::unloadChunk(context.object_cache, context.chunk_state, context.upload_queue_state,
                             context.scene, id, context.avatar_instance_index,
                             context.has_avatar_instance, context.entity_table);
        EXPECT_TRUE(checkRuntimeInvariants(context));
    };
    log.lines();
    unload({0, 0, 0}); // ready
    unload({1, 0, 0}); // pending
    // Neither chunk was loaded, so unloading only purges its queued copy and logs nothing.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(context.upload_queue_state.ready_count, 0u);
    ASSERT_EQ(context.upload_queue_state.pending_count, 1u);
    EXPECT_EQ(context.upload_queue_state.pending[0].chunk_id.x, 2);
    // Of the three steps only one applies a chunk, chunk 2; the others find nothing.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(process());
    }
    EXPECT_EQ(log.lines(), lines({"chunk loaded (2,0,0)"}));
    EXPECT_EQ(context.chunk_state.loaded_count, 1u);

    // Nine chunks that left the horizon before being applied take no slot from later ones.
    for (std::int16_t x = 10; x < 19; ++x) {
        request({x, 0, 0}, "chunk/no_entities");
        unload({x, 0, 0});
    }
    // Eight more chunks plus chunk 2 make nine loaded, every slot; a purged copy applied here
    // would take a slot and chunk 27 would be skipped.
    for (std::int16_t x = 20; x < 28; ++x) {
        request({x, 0, 0}, "chunk/no_entities");
    }
    ASSERT_TRUE(runtime::drainPendingUploads(context, fixture.memory.scratch));
    EXPECT_EQ(context.chunk_state.loaded_count, 9u);
    EXPECT_NE(loaded({27, 0, 0}), nullptr);
}

TEST(ChunkSkipRule, ExactlyTheChunkAndContentFailuresAreSkippable) {
    const std::set<lib::Error> skippable = {
        lib::Error::ChunkEnqueueFailed,  lib::Error::ChunkFetchFailed,
        lib::Error::ChunkHashFailed,     lib::Error::MeshFetchFailed,
        lib::Error::MeshHashFailed,      lib::Error::MeshParseFailed,
        lib::Error::MaterialFetchFailed, lib::Error::MaterialHashFailed,
        lib::Error::MaterialLoadFailed,  lib::Error::PrefabFetchFailed,
        lib::Error::PrefabHashFailed,    lib::Error::ChunkSlotsFull,
        lib::Error::ChunkInstancesFull,
    };
    // The X-macro expands GAME_ERROR_LIST into one enumerator per entry, so the loop covers every
    // error the list defines.
    const lib::Error every_error[] = {
#define ERROR_ENTRY(name) lib::Error::name,
        GAME_ERROR_LIST(ERROR_ENTRY)
#undef ERROR_ENTRY
    };
    LogCapture log;
    // Counting matches and requiring 13 shows that each of the 13 errors in the set appears in the
    // list.
    std::size_t found = 0;
    for (const lib::Error err : every_error) {
        SCOPED_TRACE(lib::errorName(err));
        const bool expected = skippable.contains(err);
        found += expected ? 1 : 0;
        EXPECT_EQ(client::chunk_load_result::isSkippable(err), expected);
        // skipChunkFailure must agree with isSkippable and log a skip line only for a skippable
        // error.
        EXPECT_EQ(runtime::skipChunkFailure({-3, 4, -5}, err), expected);
        const auto logged = log.lines();
        if (expected) {
            EXPECT_EQ(logged, lines({"chunk skipped id=(-3,4,-5) err=" +
                                     std::string(lib::errorName(err))}));
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
    EXPECT_EQ(found, 13u);
}

TEST(RemoveMarkedInstances, InstancesPastTheMarksAreRemovedAndSubmitsFollow) {
    RuntimeFixture fixture;
    auto& context = fixture.context;
    fixture.http.serve("/mesh/room", runtimeFile("mesh/three_parts_same_material"));
    fixture.http.serve("/material/red", runtimeFile("material/red"));
    ASSERT_TRUE(runtime::ensureMeshObjectCached(context, fixture.memory.scratch, 1,
                                                assetHash("mesh/three_parts_same_material")));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client::render::scene::addInstance(context.scene, 0, lib::math::matrix4::identity()));
    }
    client::render::scene::setInstanceMaterial(context.scene, 2, 1);
    // Three marks for four instances: instance 0 is marked and instance 3, past the marks, is
    // removed as well, so old 1 and 2 become new 0 and 1.
    const bool marks[] = {true, false, false};
    std::array<std::uint32_t, 16> old_to_new;
    // Filling with 99 shows every entry is written: removed and unused entries, up to the last,
    // get 0.
    old_to_new.fill(99);
    runtime::removeMarkedInstances(context.scene, marks, old_to_new);
    EXPECT_EQ(context.scene.instances.count, 2u);
    EXPECT_EQ(old_to_new[0], 0u);
    EXPECT_EQ(old_to_new[1], 0u);
    EXPECT_EQ(old_to_new[2], 1u);
    EXPECT_EQ(old_to_new[3], 0u);
    EXPECT_EQ(old_to_new[15], 0u);
    // The override set on old instance 2 moves with it to index 1.
    EXPECT_EQ(context.scene.instances.has_material_override[1], 1);
    EXPECT_EQ(context.scene.instances.material_override[1], 1u);
    // Two instances of the three-part mesh keep 2 × 3 = 6 submits; submit 3 is the first of new
    // instance 1 and takes its override material.
    ASSERT_EQ(context.scene.submits.count, 6u);
    EXPECT_EQ(context.scene.submits.instance_index[3], 1u);
    EXPECT_EQ(context.scene.submits.material_index[3], 1u);
    EXPECT_TRUE(checkRuntimeInvariants(context));
}

} // namespace
