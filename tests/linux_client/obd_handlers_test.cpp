// The debug port's application commands over a real loopback port, on an application
// record built by hand: every query reply and error row, the set and input commands,
// and the camera and input subscriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "client/render/scene.hpp"
#include "lib/memory/arena.hpp"
#include "lib/obd.hpp"
#include "linux_client/app_state.hpp"
#include "linux_client/obd_commands.hpp"
#include "linux_client/obd_queries.hpp"
#include "support/obd_client.hpp"

namespace {

using linux_client::AppState;
namespace scene = client::render::scene;

// Others keep pointers into the record: it must stay where it was built.
static_assert(!std::is_copy_constructible_v<AppState> && !std::is_move_constructible_v<AppState>);
static_assert(!std::is_copy_assignable_v<AppState> && !std::is_move_assignable_v<AppState>);

// Builds `count` vertices where vertex i sits at (base + i, -i, 0.5 * i) with zero texture
// coordinates; for example, base 10 and i = 3 give (13, -3, 1.5), which is the fourth line of the
// `query scene vertices 0` reply.
std::vector<lib::vertex::Vertex> vertexRun(std::size_t count, float base) {
    std::vector<lib::vertex::Vertex> vertices(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float f = static_cast<float>(i);
        vertices[i] = {{base + f, -f, 0.5f * f}, {0.0f, 0.0f}};
    }
    return vertices;
}

// Every test gets a fresh record, arena, hand-built scene, fixed pose and renderer fields, and a
// debug port with one client already accepted, so replies depend only on what the test itself
// does.
class ObdHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is heap-allocated because it can be neither copied nor moved; its address
        // stays fixed, and that address is handed to the port below as the handlers' context.
        state = std::make_unique<AppState>();
        // The arena is laid over this 1 MiB vector (1 << 20 bytes), so the vector is sized before
        // `initialize` and is kept as a member so it outlives every scene allocation.
        arena_backing.resize(1 << 20);
        state->memory.persistent = lib::memory::arena::initialize(arena_backing);
        // The scene is built after the arena is set up, because `buildScene` allocates from
        // `state->memory.persistent`.
        buildScene(state->context.scene);

        // These values are what every camera reply prints with three decimals: pos 1.500, 2.000,
        // -3.000, yaw 0.250, pitch -0.500 and frame 7.
        auto& k = state->context.kinematics;
        k.position_x = 1.5f;
        k.position_y = 2.0f;
        k.position_z = -3.0f;
        k.look_yaw = 0.25f;
        k.look_pitch = -0.5f;
        state->frame_count = 7;
        state->renderer.swapchain_extent = {1280, 720};
        state->renderer.raster_context = {client::render::raster::FrontFace::clockwise, true};
        // Set by hand to 4 + 5000, the vertex totals of the two scene objects, and reported as-is
        // by `query renderer state`.
        state->renderer.vertex_count = 5004;

        // Only the first 3 draws count, but every slot's matrix is filled with element e of draw d
        // set to 100 * d + e; draw 2's first row therefore reads 200 to 203, and draw index 3 is
        // out of range.
        draws.count = 3;
        for (std::uint32_t d = 0; d < client::render::frame::max_frame_draws; ++d) {
            for (std::uint32_t e = 0; e < 16; ++e) {
                draws.model_view_projection[d][e] = static_cast<float>(100 * d + e);
            }
        }

