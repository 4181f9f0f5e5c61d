// The client context: every field of a new context, the cache directory copy, the session
// defaults with the CLIENT_ACCESS_KEY setting, the server address and the network teardown;
// and the runtime tables' initial states and queries.
#include "client/runtime.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime_harness.hpp"
#include "lib/linux/environ.hpp"
#include "lib/math/quaternion.hpp"

namespace {

namespace runtime = client::runtime;
using runtime::ClientContext;
using runtime_harness::RuntimeFixture;

// Copies the first length bytes of a stored name field, so the string stops at the stored length
// and the zero-filled tail after it is left out of the comparison.
std::string text(std::span<const std::uint8_t> bytes, std::size_t length) {
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Returns true for an empty span, so a subspan that starts at a field's full capacity passes when
// the name fills the whole field.
bool allZero(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

// Views an object's raw bytes, padding included, so allZero over this view also proves that the
// bytes between fields are zero.
template <typename T>
std::span<const std::uint8_t> bytesOfValue(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// Fresh holds: the performance counter as their clock and nothing held.
bool heldNothing(const client::fetch_backoff::Holds& holds) {
    // Works on a copy so the clock can be cleared without touching the context: the clock must be
    // set and must allow a fetch at once, and once it is cleared every remaining byte, holds and
    // counts alike, must be zero.
    auto copy = holds;
    const bool clocked = copy.clock.read != nullptr && copy.clock.frequency == 1000000000 &&
                         client::fetch_backoff::mayFetch(copy, 1);
    copy.clock = {};
    return clocked && allZero(bytesOfValue(copy));
}

// ---- A new context ----

struct FieldRow {
    // One row for each field that a new context sets to something other than zero: the name for
    // the failure trace, the byte range to blank, and the check of the field's values.
    const char* name;
    std::size_t offset;
    std::size_t size;
    std::function<void(const ClientContext&)> check;
};

// Fills the first three members of a FieldRow from a single member name, so the byte range that
// gets blanked always matches the field that was checked.
#define FIELD(name) #name, offsetof(ClientContext, name), sizeof(ClientContext::name)

// Checks each listed field's values and zeroes its bytes in a raw copy of the context. Any byte
// still set afterwards belongs to a field that got a value without a row here.
TEST(CreateContext, EveryNonZeroFieldAndNothingElse) {
    // Passes false, the flag that the teardown test's "transports not wired" case also uses.
    RuntimeFixture fixture(false);
    const ClientContext& c = fixture.context;
    // The spawn orientation is yaw 3.1415927 with no pitch. Camera and kinematics are compared to
    // it component by component with exact equality, so they must be built the same way.
    const lib::math::quaternion::Quaternion spawn = lib::math::quaternion::fromYawPitch(3.1415927f, 0.0f);
    const auto sameQuaternion = [](lib::math::quaternion::Quaternion a, lib::math::quaternion::Quaternion b) {
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.z, b.z);
        EXPECT_EQ(a.w, b.w);
    };
    const std::vector<FieldRow> rows = {
        {FIELD(input_sampler), [](const ClientContext& c) {
             // These are exactly what client::sampler::initialize(1, 0, 0) yields in the
             // InputSampler table below: frequency 1, interval 0, flush counter 0, next tick 1.
             EXPECT_EQ(c.input_sampler.performance_frequency, 1);
             EXPECT_EQ(c.input_sampler.flush_interval_ticks, 0);
             EXPECT_EQ(c.input_sampler.last_flush_counter, 0);
             EXPECT_EQ(c.input_sampler.next_tick_id, 1u);
             EXPECT_EQ(c.input_sampler.keys_snapshot, 0u);
             // History entries hold the identity orientation (w is 1), so the sampler is not all
             // zero and needs its own row.
             for (const auto& state : c.input_sampler.history) {
                 EXPECT_EQ(state.tick_id, 0u);
                 EXPECT_EQ(state.keys, 0u);
                 EXPECT_EQ(state.orientation.x, 0.0f);
                 EXPECT_EQ(state.orientation.y, 0.0f);
                 EXPECT_EQ(state.orientation.z, 0.0f);
                 EXPECT_EQ(state.orientation.w, 1.0f);
             }
         }},
        {FIELD(persistent_arena), [&](const ClientContext& c) { EXPECT_EQ(c.persistent_arena, &fixture.memory.persistent); }},
        {FIELD(scene), [](const ClientContext& c) {
             EXPECT_TRUE(c.scene.vertices.empty());
             EXPECT_TRUE(c.scene.objects.empty());
             EXPECT_EQ(c.scene.materials.count + c.scene.instances.count + c.scene.submits.count, 0u);
             // texture_count starts at 1 while the material, instance and submit counts start at
             // 0.
             EXPECT_EQ(c.scene.texture_count, 1u);
             // The span sizes give the scene's capacities: 32 materials, 16 instances and 32
             // submits.
             EXPECT_EQ(c.scene.materials.texture_index.size(), 32u);
             EXPECT_EQ(c.scene.instances.object_index.size(), 16u);
             EXPECT_EQ(c.scene.submits.instance_index.size(), 32u);
         }},
        {FIELD(network), [](const ClientContext& c) {
             // A fresh socket handle is all ones, not zero, while the peer's address and port stay
             // zero.
             EXPECT_EQ(c.network.socket_handle, 0xFFFFFFFFFFFFFFFFull);
             EXPECT_EQ(c.network.peer_address, 0u);
             EXPECT_EQ(c.network.peer_port, 0u);
         }},
        {FIELD(chunk_cache_directory_length), [](const ClientContext& c) {
             EXPECT_EQ(c.chunk_cache_directory_length, runtime_harness::test_cache_directory.size());
         }},
        {FIELD(chunk_cache_directory), [](const ClientContext& c) {
             EXPECT_EQ(text(c.chunk_cache_directory, c.chunk_cache_directory_length), runtime_harness::test_cache_directory);
             // The bytes past the copied path must be zero, so nothing but the path is ever read
             // back from the field.
             EXPECT_TRUE(allZero(std::span(c.chunk_cache_directory).subspan(c.chunk_cache_directory_length)));
         }},
        {FIELD(camera), [&](const ClientContext& c) {
             // The camera starts at (32, 1.65, 32), the same point the kinematics hold below.
             EXPECT_EQ(c.camera.position.x, 32.0f);
             EXPECT_EQ(c.camera.position.y, 1.65f);
             EXPECT_EQ(c.camera.position.z, 32.0f);
             sameQuaternion(c.camera.orientation, spawn);
             // With yaw pi the forward vector turns from +Z to -Z. The tolerance allows for float
             // rounding of sin and cos near pi.
             const auto d = client::render::camera::forward(c.camera); // yaw pi: along -Z
             EXPECT_NEAR(d.x, 0.0f, 1e-6f);
             EXPECT_NEAR(d.z, -1.0f, 1e-6f);
         }},
        {FIELD(entity_table), [](const ClientContext& c) {
             // Apart from w being 1, each slot must be all zero bytes: no entity id, no instance
             // and a zero lifecycle.
             for (const auto& slot : c.entity_table.slots) {
                 EXPECT_EQ(slot.pose.orientation.w, 1.0f);
                 auto copy = slot;
                 copy.pose.orientation.w = 0.0f;
                 EXPECT_TRUE(allZero(bytesOfValue(copy)));
             }
             EXPECT_EQ(c.entity_table.horizon_count, 0u);
         }},
        {FIELD(kinematics), [&](const ClientContext& c) {
             EXPECT_EQ(c.kinematics.position_x, 32.0f);
             EXPECT_EQ(c.kinematics.position_y, 1.65f);
             EXPECT_EQ(c.kinematics.position_z, 32.0f);
             EXPECT_EQ(c.kinematics.look_yaw, 3.1415927f);
             EXPECT_EQ(c.kinematics.look_pitch, 0.0f);
             EXPECT_EQ(c.kinematics.velocity_y, 0.0f);
             sameQuaternion(c.kinematics.orientation, spawn);
         }},
        {FIELD(cdn_port), [](const ClientContext& c) { EXPECT_EQ(c.cdn_port, 8080u); }},
        // Fresh holds hold nothing and let fetches go at once.
        {FIELD(content_holds), [](const ClientContext& c) { EXPECT_TRUE(heldNothing(c.content_holds)); }},
    };

    std::vector<std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(&c),
                                   reinterpret_cast<const std::uint8_t*>(&c) + sizeof c);
    // SCOPED_TRACE labels any failed expectation with the field's name. The row's bytes are
    // cleared only after its check has run, so each row is both checked and removed from the scan.
    for (const FieldRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(c);
        std::memset(rest.data() + row.offset, 0, row.size);
    }
    // Every other byte is zero: no chunk loaded, no avatar instance, empty queues and
    // caches, no transports, all palette materials absent, input_sampler_ready false.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // The failure gives the byte's offset, which can be matched against offsetof for the
        // field. ASSERT stops at the first stray byte instead of reporting the rest of that field.
        ASSERT_EQ(rest[i], 0u) << "byte " << i << " of the context";
    }
    // Checked through the optional interface as well, not only as zero bytes.
    for (const auto& material : c.palette_material_indices) {
        EXPECT_FALSE(material.has_value());
    }
    EXPECT_FALSE(runtime::hasLoadedChunk(c.chunk_state));
    EXPECT_TRUE(runtime_harness::checkRuntimeInvariants(c));
}

TEST(CreateContext, CacheDirectoryIsCopiedUpTo260Bytes) {
    // Lengths on both sides of the 260-byte limit: 0, 259 and 260 are kept whole, and 300 is cut
    // to its first 260 bytes.
    for (const std::size_t length : {std::size_t{0}, std::size_t{259}, std::size_t{260}, std::size_t{300}}) {
        SCOPED_TRACE(length);
        std::string directory;
        // A repeating a-to-z pattern, so a copy that starts or stops at the wrong offset changes
        // the compared text.
        for (std::size_t i = 0; i < length; ++i) directory.push_back(static_cast<char>('a' + i % 26));
        runtime_harness::TestMemory memory;
        auto context = std::make_unique<ClientContext>();
        runtime::createContext(*context, &memory.persistent, {runtime_harness::bytesOf(directory)});
        const std::size_t kept = std::min<std::size_t>(length, 260);
        EXPECT_EQ(context->chunk_cache_directory_length, kept);
        EXPECT_EQ(text(context->chunk_cache_directory, kept), directory.substr(0, kept));
    }
}

TEST(CreateContext, ServerAddressIsStoredAsGiven) {
    RuntimeFixture fixture;
    // The value is stored exactly as passed, with no reordering of its bytes.
    runtime::setServerAddress(fixture.context, 0x0100007F);
    EXPECT_EQ(fixture.context.server_address, 0x0100007Fu);
}

// ---- Session defaults ----

// Runs in a child with a chosen environment: initDefaults over a context whose access key
// field holds leftovers, and what came of it.
TEST(InitDefaultsChild, Report) {
    // Runs only inside a child started by reportWith with a chosen environment. Run directly, it
    // would see the parent's environment, so it is skipped.
    if (!runtime_harness::inChild()) GTEST_SKIP() << "run by the access-key tests";
    RuntimeFixture fixture;
    ClientContext& c = fixture.context;
    // Leftovers longer than every default.
    c.access_key.fill('z');
    c.access_key_length = 64;
    c.username.fill('x');
    c.username_length = 64;
    c.cdn_host.fill('y');
    c.cdn_host_length = 64;
    c.cdn_port = 443;
    c.cdn_use_tls = true;
    runtime_harness::LogCapture log;
    const lib::Result<void> result = runtime::initDefaults(c);
    // Each result is printed as a prefix=value line on the child's stdout, which reportWith picks
    // apart.
    std::printf("result=%s\n", result ? "ok" : std::string(lib::errorName(result.error())).c_str());
    std::printf("key=%s\n", text(c.access_key, c.access_key_length).c_str());
    std::printf("rest_zero=%d\n", allZero(std::span(c.access_key).subspan(c.access_key_length)) ? 1 : 0);
    std::printf("username=%s\n", text(c.username, c.username_length).c_str());
    // Fields in order: username tail zero, cdn host, host tail zero, port, TLS flag as 0 or 1.
    // Accepted cases expect "1 localhost 1 8080 0".
    std::printf("others=%d %s %d %d %d\n", allZero(std::span(c.username).subspan(c.username_length)) ? 1 : 0,
                text(c.cdn_host, c.cdn_host_length).c_str(),
                allZero(std::span(c.cdn_host).subspan(c.cdn_host_length)) ? 1 : 0, c.cdn_port, c.cdn_use_tls ? 1 : 0);
    for (const std::string& line : log.lines()) {
        std::printf("log=%s\n", line.c_str());
    }
}

struct KeyReport {
    std::string result, key, rest_zero, username, others;
    std::vector<std::string> log;
};

KeyReport reportWith(std::vector<std::string> environment) {
    const auto run = runtime_harness::runTestInChild("InitDefaultsChild.Report", std::move(environment));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    KeyReport report;
    for (const std::string& line : test_support::splitLines(run.output)) {
        const auto field = [&](const char* prefix, std::string& into) {
            // rfind with position 0 is a prefix test. A line that never appears leaves its field
            // empty, so the expected strings catch a child that stopped early.
            if (line.rfind(prefix, 0) == 0) into = line.substr(std::strlen(prefix));
        };
        field("result=", report.result);
        field("key=", report.key);
        field("rest_zero=", report.rest_zero);
        field("username=", report.username);
        field("others=", report.others);
        if (line.rfind("log=", 0) == 0) report.log.push_back(line.substr(4));
    }
    return report;
}

TEST(InitDefaults, DefaultsAndTheAccessKeyFromTheEnvironment) {
    // 64 bytes is the longest key accepted. The refusal test starts at 65.
    const std::string longest(64, 'k');
    const struct {
        const char* what;
        std::vector<std::string> environment;
        std::string key;
    } accepted[] = {
        {"unset", {"OTHER=1"}, "gust-openmesa-7391"},
        {"empty", {"CLIENT_ACCESS_KEY="}, "gust-openmesa-7391"},
        {"set", {"CLIENT_ACCESS_KEY=pine-harbour-2048"}, "pine-harbour-2048"},
        {"64 bytes", {"CLIENT_ACCESS_KEY=" + longest}, longest},
        {"name only as a prefix", {"CLIENT_ACCESS_KEYS=other", "XCLIENT_ACCESS_KEY=x"}, "gust-openmesa-7391"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.what);
        const KeyReport report = reportWith(c.environment);
        EXPECT_EQ(report.result, "ok");
        EXPECT_EQ(report.key, c.key);
        EXPECT_EQ(report.rest_zero, "1");
        EXPECT_EQ(report.username, "kilo");
        // Every name zero-filled past its default; the content server's defaults restored.
        EXPECT_EQ(report.others, "1 localhost 1 8080 0");
        EXPECT_TRUE(report.log.empty());
    }
}

TEST(InitDefaults, AccessKeyTooLongIsRefusedWithoutLoggingIt) {
    // Refused, never cut to 64 bytes or replaced by the built-in key; the log names lengths only.
    for (const std::size_t length : {std::size_t{65}, std::size_t{100000}}) {
        SCOPED_TRACE(length);
        // The key begins with "secret" so the log lines can be searched for any part of the key's
        // text.
        std::string key = "secret-";
        key.resize(length, 'q');
        const KeyReport report = reportWith({"CLIENT_ACCESS_KEY=" + key});
        EXPECT_EQ(report.result, "InvalidAccessKey");
        EXPECT_EQ(report.key, "");
        EXPECT_EQ(report.rest_zero, "1");
        EXPECT_EQ(report.log, std::vector<std::string>{"access key too long length=" + std::to_string(length) + " max=64"});
        for (const std::string& line : report.log) {
            EXPECT_EQ(line.find("secret"), std::string::npos);
        }
    }
}

// Only the first 262144 bytes of the environment are ever read. A key that this limit cuts,
// or one set past it, is not known whole: refused, never sent cut or replaced by the default.
TEST(InitDefaults, AccessKeyTheEnvironmentReadCannotSeeWholeIsRefused) {
    // The environment read stops at block_capacity bytes. The cases put the key's entry just
    // before, across or after that point.
    const std::size_t limit = lib::linux::environ::block_capacity;
    const std::string key = "cedar-lantern-" + std::string(26, '5'); // 40 bytes
    const auto padded = [&](std::size_t key_entry_start, bool key_first) {
        // Two large fillers and a third that puts the key's entry at key_entry_start.
        std::vector<std::string> environment{"FILL1=" + std::string(100000, 'a'), "FILL2=" + std::string(100000, 'b')};
        // Each filler entry is 6 name bytes, 100000 value bytes and a terminator, 100007 bytes, so
        // the two together take 200014.
        const std::size_t used = 2 * (6 + 100000 + 1);
        // The third filler's entry takes its value plus 7 bytes, so the key's entry, pushed after
        // it, starts exactly at key_entry_start.
        environment.push_back("FILL3=" + std::string(key_entry_start - used - 7, 'c'));
        const std::string entry = "CLIENT_ACCESS_KEY=" + key;
        if (key_first) {
            environment.insert(environment.begin(), entry);
        } else {
            environment.push_back(entry);
        }
        return environment;
    };
    const struct {
        const char* what;
        std::vector<std::string> environment;
        bool accepted;
    } cases[] = {
        {"cut by the limit", padded(limit - 30, false), false},
        {"set past the limit", padded(limit + 10, false), false},
        {"set before a large environment", padded(limit + 10, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyReport report = reportWith(c.environment);
        EXPECT_EQ(report.rest_zero, "1");
        if (c.accepted) {
            EXPECT_EQ(report.result, "ok");
            EXPECT_EQ(report.key, key);
            EXPECT_TRUE(report.log.empty());
        } else {
            EXPECT_EQ(report.result, "InvalidAccessKey");
            EXPECT_EQ(report.key, "");
            EXPECT_EQ(report.log,
                      std::vector<std::string>{"access key unreadable environment at least " + std::to_string(limit) + " bytes"});
        }
    }
}

// ---- Network teardown ----

TEST(ShutdownNetwork, ClosesWhatIsOpenOnce) {
    const struct {
        const char* what;
        bool wired;
        bool connected;
        int calls;
        std::vector<std::uint64_t> stream_closes;
        std::size_t datagram_closes;
    } cases[] = {
        {"transports not wired", false, false, 1, {}, 0},
        {"never connected", true, false, 1, {}, 1},
        {"connected", true, true, 1, {7}, 1},
        {"called twice", true, true, 2, {7}, 2}, // the real datagram close acts only once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Connecting gives the stream handle 7, which must be the only handle closed, and closed
        // once even over two shutdowns.
        RuntimeFixture fixture(c.wired);
        if (c.connected) fixture.connect(7);
        for (int i = 0; i < c.calls; ++i) runtime::shutdownNetwork(fixture.context);
        EXPECT_EQ(fixture.stream.closed_handles, c.stream_closes);
        EXPECT_EQ(fixture.datagram.closes, c.datagram_closes);
        // Whatever was open, teardown leaves the handle invalid and the peer cleared, and sends
        // nothing on either transport.
        EXPECT_EQ(fixture.context.network.socket_handle, lib::network::connection::invalid_socket_handle);
        EXPECT_EQ(fixture.context.network.peer_address, 0u);
        EXPECT_TRUE(fixture.stream.sends.empty());
        EXPECT_TRUE(fixture.datagram.sends.empty());
    }
}

// ---- Runtime tables ----

TEST(InputSampler, InitialState) {
    // The interval is frequency / 60 with integer division: 59 gives 0, 60 gives 1 and 1e9 gives
    // 16666666. The next tick is tick + 1 and wraps from 0xFFFFFFFF to 0, and a negative counter
    // is stored as given.
    const struct {
        std::int64_t frequency;
        std::int64_t counter;
        std::uint32_t tick;
        std::int64_t interval;
        std::uint32_t next_tick;
    } cases[] = {
        {1, 0, 0, 0, 1},
        {59, 10, 5, 0, 6},
        {60, 10, 5, 1, 6},
        {1000000000, -3, 41, 16666666, 42},
        {1000000000, 77, 0xFFFFFFFFu, 16666666, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        const client::sampler::InputSampler s = client::sampler::initialize(c.frequency, c.counter, c.tick);
        EXPECT_EQ(s.flush_interval_ticks, c.interval);
        EXPECT_EQ(s.next_tick_id, c.next_tick);
        EXPECT_EQ(s.last_flush_counter, c.counter);
        EXPECT_EQ(s.performance_frequency, c.frequency);
        EXPECT_EQ(s.keys_snapshot, 0u);
        for (const auto& state : s.history) {
            EXPECT_EQ(state.tick_id, 0u);
            EXPECT_EQ(state.keys, 0u);
            EXPECT_EQ(state.orientation.w, 1.0f);
            EXPECT_EQ(state.orientation.x + state.orientation.y + state.orientation.z, 0.0f);
        }
    }
}

TEST(EntityTable, InitializeEmptiesEverySlot) {
    RuntimeFixture fixture;
    auto& table = fixture.context.entity_table;
    // Every slot is filled with non-empty values first, so initialize has to overwrite each one.
    for (auto& slot : table.slots) {
        slot.entity_id = 9;
        slot.has_instance = true;
        slot.lifecycle = client::dynamic_entities::Lifecycle::dormant;
        slot.pose.orientation = {0.5f, 0.5f, 0.5f, 0.5f};
    }
    table.horizon_count = 9;
    client::dynamic_entities::initialize(table);
    const auto empty = client::dynamic_entities::emptySlot();
    for (const auto& slot : table.slots) {
        // Comparing bytes with memcmp checks the padding too, not only the named fields.
        EXPECT_EQ(std::memcmp(&slot, &empty, sizeof slot), 0);
        EXPECT_EQ(slot.lifecycle, client::dynamic_entities::Lifecycle::inactive);
        EXPECT_EQ(slot.pose.orientation.w, 1.0f);
    }
    EXPECT_EQ(table.horizon_count, 0u);
}

TEST(ChunkState, QueriesSeeOnlyActiveChunksBelowTheCount) {
    runtime::ChunkState state;
    // Filling with 0xAB first shows that initialize writes every byte the queries read, rather
    // than relying on zeroed memory.
    std::memset(static_cast<void*>(&state), 0xAB, sizeof state);
    runtime::initializeChunkState(state);
    EXPECT_FALSE(runtime::hasLoadedChunk(state));
    // Every slot holds (0, 0, 0), but none is active.
    EXPECT_EQ(runtime::findLoadedChunk(state, {0, 0, 0}), nullptr);
    for (const auto& chunk : state.loaded) {
        EXPECT_FALSE(chunk.active);
        EXPECT_EQ(chunk.instance_count, 0u);
    }

    // loaded[0] is active and below the count, loaded[1] is below the count but inactive, and
    // loaded[2] is active but at index 2 with a count of 2.
    state.loaded[0] = {0, {}, {1, 0, 2}, true};
    state.loaded[1] = {0, {}, {5, 0, 5}, false};
    state.loaded[2] = {0, {}, {-1, 0, 3}, true};
    state.loaded_count = 2;
    EXPECT_TRUE(runtime::hasLoadedChunk(state));
    EXPECT_EQ(runtime::findLoadedChunk(state, {1, 0, 2}), &state.loaded[0]);
    EXPECT_EQ(runtime::findLoadedChunk(state, {5, 0, 5}), nullptr);  // not active
    EXPECT_EQ(runtime::findLoadedChunk(state, {-1, 0, 3}), nullptr); // beyond the count
    EXPECT_EQ(runtime::findLoadedChunk(state, {1, 0, -2}), nullptr);
    // hasLoadedChunk looks at the active flags, not only loaded_count, so it turns false while the
    // count is still 2.
    state.loaded[0].active = false;
    EXPECT_FALSE(runtime::hasLoadedChunk(state));
}

TEST(ObjectCache, FindsTheFirstActiveEntryBelowTheCount) {
    runtime::ObjectCache cache;
    std::memset(static_cast<void*>(&cache), 0xAB, sizeof cache);
    runtime::initializeObjectCache(cache);
    EXPECT_EQ(cache.entry_count, 0u);
    EXPECT_TRUE(allZero(bytesOfValue(cache.entries)));
    // After initialization the count is 0, so even a lookup of 0, which matches the zeroed
    // entries, finds nothing.
    EXPECT_EQ(runtime::findCachedObject(cache, 0), nullptr); // not even mesh 0

    // Lookups match each entry's third field: 9 finds entries[0], 0 finds entries[1], and 12 sits
    // in entries[2], past the count.
    cache.entries[0] = {3, 1, 9, true};
    cache.entries[1] = {4, 2, 0, true};
    cache.entries[2] = {5, 1, 12, true};
    cache.entry_count = 2;
    EXPECT_EQ(runtime::findCachedObject(cache, 9), &cache.entries[0]);
    EXPECT_EQ(runtime::findCachedObject(cache, 0), &cache.entries[1]);
    EXPECT_EQ(runtime::findCachedObject(cache, 12), nullptr); // beyond the count
}

TEST(UploadQueue, InitializeEmptiesBothQueues) {
    RuntimeFixture fixture;
    auto& queue = fixture.context.upload_queue_state;
    std::memset(static_cast<void*>(&queue), 0xAB, sizeof queue);
    client::upload_queue::initialize(queue);
    // Checking the whole object's bytes, padding included, means initialize must clear all of both
    // queues, not just their counts.
    EXPECT_TRUE(allZero(bytesOfValue(queue)));
}

} // namespace
