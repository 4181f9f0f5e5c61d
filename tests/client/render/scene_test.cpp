// Scene tables: packing and repacking (the 40 + 8 example, meshes whose first part starts
// later), full tables, the submit cap, sticky material overrides and the persistent
// arena's budget, with the runtime invariants checked after each step.
#include "client/render/scene.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "client/runtime_harness.hpp"
#include "lib/math/matrix4.hpp"

namespace {

namespace scene = client::render::scene;
using lib::vertex::Vertex;
using runtime_harness::checkRuntimeInvariants;

// A mesh as the loader hands it over: its own vertices (each marked with `tag` and its index,
// so a copy can be traced back) and parts relative to them.
struct Mesh {
    std::vector<Vertex> vertices;
    std::vector<scene::DrawCall> draws;
};

Mesh mesh(std::uint32_t vertex_count, std::vector<scene::DrawCall> draws, float tag) {
    Mesh m;
    for (std::uint32_t i = 0; i < vertex_count; ++i) {
        m.vertices.push_back(Vertex{{tag, static_cast<float>(i), 0.0f}, {0.0f, 0.0f}});
    }
    m.draws = std::move(draws);
    return m;
}

// The reference members s and arena are initialised after fixture because they are declared after
// it, so they always bind to the fixture built for this test.
class SceneTest : public ::testing::Test {
protected:
    runtime_harness::RuntimeFixture fixture;
    scene::Scene& s = fixture.context.scene;
    lib::memory::arena::Arena& arena = fixture.memory.persistent;

    // Builds the object in the persistent arena from the mesh's own vertices and draws, then
    // appends it as a prototype. The result is the new object's index or the first error. An error
    // from makeSceneObject is passed on unchanged, so a test sees that step's ArenaFull the same
    // way as one from the append.
    [[nodiscard]] lib::Result<std::uint32_t> append(const Mesh& m) {
        const auto object = scene::makeSceneObject(arena, m.vertices, m.draws);
        if (!object) return std::unexpected(object.error());
        return scene::appendObjectPrototype(s, arena, *object);
    }

    // Collects each draw's first_vertex in draw order. After an append these are offsets into the
    // packed s.vertices, not into the mesh's own vertices.
    std::vector<std::uint32_t> firstVertices(std::uint32_t object) const {
        std::vector<std::uint32_t> out;
        for (const scene::DrawCall& d : s.objects[object].draws) out.push_back(d.range.first_vertex);
        return out;
    }

    // The packed array holds `m`'s vertices at [start, start + size).
    void expectVerticesAt(const Mesh& m, std::size_t start) const {
        // ASSERT only returns from this helper, so a run past the packed array ends the check
        // before any out-of-range read.
        ASSERT_LE(start + m.vertices.size(), s.vertices.size());
        for (std::size_t i = 0; i < m.vertices.size(); ++i) {
            // Positions carry the mesh's tag and the vertex's own index, so a mismatch shows which
            // source vertex landed where.
            EXPECT_EQ(s.vertices[start + i].position, m.vertices[i].position) << "vertex " << start + i;
        }
    }

    // Adds count materials whose red is 0.1 * i, each on the white texture. The ith call is
    // expected to get index i.
    void addMaterials(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(scene::addMaterial(s, {{0.1f * i, 0.0f, 0.0f, 1.0f}}, scene::white_texture_index));
        }
    }
};