        // The actual listening port is read back with `obdListenPort` rather than assumed; the
        // record pointer and the two tables decide which commands and subscriptions the port
        // answers.
        auto created = lib::obd::create(0, state.get(), linux_client::commands,
                                        linux_client::subscriptions);
        ASSERT_TRUE(created);
        state->obd_port = *created;
        client = std::make_unique<test_support::ObdClient>(
            test_support::obdListenPort(state->obd_port));
        // Accepting here means each `serve` and `frame` call talks to a connected client from the
        // first line of every test.
        ASSERT_TRUE(test_support::acceptClient(state->obd_port, *client));
    }
    // Closes the port; the client object is freed afterwards when the fixture's members are
    // destroyed.
    void TearDown() override { lib::obd::destroy(&state->obd_port); }

    // Object 0: 4 vertices, one draw of material 0. Object 1: 5000 vertices, two draws,
    // the second naming material slot 5, past the one material there is.
    void buildScene(scene::Scene& s) {
        auto& arena = state->memory.persistent;
        // The scene's storage comes from the persistent arena, as do the object prototypes
        // appended below.
        auto initialized = scene::initializeScene(arena);
        ASSERT_TRUE(initialized);
        s = *initialized;
        // Material slot 0 gets the colour (0.25, 0.5, 0.75, 1), which the `query renderer draws`
        // reply prints for every draw naming slot 0.
        ASSERT_TRUE(scene::addMaterial(s, lib::material::Material{{0.25f, 0.5f, 0.75f, 1.0f}}, 0));
        const auto small = vertexRun(4, 10.0f);
        const scene::DrawCall small_draws[] = {{{0, 4}, 0}};
        const auto large = vertexRun(5000, 0.0f);
        // The two ranges, 0..2999 and 3000..4999, cover all 5000 vertices; the second names
        // material slot 5.
        const scene::DrawCall large_draws[] = {{{0, 3000}, 0}, {{3000, 2000}, 5}};
        // Objects are appended in list order, so the small one becomes object 0 and the large one
        // object 1; the replies' object indices rely on this order.
        for (const auto& [vertices, object_draws] :
             {std::pair{std::span<const lib::vertex::Vertex>(small),
                        std::span<const scene::DrawCall>(small_draws)},
              std::pair{std::span<const lib::vertex::Vertex>(large),
                        std::span<const scene::DrawCall>(large_draws)}}) {
            auto object = scene::makeSceneObject(arena, vertices, object_draws);
            ASSERT_TRUE(object);
            ASSERT_TRUE(scene::appendObjectPrototype(s, arena, *object));
        }
        // Elements 12, 13 and 14 of the storage array hold the translation, which the matrix query
        // prints as its row 3 and the instances query reports as pos 4, 5, 6.
        lib::math::matrix4::Matrix4 moved = lib::math::matrix4::identity();
        moved[12] = 4.0f;
        moved[13] = 5.0f;
        moved[14] = 6.0f;
        // Instance 0 uses object 0 at the moved pose, and instance 1 uses object 1 at the identity
        // pose.
        ASSERT_TRUE(scene::addInstance(s, 0, moved));
        ASSERT_TRUE(scene::addInstance(s, 1, lib::math::matrix4::identity()));
    }

    // Sends one command and returns all reply text that comes back for it, including any push
    // lines produced while the command is handled.
    std::string serve(const std::string& command) {
        return test_support::serveCommand(state->obd_port, *client, command);
    }
    // One port update with no command pending; what the client then holds is whatever
    // subscriptions pushed, or an empty string when nothing was pushed.
    std::string frame() {
        lib::obd::update(&state->obd_port);
        return client->takeAvailable();
    }

    std::unique_ptr<AppState> state;
    std::vector<std::uint8_t> arena_backing;
    // Owned here so that `state->last_frame_draws` can point at it for the whole test; that
    // pointer starts unset, which is why `mvp 0` first answers that no draws were recorded.
    client::render::frame::FrameDrawList draws{};
    std::unique_ptr<test_support::ObdClient> client;
};

struct ReplyCase {
    std::string command;
    std::string reply;
};

// Rows run in order against the same port and record, so a later row sees any state an earlier one
// changed; the streamed command names the failing row.
void expectReplies(const std::vector<ReplyCase>& cases,
                   const std::function<std::string(const std::string&)>& serve) {
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(serve(c.command), c.reply) << c.command;
    }
}

