// The runtime harness itself: the invariant check flags each kind of broken state, and the
// fakes behave as the transports they stand for.
#include "client/runtime_harness.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/render/scene.hpp"
#include "lib/math/matrix4.hpp"
#include "support/bytes_of.hpp"

namespace {

using namespace runtime_harness;
namespace scene = client::render::scene;

// A context with one object of two draws and three instances of it, submits rebuilt.
struct Populated : RuntimeFixture {
    // Builds one object of four vertices with two draws of two vertices each (0+2 and 2+2,
    // material 0), then three instances of it, so a full rebuild gives 3 × 2 = 6 submits; any
    // failure here aborts, since every case below assumes this state.
    Populated() {
        const lib::vertex::Vertex vertices[4]{};
        const scene::DrawCall draws[2]{{{0, 2}, 0}, {{2, 2}, 0}};
        auto& s = context.scene;
        const auto object = scene::makeSceneObject(memory.persistent, vertices, draws);
        if (!object || !scene::appendObjectPrototype(s, memory.persistent, *object)) std::abort();
        for (int i = 0; i < 3; ++i) {
            if (!scene::addInstance(s, 0, lib::math::matrix4::identity())) std::abort();
        }
        // Instances 0 and 1 go to one loaded chunk and instance 2 to entity slot 3, so each of the
        // three instances has exactly one holder and the unbroken state passes.
        auto& chunk = context.chunk_state.loaded[0];
        chunk.chunk_id = {1, 0, 1};
        chunk.active = true;
        chunk.instance_count = 2;
        chunk.instances[0] = {0, 100};
        chunk.instances[1] = {1, 101};
        context.chunk_state.loaded_count = 1;
        context.entity_table.slots[3].has_instance = true;
        context.entity_table.slots[3].instance_index = 2;
    }
};

// Each case breaks a fresh Populated in one way and expects both a failure and a message naming
// that fault; the unbroken fixture is asserted first so a case's failure can only come from its
// own change.
TEST(CheckRuntimeInvariants, FlagsEachBrokenState) {
    const struct {
        const char* what;
        std::function<void(client::runtime::ClientContext&)> breakIt;
        const char* mentions;
    } cases[] = {
        {"an instance held twice", [](auto& c) { c.entity_table.slots[3].instance_index = 1; }, "both hold instance 1"},
        {"a held index past the count", [](auto& c) { c.has_avatar_instance = true; c.avatar_instance_index = 3; }, "the avatar holds instance 3"},
        {"a chunk loaded twice", [](auto& c) {
             // The copy's instance count is zeroed so it does not also hold instances 0 and 1 a
             // second time; the only new fault is the duplicate chunk id (1,0,1).
             c.chunk_state.loaded[1] = c.chunk_state.loaded[0];
             c.chunk_state.loaded[1].instance_count = 0;
             c.chunk_state.loaded_count = 2;
         }, "loaded twice"},
        {"an inactive chunk below the count", [](auto& c) { c.chunk_state.loaded[0].active = false; }, "not active"},
        {"submits left from removed instances", [](auto& c) { c.scene.instances.count = 2; c.entity_table.slots[3].has_instance = false; }, "names instance 2"},
        {"submits out of step with the instances", [](auto& c) { c.scene.submits.material_index[1] = 7; }, "differ from a rebuild"},
        {"an object cache entry past the count", [](auto& c) { c.object_cache.entries[5].mesh_id = 4; }, "beyond the count"},
    };
    {
        // Scoped so this fixture's memory is released before the cases each build their own.
        Populated fine;
        ASSERT_TRUE(checkRuntimeInvariants(fine.context));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Populated fixture;
        c.breakIt(fixture.context);
        const ::testing::AssertionResult result = checkRuntimeInvariants(fixture.context);
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find(c.mentions), std::string::npos) << result.message();
    }
}

// Cutting the submits from 6 to 2 leaves the exact check failing (6 expected, 2 held) while the
// two kept submits still name instance 0 and lie inside the four vertices, which is all
// indices_only asks.
TEST(CheckRuntimeInvariants, IndicesOnlyAcceptsSubmitsNotYetRebuilt) {
    Populated fixture;
    scene::setInstanceMatrix(fixture.context.scene, 0, lib::math::matrix4::identity());
    fixture.context.scene.submits.count = 2; // a rebuild would give 6
    EXPECT_FALSE(checkRuntimeInvariants(fixture.context));
    EXPECT_TRUE(checkRuntimeInvariants(fixture.context, SubmitCheck::indices_only));
}