// A fresh scene has fixed-size tables: 32 material colours, 16 instance matrices and 32 submit
// slots. It starts with one texture, the white one. Rebuilding with nothing in it still gives zero
// submits.
TEST_F(SceneTest, NewSceneIsEmptyWithTheWhiteTexture) {
    EXPECT_TRUE(s.vertices.empty());
    EXPECT_TRUE(s.objects.empty());
    EXPECT_EQ(s.materials.count, 0u);
    EXPECT_EQ(s.instances.count, 0u);
    EXPECT_EQ(s.submits.count, 0u);
    EXPECT_EQ(s.texture_count, 1u);
    EXPECT_EQ(s.materials.color.size(), 32u);
    EXPECT_EQ(s.instances.model_matrix.size(), 16u);
    EXPECT_EQ(s.submits.material_index.size(), 32u);
    scene::rebuildSubmits(s);
    EXPECT_EQ(s.submits.count, 0u);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, RepackKeepsEachObjectsDrawsAndMovesTheNewOneBehind) {
    const Mesh first = mesh(40, {{{0, 10}, 0}, {{10, 20}, 1}, {{30, 10}, 2}}, 1.0f);
    const Mesh second = mesh(8, {{{0, 4}, 3}, {{4, 4}, 4}}, 2.0f);
    ASSERT_EQ(append(first), 0u);
    EXPECT_EQ(s.vertices.size(), 40u);
    EXPECT_EQ(firstVertices(0), (std::vector<std::uint32_t>{0, 10, 30}));
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));

    // The second object's parts move by the first object's 40 vertices: 0 and 4 become 40 and 44.
    // Their counts and materials are kept, and object 0's offsets stay as they were.
    ASSERT_EQ(append(second), 1u);
    EXPECT_EQ(s.vertices.size(), 48u);
    EXPECT_EQ(firstVertices(0), (std::vector<std::uint32_t>{0, 10, 30}));
    EXPECT_EQ(firstVertices(1), (std::vector<std::uint32_t>{40, 44}));
    EXPECT_EQ(s.objects[1].draws[1].range.vertex_count, 4u);
    EXPECT_EQ(s.objects[1].draws[1].material_index, 4u);
    expectVerticesAt(first, 0);
    expectVerticesAt(second, 40);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, MeshWhoseFirstPartStartsLaterKeepsItsParts) {
    // Parts out of order: the first begins at vertex 4, the second at 0. Each keeps its place
    // in the object's own run, first object or not, and after later repacks.
    const Mesh later = mesh(10, {{{4, 6}, 0}, {{0, 4}, 1}}, 3.0f);
    ASSERT_EQ(append(later), 0u);
    EXPECT_EQ(firstVertices(0), (std::vector<std::uint32_t>{4, 0}));

    // The 10-vertex mesh sits at 0..9 and this 40-vertex one at 10..49, so the second copy starts
    // at 50. Its parts at 4 and 0 become 54 and 50.
    ASSERT_EQ(append(mesh(40, {{{0, 40}, 0}}, 4.0f)), 1u);
    ASSERT_EQ(append(later), 2u);
    EXPECT_EQ(firstVertices(0), (std::vector<std::uint32_t>{4, 0}));
    EXPECT_EQ(firstVertices(2), (std::vector<std::uint32_t>{54, 50}));
    expectVerticesAt(later, 50);

    // A later append adds behind the rest and does not move earlier objects' offsets.
    ASSERT_EQ(append(mesh(3, {{{0, 3}, 0}}, 5.0f)), 3u);
    EXPECT_EQ(firstVertices(2), (std::vector<std::uint32_t>{54, 50}));
    expectVerticesAt(later, 50);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

// A drawless object still takes its 5 vertices, so the next object's only part starts at 5. An
// instance of it adds no submit, either when it is added or on a rebuild.
TEST_F(SceneTest, ObjectWithoutDrawsTakesItsPlaceButMakesNoSubmits) {
    ASSERT_EQ(append(mesh(5, {}, 1.0f)), 0u);
    ASSERT_EQ(append(mesh(6, {{{0, 6}, 0}}, 2.0f)), 1u);
    EXPECT_EQ(s.vertices.size(), 11u);
    EXPECT_EQ(firstVertices(1), (std::vector<std::uint32_t>{5}));
    ASSERT_EQ(scene::addInstance(s, 0, lib::math::matrix4::identity()), 0u);
    EXPECT_EQ(s.submits.count, 0u);
    scene::rebuildSubmits(s);
    EXPECT_EQ(s.submits.count, 0u);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, FullTablesAreArenaFullAndChangeNothing) {
    for (std::uint32_t i = 0; i < scene::max_object_prototypes; ++i) {
        // Each one-vertex, one-draw mesh is appended at index i until the prototype table is full.
        ASSERT_EQ(append(mesh(1, {{{0, 1}, 0}}, static_cast<float>(i))), i);
    }
    addMaterials(scene::max_material_bindings);
    for (std::uint32_t i = 0; i < scene::max_instances; ++i) {
        ASSERT_EQ(scene::addInstance(s, i, lib::math::matrix4::identity()), i);
    }
    // Only the views' data pointers and sizes are compared below. A failed append must leave the
    // packed array and object list where they were, not repacked elsewhere.
    const auto vertices = s.vertices;
    const auto objects = s.objects;
    const std::uint32_t submits = s.submits.count;

    // Each of the three tables refuses one more entry with ArenaFull.
    EXPECT_EQ(append(mesh(1, {{{0, 1}, 0}}, 99.0f)).error(), lib::Error::ArenaFull);
    EXPECT_EQ(scene::addInstance(s, 0, lib::math::matrix4::identity()).error(), lib::Error::ArenaFull);
    EXPECT_EQ(scene::addMaterial(s, {{1.0f, 1.0f, 1.0f, 1.0f}}, 0).error(), lib::Error::ArenaFull);

    EXPECT_EQ(s.vertices.data(), vertices.data());
    EXPECT_EQ(s.vertices.size(), vertices.size());
    EXPECT_EQ(s.objects.data(), objects.data());
    EXPECT_EQ(s.objects.size(), objects.size());
    EXPECT_EQ(s.instances.count, scene::max_instances);
    EXPECT_EQ(s.materials.count, scene::max_material_bindings);
    EXPECT_EQ(s.submits.count, submits);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, SubmitsStopAtThirtyTwo) {
    // Objects of 16 and 24 draws: 40 draws in all, the rebuild keeps the first 32 in order.
    std::vector<scene::DrawCall> sixteen, twenty_four;
    for (std::uint32_t i = 0; i < 16; ++i) sixteen.push_back({{i, 1}, 0});
    for (std::uint32_t i = 0; i < 24; ++i) twenty_four.push_back({{i, 1}, 0});
    // Object 0 holds vertices 0..15 and object 1 holds 16..39, each draw one vertex at its own
    // index.
    ASSERT_EQ(append(mesh(16, sixteen, 1.0f)), 0u);
    ASSERT_EQ(append(mesh(24, twenty_four, 2.0f)), 1u);
    ASSERT_TRUE(scene::addInstance(s, 0, lib::math::matrix4::identity()));
    // 16 + 24 > 32: the instance is added but the submit table fills.
    EXPECT_EQ(scene::addInstance(s, 1, lib::math::matrix4::identity()).error(), lib::Error::ArenaFull);
    EXPECT_EQ(s.instances.count, 2u);
    EXPECT_EQ(s.submits.count, 32u);
    scene::rebuildSubmits(s);
    ASSERT_EQ(s.submits.count, 32u);
    // Slot 16 is instance 1's first draw, at 16 + 0 = 16. Slot 31 is its sixteenth draw, at 16 +
    // 15 = 31, both past object 0's 16 vertices.
    EXPECT_EQ(s.submits.instance_index[15], 0u);
    EXPECT_EQ(s.submits.instance_index[16], 1u);
    EXPECT_EQ(s.submits.first_vertex[16], 16u);
    EXPECT_EQ(s.submits.first_vertex[31], 31u);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, InstanceThatOverfillsTheSubmitsIsAddedWithWhatFits) {
    std::vector<scene::DrawCall> draws;
    for (std::uint32_t i = 0; i < 31; ++i) draws.push_back({{i, 1}, 0});
    // 31 one-vertex draws leave one free submit slot after instance 0. Object 1's three vertices
    // follow at 31..33.
    ASSERT_EQ(append(mesh(31, draws, 1.0f)), 0u);
    ASSERT_EQ(append(mesh(3, {{{0, 1}, 0}, {{1, 1}, 0}, {{2, 1}, 0}}, 2.0f)), 1u);
    ASSERT_EQ(scene::addInstance(s, 0, lib::math::matrix4::identity()), 0u);
    ASSERT_EQ(s.submits.count, 31u);
    // Only instance 1's first draw fits, so it is refused with ArenaFull yet counted.
    EXPECT_EQ(scene::addInstance(s, 1, lib::math::matrix4::identity()).error(), lib::Error::ArenaFull);
    EXPECT_EQ(s.instances.count, 2u);
    ASSERT_EQ(s.submits.count, 32u);
    // The last slot holds instance 1's first draw, which starts at 31 because it follows object
    // 0's 31 vertices.
    EXPECT_EQ(s.submits.instance_index[31], 1u);
    EXPECT_EQ(s.submits.first_vertex[31], 31u);
}

TEST_F(SceneTest, MaterialsKeepTheirColourAndTextureByIndex) {
    // The texture index is stored as given, unchecked (the renderer drops 16 and above).
    const struct {
        lib::color::Color color;
        std::uint32_t texture;
    } added[] = {{{0.25f, 0.5f, 0.75f, 1.0f}, 0}, {{1.0f, 0.0f, 0.0f, 0.5f}, 3}, {{0.0f, 1.0f, 0.0f, 1.0f}, 40}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Material indices are handed out in order of adding: 0, 1, 2.
        ASSERT_EQ(scene::addMaterial(s, {added[i].color}, added[i].texture), i);
    }
    EXPECT_EQ(s.materials.count, 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.materials.color[i].r, added[i].color.r);
        EXPECT_EQ(s.materials.color[i].g, added[i].color.g);
        EXPECT_EQ(s.materials.color[i].b, added[i].color.b);
        EXPECT_EQ(s.materials.color[i].a, added[i].color.a);
        EXPECT_EQ(s.materials.texture_index[i], added[i].texture);
    }
}