TEST_F(ObdHandlers, QueryErrorRows) {
    expectReplies(
        {
            {"query", "error missing subcommand\n"},
            {"query CAMERA", "error unknown query\n"},
            {"query scene", "error missing scene subcommand\n"},
            {"query scene Objects", "error unknown scene query\n"},
            {"query scene matrix", "error missing instance index\n"},
            {"query scene matrix x1", "error invalid instance index\n"},
            {"query scene matrix 99999999999", "error invalid instance index\n"},
            {"query scene matrix -1", "error negative argument\n"},
            {"query scene matrix 2", "error instance index out of range\n"},
            {"query scene vertices", "error missing object index\n"},
            {"query scene vertices x", "error invalid object index\n"},
            {"query scene vertices -1", "error negative argument\n"},
            {"query scene vertices 2", "error object index out of range\n"},
            // The sign is checked before the range.
            {"query scene vertices 9 -1", "error negative argument\n"},
            {"query scene vertices 0 0 -6", "error negative argument\n"},
            {"query renderer", "error missing renderer subcommand\n"},
            {"query renderer State", "error unknown renderer query\n"},
            {"query renderer mvp", "error missing draw index\n"},
            {"query renderer mvp z", "error invalid draw index\n"},
            {"query renderer mvp -2", "error negative argument\n"},
            {"query renderer mvp 0", "error no frame draws recorded\n"},
            {"query renderer screenshot", "error missing screenshot buffer\n"},
            {"query renderer screenshot png", "error unknown screenshot buffer\n"},
            // The renderer here never started: no capture to give.
            {"query renderer screenshot color", "error no screenshot available\n"},
            {"query renderer screenshot depth", "error no screenshot available\n"},
        },
        [&](const std::string& command) { return serve(command); });
    // Only once a draw list is attached does the range check apply: with 3 draws, valid indices
    // are 0 to 2, so 3 is out of range.
    state->last_frame_draws = &draws;
    EXPECT_EQ(serve("query renderer mvp 3"), "error draw index out of range\n");
}