TEST(Fakes, BehaveAsTheTransportsTheyStandFor) {
    RuntimeFixture fixture;
    auto& c = fixture.context;
    // Handle 9 is what the close below must record before the fake marks the connection invalid.
    fixture.connect(9);

    // Stream: bytes larger than the buffer arrive over several polls; then the script's steps.
    fixture.stream.push(streamBytes({1, 2, 3, 4, 5}));
    fixture.stream.push(streamWouldBlock());
    fixture.stream.push(streamDisconnect());
    // A three-byte buffer is smaller than the five scripted bytes, so the first poll takes 1,2,3
    // and leaves 4,5 at the front of the script.
    std::uint8_t buffer_bytes[3];
    const std::span<std::uint8_t> buffer(buffer_bytes);
    using Tag = lib::network::transport::StreamReadResult::Tag;
    auto r = c.stream_transport.poll(c.stream_transport.user_data, &c.network, buffer);
    EXPECT_EQ(r.tag, Tag::metadata);
    EXPECT_EQ(r.metadata.byte_count, 3u);
    r = c.stream_transport.poll(c.stream_transport.user_data, &c.network, buffer);
    EXPECT_EQ(r.metadata.byte_count, 2u);
    // The second poll starting at 4 shows the leftover bytes were kept in order, not dropped.
    EXPECT_EQ(buffer[0], 4u);
    EXPECT_EQ(c.stream_transport.poll(c.stream_transport.user_data, &c.network, buffer).tag, Tag::would_block);
    EXPECT_EQ(c.stream_transport.poll(c.stream_transport.user_data, &c.network, buffer).tag, Tag::disconnected);
    // With the script used up, polls keep reporting would_block rather than another disconnect.
    EXPECT_EQ(c.stream_transport.poll(c.stream_transport.user_data, &c.network, buffer).tag, Tag::would_block);
    const std::uint8_t hello_bytes[2] = {0xAA, 0xBB};
    const std::span<const std::uint8_t> hello(hello_bytes);
    EXPECT_TRUE(c.stream_transport.send(c.stream_transport.user_data, &c.network, hello));
    EXPECT_EQ(fixture.stream.sentBytes(), (Bytes{0xAA, 0xBB}));
    c.stream_transport.close(c.stream_transport.user_data, &c.network);
    EXPECT_EQ(fixture.stream.closed_handles, std::vector<std::uint64_t>{9});
    EXPECT_EQ(c.network.socket_handle, lib::network::connection::invalid_socket_handle);

    // Datagrams: cut to the buffer with the sender's address; sends keep their destination.
    fixture.datagram.push({1, 2, 3, 4}, 0x0200007F, 0x1234);
    // The four-byte datagram is cut to the three-byte buffer, and the sender's address comes back
    // with it.
    const auto d = c.datagram_transport.poll(c.datagram_transport.user_data, buffer);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->length, 3u);
    EXPECT_EQ(d->peer_address, 0x0200007Fu);
    // The queue held one datagram, so the next poll finds nothing.
    EXPECT_FALSE(c.datagram_transport.poll(c.datagram_transport.user_data, buffer).has_value());
    EXPECT_TRUE(c.datagram_transport.send(c.datagram_transport.user_data, hello, 0x0100007F, 0x6C6B));
    ASSERT_EQ(fixture.datagram.sends.size(), 1u);
    EXPECT_EQ(fixture.datagram.sends[0].port, 0x6C6Bu);

    // HTTP: a served path, a failing one, one too large for the buffer, one never served.
    fixture.http.serve("/a", {7, 7});
    // Four bytes exceed the three-byte buffer, so this body is refused rather than truncated,
    // unlike a file read.
    fixture.http.serve("/big", Bytes(4, 1));
    fixture.http.serve("/down", {1});
    fixture.http.fail("/down");
    const auto get = [&](const char* path) {
        const std::string p = path;
        return c.http_transport.get_url(c.http_transport.user_data, test_support::bytesOf("cdn.test"), 8443, true,
                                        test_support::bytesOf(p), {}, {}, buffer);
    };
    EXPECT_EQ(get("/a"), std::optional<std::uint64_t>(2));
    EXPECT_FALSE(get("/big").has_value());
    EXPECT_FALSE(get("/down").has_value());
    EXPECT_FALSE(get("/none").has_value());
    // All four requests are recorded, including the three that returned nothing.
    ASSERT_EQ(fixture.http.requestCount(), 4u);
    EXPECT_EQ(fixture.http.requests[0].host, "cdn.test");
    EXPECT_EQ(fixture.http.requests[0].port, 8443u);
    EXPECT_TRUE(fixture.http.requests[0].use_tls);

    // Files: written, read back, and nothing written while read-only.
    const std::string path_text = "/game/cache/chunk/0_0_0.chunk";
    const auto path = test_support::bytesOf(path_text);
    EXPECT_TRUE(c.file_transport.write_path(c.file_transport.user_data, path, hello));
    // The file holds two bytes, which fit the three-byte buffer, so the whole file comes back.
    EXPECT_EQ(c.file_transport.read_path(c.file_transport.user_data, path, buffer), std::optional<std::size_t>(2));
    fixture.files.read_only = true;
    // While read-only the write fails and the stored two bytes stay as they were; the map holds
    // only this one file, so begin() is it.
    EXPECT_FALSE(c.file_transport.write_path(c.file_transport.user_data, path, std::span<const std::uint8_t>(hello_bytes, 1)));
    EXPECT_EQ(fixture.files.files.begin()->second, (Bytes{0xAA, 0xBB}));
    EXPECT_FALSE(c.file_transport.read_path(c.file_transport.user_data, test_support::bytesOf("/nope"), buffer).has_value());
}

// Only shows that the fixture sets can be loaded and are not empty; their contents are checked by
// the tests that use them.
TEST(Fixtures, ComeFromThePythonWriters) {
    EXPECT_EQ(contentFixture("mesh/valid").size() > 0, true);
    const Bytes hello = protocolFixture("hello_golden");
    ASSERT_FALSE(hello.empty());
}

} // namespace