TEST_F(SceneTest, MovedInstanceIsDrawnWhereItWasMovedAndANewInstanceStartsUntinted) {
    addMaterials(3);
    // Two parts of three vertices each, on materials 0 and 1.
    ASSERT_EQ(append(mesh(6, {{{0, 3}, 0}, {{3, 3}, 1}}, 1.0f)), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(scene::addInstance(s, 0, lib::math::matrix4::identity()));
    }
    lib::math::matrix4::Matrix4 moved = lib::math::matrix4::identity();
    moved[12] = 7.0f;
    moved[14] = -3.0f;
    // Only instance 1's matrix changes; its neighbours keep the identity.
    scene::setInstanceMatrix(s, 1, moved);
    EXPECT_EQ(s.instances.model_matrix[0], lib::math::matrix4::identity());
    EXPECT_EQ(s.instances.model_matrix[1], moved);
    EXPECT_EQ(s.instances.model_matrix[2], lib::math::matrix4::identity());

    // The slot of a removed, tinted instance is taken by the next one (removal compacts the
    // table): the newcomer has its own matrix and its draws' own materials.
    scene::setInstanceMaterial(s, 2, 2);
    // Dropping the count by hand removes instance 2, the tinted one, from the table. The rebuild
    // then has submits for instances 0 and 1 only.
    s.instances.count = 2;
    scene::rebuildSubmits(s);
    // The new instance reuses slot 2, so adding must clear the override flag left there by
    // setInstanceMaterial.
    ASSERT_EQ(scene::addInstance(s, 0, moved), 2u);
    EXPECT_EQ(s.instances.model_matrix[2], moved);
    EXPECT_EQ(s.instances.has_material_override[2], 0u);
    scene::rebuildSubmits(s);
    // Three instances of two draws give 6 submits. Slots 4 and 5 are the newcomer's, on its draws'
    // materials 0 and 1.
    ASSERT_EQ(s.submits.count, 6u);
    EXPECT_EQ(s.submits.material_index[4], 0u);
    EXPECT_EQ(s.submits.material_index[5], 1u);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

TEST_F(SceneTest, MaterialOverrideSurvivesRebuildsAndRepacks) {
    addMaterials(6);
    ASSERT_EQ(append(mesh(6, {{{0, 3}, 0}, {{3, 3}, 1}}, 1.0f)), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(scene::addInstance(s, 0, lib::math::matrix4::identity()));
    }
    // Instance 2 is tinted with material 5, overriding both its draws.
    scene::setInstanceMaterial(s, 2, 5);
    const auto expectOverride = [&](const char* when) {
        std::uint32_t seen = 0;
        // Each instance adds its two draws in order, so submit k's own material is k % 2. Object
        // 1, appended below, has no instance and adds no submit.
        for (std::uint32_t k = 0; k < s.submits.count; ++k) {
            if (s.submits.instance_index[k] == 2) {
                ++seen;
                EXPECT_EQ(s.submits.material_index[k], 5u) << when;
            } else {
                EXPECT_EQ(s.submits.material_index[k], k % 2) << when; // the draws' own
            }
        }
        EXPECT_EQ(seen, 2u) << when;
        // Exactly two submits, instance 2's, must carry the override, and no other submit may.
        EXPECT_TRUE(checkRuntimeInvariants(fixture.context)) << when;
    };
    expectOverride("at once");
    scene::rebuildSubmits(s);
    expectOverride("after a rebuild");
    // This append repacks the vertices; the override must outlive it.
    ASSERT_EQ(append(mesh(2, {{{0, 2}, 3}}, 2.0f)), 1u);
    expectOverride("after a repack");
    // Moving the tinted instance must not clear its material override either.
    scene::setInstanceMatrix(s, 2, lib::math::matrix4::identity());
    scene::rebuildSubmits(s);
    expectOverride("after a move");
}

TEST_F(SceneTest, PersistentArenaHoldsOneLargestMeshAndRefusesASecond) {
    // Start-up's 256 KiB persistent arena: a 4096-vertex mesh (the mesh reader's limit) and
    // its repack fit; a second one's repack does not, and the scene stays as it was.
    runtime_harness::LogCapture log;
    const Mesh big = mesh(4096, {{{0, 4096}, 0}}, 1.0f);
    ASSERT_EQ(append(big), 0u);
    const auto vertices = s.vertices;
    // The second copy is refused with ArenaFull and a single log line. The first object and its
    // packed vertices stay at the same address and size.
    EXPECT_EQ(append(big).error(), lib::Error::ArenaFull);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"arena full"});
    EXPECT_EQ(s.objects.size(), 1u);
    EXPECT_EQ(s.vertices.data(), vertices.data());
    EXPECT_EQ(s.vertices.size(), 4096u);
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
}

using SceneDeathTest = SceneTest;

TEST_F(SceneDeathTest, IndicesNotFromThisSceneStopTheProcess) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary,
    // not a forked one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    addMaterials(1);
    ASSERT_EQ(append(mesh(3, {{{0, 3}, 0}}, 1.0f)), 0u);
    ASSERT_TRUE(scene::addInstance(s, 0, lib::math::matrix4::identity()));
    // There is one object, index 0, so object 1 is not in this scene.
    EXPECT_DEATH((void)scene::addInstance(s, 1, lib::math::matrix4::identity()), "");
    // Only instance 0 exists.
    EXPECT_DEATH(scene::setInstanceMatrix(s, 1, lib::math::matrix4::identity()), "");
    EXPECT_DEATH(scene::setInstanceMaterial(s, 1, 0), "");
    // Only material 0 exists, so material 1 is refused as an override.
    EXPECT_DEATH(scene::setInstanceMaterial(s, 0, 1), "");
    // A part reaching past its mesh's vertices.
    EXPECT_DEATH((void)append(mesh(3, {{{2, 2}, 0}}, 2.0f)), "");
}

} // namespace