TEST_F(ObdHandlers, QueryReplies) {
    state->input.move_forward = true;
    state->input.jump = true;
    state->input.quit_requested = true; // never reported
    state->input.mouse_delta_x = 3;
    state->input.mouse_delta_y = -2;
    state->last_frame_draws = &draws;
    // In the draws reply, first_vertex runs across the objects: object 0's 4 vertices come first,
    // so instance 1's draws start at 4 and 4 + 3000 = 3004; asking for vertices from 10 of a
    // 4-vertex object gives first=4 and count=0 rather than an error.
    expectReplies(
        {
            {"query camera now",
             "camera pos_x=1.500 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500 frame=7\n"},
            {"query input", "input w=down space=down mouse_delta_x=3 mouse_delta_y=-2\n"},
            {"query scene objects",
             "objects count=2\nobject index=0 draw_count=1 vertex_count=4\n"
             "object index=1 draw_count=2 vertex_count=5000\n"},
            {"query scene instances",
             "instances count=2\n"
             "instance index=0 object_index=0 pos_x=4.000 pos_y=5.000 pos_z=6.000\n"
             "instance index=1 object_index=1 pos_x=0.000 pos_y=0.000 pos_z=0.000\n"},
            // Storage order: line 3 carries the translation.
            {"query scene matrix 0",
             "matrix instance_index=0 count=4\n"
             "row index=0 c0=1.000 c1=0.000 c2=0.000 c3=0.000\n"
             "row index=1 c0=0.000 c1=1.000 c2=0.000 c3=0.000\n"
             "row index=2 c0=0.000 c1=0.000 c2=1.000 c3=0.000\n"
             "row index=3 c0=4.000 c1=5.000 c2=6.000 c3=1.000\n"},
            {"query scene vertices 0",
             "vertices object_index=0 total=4 first=0 count=4\n"
             "vertex index=0 x=10.000 y=0.000 z=0.000\n"
             "vertex index=1 x=11.000 y=-1.000 z=0.500\n"
             "vertex index=2 x=12.000 y=-2.000 z=1.000\n"
             "vertex index=3 x=13.000 y=-3.000 z=1.500\n"},
            {"query scene vertices 0 1 2",
             "vertices object_index=0 total=4 first=1 count=2\n"
             "vertex index=1 x=11.000 y=-1.000 z=0.500\n"
             "vertex index=2 x=12.000 y=-2.000 z=1.000\n"},
            {"query scene vertices 0 10", "vertices object_index=0 total=4 first=4 count=0\n"},
            {"query scene vertices 1 4998 0", "vertices object_index=1 total=5000 first=4998 count=0\n"},
            {"query renderer mvp 2",
             "mvp draw_index=2 count=4\n"
             "row index=0 c0=200.000 c1=201.000 c2=202.000 c3=203.000\n"
             "row index=1 c0=204.000 c1=205.000 c2=206.000 c3=207.000\n"
             "row index=2 c0=208.000 c1=209.000 c2=210.000 c3=211.000\n"
             "row index=3 c0=212.000 c1=213.000 c2=214.000 c3=215.000\n"},
            {"query renderer state",
             "resolution=1280x720 frame=7 front_face=cw cull_back=true vertex_count=5004 "
             "instance_count=2 submit_count=3\n"},
            // Slot 5 lies past the one material: its colour reads as zeros.
            {"query renderer draws",
             "draws count=3\n"
             "draw index=0 instance_index=0 first_vertex=0 vertex_count=4 material_slot=0 "
             "r=0.250 g=0.500 b=0.750 a=1.000\n"
             "draw index=1 instance_index=1 first_vertex=4 vertex_count=3000 material_slot=0 "
             "r=0.250 g=0.500 b=0.750 a=1.000\n"
             "draw index=2 instance_index=1 first_vertex=3004 vertex_count=2000 "
             "material_slot=5 r=0.000 g=0.000 b=0.000 a=0.000\n"},
        },
        [&](const std::string& command) { return serve(command); });

    // Clearing the whole input record shows that keys appear in the reply only while down, whereas
    // both mouse deltas are always printed.
    state->input = {};
    state->renderer.raster_context = {client::render::raster::FrontFace::counter_clockwise, false};
    EXPECT_EQ(serve("query input"), "input mouse_delta_x=0 mouse_delta_y=0\n");
    // Only the first 56 characters are compared, ending inside the word "false", so this checks
    // the ccw wording and the cull flag's prefix but not the rest of the line.
    EXPECT_EQ(serve("query renderer state").substr(0, 56),
              "resolution=1280x720 frame=7 front_face=ccw cull_back=fal");
}

TEST_F(ObdHandlers, VertexDumpsAreCappedAndDefaulted) {
    const auto lines = [](const std::string& reply) {
        return std::count(reply.begin(), reply.end(), '\n');
    };
    // A count of 1000 is cut to 64, so the reply is one header line plus 64 vertex lines, 65
    // newlines in all; vertex 63 of a run with base 0 is (63, -63, 31.5).
    const std::string capped = serve("query scene vertices 1 0 1000");
    EXPECT_EQ(capped.substr(0, capped.find('\n')),
              "vertices object_index=1 total=5000 first=0 count=64");
    EXPECT_EQ(lines(capped), 65);
    EXPECT_NE(capped.find("\nvertex index=63 x=63.000 y=-63.000 z=31.500\n"), std::string::npos);
    // FIRST and COUNT words that are not numbers take 0 and 6.
    const std::string defaulted = serve("query scene vertices 1 abc def");
    EXPECT_EQ(defaulted, serve("query scene vertices 1 0 6"));
    EXPECT_EQ(defaulted.substr(0, defaulted.find('\n')),
              "vertices object_index=1 total=5000 first=0 count=6");
    // Starting at 4990 of 5000 leaves 10 vertices, so the reply has one header line and 10 vertex
    // lines, 11 newlines in all.
    EXPECT_EQ(lines(serve("query scene vertices 1 4990 1000")), 11);
}

TEST_F(ObdHandlers, AnEmptySceneAnswersCountsOfZero) {
    // A freshly initialized scene from the same arena replaces the built one, so every list is
    // empty and index 0 is already out of range.
    auto empty = scene::initializeScene(state->memory.persistent);
    ASSERT_TRUE(empty);
    state->context.scene = *empty;
    expectReplies(
        {
            {"query scene objects", "objects count=0\n"},
            {"query scene instances", "instances count=0\n"},
            {"query renderer draws", "draws count=0\n"},
            {"query scene matrix 0", "error instance index out of range\n"},
            {"query scene vertices 0", "error object index out of range\n"},
        },
        [&](const std::string& command) { return serve(command); });
}

struct SetCase {
    std::string command;
    std::string reply;
    std::string camera; // the camera query's pose part afterwards
};

// Rows run in order and each expected pose builds on the previous row's; a refused row leaves the
// pose untouched even when a valid field such as `x=1` precedes the bad one, and `pitch=3` comes
// back as 1.450.
TEST_F(ObdHandlers, SetCamera) {
    const std::string start = "pos_x=1.500 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500";
    // Forty nines is about 1e40, beyond the largest float, so parsing it as a float gives
    // infinity.
    const std::string forty_digits(40, '9');
    const SetCase cases[] = {
        {"set", "error missing subcommand\n", start},
        {"set Camera x=1", "error unknown subcommand\n", start},
        {"set camera", "error missing camera fields\n", start},
        {"set camera x=1 y", "error invalid assignment\n", start},
        {"set camera x=1 x=", "error invalid assignment\n", start},
        {"set camera x=1 =1", "error invalid assignment\n", start},
        {"set camera x=1=2", "error invalid value\n", start},
        {"set camera x=1e3", "error invalid value\n", start},
        {"set camera foo=bar", "error invalid value\n", start},
        {"set camera x=1 foo=1", "error unknown field\n", start},
        // A value that parses to infinity is refused like any other bad value.
        {"set camera x=" + forty_digits, "error invalid value\n", start},
        {"set camera z=-" + forty_digits + ".5", "error invalid value\n", start},
        {"set camera x=1 x=2", "ok\n", "pos_x=2.000 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500"},
        {"set camera x=+5 y=7.25", "ok\n",
         "pos_x=5.000 pos_y=7.250 pos_z=-3.000 yaw=0.250 pitch=-0.500"},
        {"set camera pitch=3", "ok\n", "pos_x=5.000 pos_y=7.250 pos_z=-3.000 yaw=0.250 pitch=1.450"},
        {"set camera z=-1 yaw=1", "ok\n", "pos_x=5.000 pos_y=7.250 pos_z=-1.000 yaw=1.000 pitch=1.450"},
    };
    for (const SetCase& c : cases) {
        EXPECT_EQ(serve(c.command), c.reply) << c.command;
        EXPECT_EQ(serve("query camera"), "camera " + c.camera + " frame=7\n") << c.command;
    }
    // Confirms that none of the refused infinite values reached the stored position.
    EXPECT_TRUE(std::isfinite(state->context.kinematics.position_x));
}

TEST_F(ObdHandlers, InjectedInput) {
    struct InputCase {
        std::string command;
        std::string reply;
        std::string input; // the input query afterwards
        bool quit;
    };
    // Keys are matched case-sensitively and words after the state are ignored; any state word
    // other than "down", such as "pressed", releases the key; escape never shows in the input
    // reply, so its effect is checked through `quit_requested`.
    const InputCase cases[] = {
        {"input", "error missing subcommand\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input wheel 1 2", "error unknown subcommand\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input mouse 5", "error missing mouse args\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input mouse 5 x", "error invalid dy\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input mouse x 5", "error invalid dx\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input mouse 99999999999 0", "error invalid dx\n", "input mouse_delta_x=0 mouse_delta_y=0", false},
        {"input mouse 5 -3", "ok\n", "input mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key w", "error missing key\n", "input mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key q down", "error unknown key\n", "input mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key W down", "error unknown key\n", "input mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key w down", "ok\n", "input w=down mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key space down now", "ok\n", "input w=down space=down mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key w pressed", "ok\n", "input space=down mouse_delta_x=5 mouse_delta_y=-3", false},
        {"input key escape down", "ok\n", "input space=down mouse_delta_x=5 mouse_delta_y=-3", true},
        {"input key escape up", "ok\n", "input space=down mouse_delta_x=5 mouse_delta_y=-3", false},
    };
    for (const InputCase& c : cases) {
        EXPECT_EQ(serve(c.command), c.reply) << c.command;
        EXPECT_EQ(serve("query input"), c.input + "\n") << c.command;
        // Read straight from the record, because the input query never prints the quit flag.
        EXPECT_EQ(state->input.quit_requested, c.quit) << c.command;
    }
}

// A key injected before anyone subscribes is delivered with the subscribe reply; after that, the
// mouse is pushed once when it changes, and a still mouse is not repeated on later polls.
TEST_F(ObdHandlers, InputSubscriptionReportsEachInjectionOnce) {
    // Injected while nobody subscribes: it waits for the first poll.
    EXPECT_EQ(serve("input key d down"), "ok\n");
    EXPECT_EQ(serve("subscribe input"), "ok\npush input key d down\n");
    EXPECT_EQ(frame(), "push input mouse 0 0\n");
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(serve("input key space down"), "ok\npush input key space down\n");
    EXPECT_EQ(frame(), "push input mouse 0 0\n");
    EXPECT_EQ(serve("input mouse 5 -3"), "ok\npush input mouse 5 -3\n");
    // The next frame's loop clears the deltas; the still mouse is pushed once.
    state->input.mouse_delta_x = 0;
    state->input.mouse_delta_y = 0;
    EXPECT_EQ(frame(), "push input mouse 0 0\n");
    EXPECT_EQ(frame(), "");
    // A key waits ahead of a mouse motion injected in the same frame... one per poll.
    state->pending_mouse = {1, 2, true};
    EXPECT_EQ(serve("input key a up"), "ok\npush input key a up\n");
    EXPECT_EQ(frame(), "push input mouse 1 2\n");
    EXPECT_EQ(frame(), "push input mouse 0 0\n");
}

TEST_F(ObdHandlers, CameraSubscriptionPushesPoseChanges) {
    // Subscribing answers at once with the current pose; a poll with no change then pushes
    // nothing.
    EXPECT_EQ(serve("subscribe camera"),
              "ok\npush camera pos_x=1.500 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500\n");
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(serve("set camera x=10"),
              "ok\npush camera pos_x=10.000 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500\n");
    // Below the third decimal the text, and so the hash, does not change.
    state->context.kinematics.position_x = 10.0001f;
    EXPECT_EQ(frame(), "");
    // The stored x is 10.0001, but both the query and the push print it as 10.000.
    EXPECT_EQ(serve("query camera"),
              "camera pos_x=10.000 pos_y=2.000 pos_z=-3.000 yaw=0.250 pitch=-0.500 frame=7\n");
}

// The tables are checked by position and bit value, so adding, removing or reordering a row must
// be matched here.
TEST(ObdTables, RowsInOrder) {
    ASSERT_EQ(linux_client::commands.size(), 3u);
    EXPECT_EQ(linux_client::commands[0].name, "input");
    EXPECT_EQ(linux_client::commands[1].name, "query");
    EXPECT_EQ(linux_client::commands[2].name, "set");
    ASSERT_EQ(linux_client::subscriptions.size(), 2u);
    EXPECT_EQ(linux_client::subscriptions[0].name, "camera");
    EXPECT_EQ(linux_client::subscriptions[0].bit, 1u);
    EXPECT_EQ(linux_client::subscriptions[1].name, "input");
    EXPECT_EQ(linux_client::subscriptions[1].bit, 2u);
}

} // namespace
