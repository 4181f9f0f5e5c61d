// What every runtime test needs: fakes of the four transports that script what the network
// and the disk answer and record what the runtime asked, arenas carved the way start-up
// carves them, a client context built in place, captured log lines, fixture bytes from the
// Python writers in tools/, and checkRuntimeInvariants to run after every step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "client/chunk_cache.hpp"
#include "client/chunk_loader.hpp"
#include "client/runtime.hpp"
#include "common/content/content_fixtures.hpp"
#include "common/network/protocol/protocol_fixtures.hpp"
#include "lib/memory/arena.hpp"
#include "lib/memory/carve.hpp"
#include "lib/network/connection.hpp"
#include "lib/network/transport.hpp"
#include "support/exec_child.hpp"
#include "support/log_capture.hpp"

namespace runtime_harness {

using Bytes = std::vector<std::uint8_t>;
using lib::network::connection::Connection;
namespace transport = lib::network::transport;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// ---- Fixture bytes, written by tools/gameformats (not by C++ that mirrors our readers) ----

// "mesh/valid", "chunk/...", ...: any file of the writer's fixture set.
inline Bytes contentFixture(const std::string& name) { return content_fixtures::fixture(name); }
// "welcome_178", "horizon_1_1", ...: a protocol message of the writer's fixture set.
inline Bytes protocolFixture(const std::string& name) { return protocol_fixtures::fixture(name); }

// ---- Memory carved like start-up: one 4 MiB region, persistent first 256 KiB, scratch the rest ----

inline constexpr std::size_t pool_size = 4 * 1024 * 1024;
inline constexpr std::size_t persistent_size = 256 * 1024;

struct MemoryLayout {
    std::span<std::uint8_t> persistent;
    std::span<std::uint8_t> scratch;
    static constexpr std::array fields{&MemoryLayout::persistent, &MemoryLayout::scratch};
};

// Carved slices start on 64-byte boundaries, as the mapped region's pages do.
struct alignas(64) MemoryPool {
    std::uint8_t bytes[pool_size];
};

struct TestMemory {
    TestMemory() : pool(std::make_unique<MemoryPool>()) {
        const std::span<std::uint8_t> backing(pool->bytes, pool_size);
        const auto layout = lib::memory::carve::slices<MemoryLayout>(
            backing, std::array<std::size_t, 2>{persistent_size, lib::memory::carve::remaining});
        if (!layout) {
            std::abort();
        }
        persistent = lib::memory::arena::initialize(layout->persistent);
        scratch = lib::memory::arena::initialize(layout->scratch);
    }
    TestMemory(const TestMemory&) = delete;
    TestMemory& operator=(const TestMemory&) = delete;

    std::unique_ptr<MemoryPool> pool;
    lib::memory::arena::Arena persistent;
    lib::memory::arena::Arena scratch;
};

// ---- Log lines ----

// Collects the lines logged from its construction on, straight from the log ring (no drain
// thread runs in these tests). Each lines() call returns and forgets what came since the last.
class LogCapture {
public:
    LogCapture() { test_support::takeLogLines(); }
    std::vector<std::string> lines() { return test_support::takeLogLines(); }
};

// ---- Stream transport fake ----

struct StreamStep {
    enum class Kind { bytes, would_block, disconnect };
    Kind kind;
    Bytes data;
};
inline StreamStep streamBytes(Bytes data) { return {StreamStep::Kind::bytes, std::move(data)}; }
inline StreamStep streamWouldBlock() { return {StreamStep::Kind::would_block, {}}; }
inline StreamStep streamDisconnect() { return {StreamStep::Kind::disconnect, {}}; }

// Each poll (or read) takes the next scripted step; bytes beyond the caller's buffer stay at
// the front of the script for the next call. An empty script would block. Sends succeed
// unless `send_ok` is false and are recorded either way, as is every close (which also
// marks the connection closed as the real transport does).
struct FakeStream {
    std::deque<StreamStep> script;
    std::vector<Bytes> sends;
    std::vector<std::uint64_t> closed_handles;
    bool send_ok = true;
    std::size_t polls = 0;

    void push(StreamStep step) { script.push_back(std::move(step)); }

    transport::StreamTransport table() {
        return transport::StreamTransport{this, &FakeStream::send, &FakeStream::read,
                                          &FakeStream::poll, &FakeStream::close};
    }

    // Everything sent so far, joined.
    Bytes sentBytes() const {
        Bytes all;
        for (const Bytes& each : sends) {
            all.insert(all.end(), each.begin(), each.end());
        }
        return all;
    }

private:
    static FakeStream& self(void* user_data) { return *static_cast<FakeStream*>(user_data); }

    static bool send(void* user_data, Connection*, std::span<const std::uint8_t> data) {
        self(user_data).sends.emplace_back(data.begin(), data.end());
        return self(user_data).send_ok;
    }

    static transport::StreamReadResult poll(void* user_data, Connection*, std::span<std::uint8_t> buffer) {
        FakeStream& fake = self(user_data);
        ++fake.polls;
        if (fake.script.empty()) {
            return {transport::StreamReadResult::Tag::would_block, {}};
        }
        StreamStep& step = fake.script.front();
        switch (step.kind) {
        case StreamStep::Kind::would_block:
            fake.script.pop_front();
            return {transport::StreamReadResult::Tag::would_block, {}};
        case StreamStep::Kind::disconnect:
            fake.script.pop_front();
            return {transport::StreamReadResult::Tag::disconnected, {}};
        case StreamStep::Kind::bytes:
            break;
        }
        if (buffer.empty()) {
            return {transport::StreamReadResult::Tag::would_block, {}};
        }
        const std::size_t count = std::min(buffer.size(), step.data.size());
        std::copy_n(step.data.begin(), count, buffer.begin());
        step.data.erase(step.data.begin(), step.data.begin() + static_cast<std::ptrdiff_t>(count));
        if (step.data.empty()) {
            fake.script.pop_front();
        }
        return {transport::StreamReadResult::Tag::metadata, {count}};
    }

    static std::optional<transport::FrameMetadata> read(void* user_data, Connection* conn,
                                                        std::span<std::uint8_t> buffer) {
        const transport::StreamReadResult result = poll(user_data, conn, buffer);
        if (result.tag != transport::StreamReadResult::Tag::metadata) {
            return std::nullopt;
        }
        return result.metadata;
    }

    static void close(void* user_data, Connection* conn) {
        self(user_data).closed_handles.push_back(conn->socket_handle);
        conn->socket_handle = lib::network::connection::invalid_socket_handle;
    }
};

// ---- Datagram transport fake ----

struct Datagram {
    Bytes data;
    std::uint32_t address; // network byte order
    std::uint16_t port;    // network byte order
};

// Polls deliver the inbound queue in order (cut to the buffer, as the real transport does)
// and nothing once it is empty; sends are recorded with their destination.
struct FakeDatagram {
    std::deque<Datagram> inbound;
    std::vector<Datagram> sends;
    std::size_t closes = 0;
    bool send_ok = true;

    void push(Bytes data, std::uint32_t address = 0x0100007F, std::uint16_t port = 0x6C6B) {
        inbound.push_back({std::move(data), address, port});
    }

    transport::DatagramTransport table() {
        return transport::DatagramTransport{this, &FakeDatagram::send, &FakeDatagram::poll,
                                            &FakeDatagram::close};
    }

private:
    static FakeDatagram& self(void* user_data) { return *static_cast<FakeDatagram*>(user_data); }

    static bool send(void* user_data, std::span<const std::uint8_t> data, std::uint32_t address,
                     std::uint16_t port) {
        self(user_data).sends.push_back({Bytes(data.begin(), data.end()), address, port});
        return self(user_data).send_ok;
    }

    static std::optional<transport::DatagramMetadata> poll(void* user_data, std::span<std::uint8_t> buffer) {
        FakeDatagram& fake = self(user_data);
        if (fake.inbound.empty() || buffer.empty()) {
            return std::nullopt;
        }
        const Datagram next = std::move(fake.inbound.front());
        fake.inbound.pop_front();
        if (next.data.empty()) {
            return std::nullopt;
        }
        const std::size_t count = std::min(buffer.size(), next.data.size());
        std::copy_n(next.data.begin(), count, buffer.begin());
        return transport::DatagramMetadata{count, next.address, next.port};
    }

    static void close(void* user_data) { ++self(user_data).closes; }
};

// ---- HTTP transport fake ----

struct HttpRequest {
    std::string host;
    std::uint16_t port;
    bool use_tls;
    std::string path;
    std::int64_t at; // the fake clock when it was made
};

// ---- The content holds' clock ----

// A counter the test moves (microseconds, as the fixture's frame inputs count), which the
// fake content server moves too while a request waits for its time-out.
struct FakeClock {
    static constexpr std::int64_t frequency = 1000000;
    std::int64_t now = 0;

    client::fetch_backoff::Clock table() { return {&FakeClock::read, this, frequency}; }
    static std::int64_t read(void* user_data) { return static_cast<FakeClock*>(user_data)->now; }
};

// Serves a body per path; a path with no body, or one marked failing, gives nothing, as
// does a body larger than the caller's buffer (the real client's contract): each a refused
// failure. While `unreachable` is set every request fails as one that could not reach the
// server, and so does a request for a path marked stalled; such a request costs
// `stall_ticks` of the clock (0: a reset or a refused connection, which returns at once;
// more: a silent server's time-out). Every request is recorded, with the clock at its start.
struct FakeHttp {
    std::map<std::string, Bytes> bodies;
    std::set<std::string> failing;
    std::set<std::string> stalled;
    std::map<std::string, int> hiccups; // a path's next requests that fail as stalled ones
    std::vector<HttpRequest> requests;
    bool unreachable = false;
    FakeClock* clock = nullptr;
    std::int64_t stall_ticks = 0;
    std::int64_t answer_ticks = 0; // what every answer takes (a slow but correct server)
    client::chunk_loader::FetchFailure last_failure = client::chunk_loader::FetchFailure::refused;

    void serve(const std::string& path, Bytes body) { bodies[path] = std::move(body); }
    void fail(const std::string& path) { failing.insert(path); }
    void stall(const std::string& path) { stalled.insert(path); }
    void hiccup(const std::string& path, int times = 1) { hiccups[path] = times; }
    std::size_t requestCount() const { return requests.size(); }
    std::size_t requestCount(const std::string& path) const {
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(), [&](const HttpRequest& r) { return r.path == path; }));
    }

    client::chunk_loader::HttpTransport table() {
        return client::chunk_loader::HttpTransport{this, &FakeHttp::getUrl, &FakeHttp::lastFailure};
    }

private:
    static std::optional<std::uint64_t> getUrl(void* user_data, client::chunk_loader::Text host,
                                               std::uint16_t port, bool use_tls,
                                               client::chunk_loader::Text path,
                                               client::chunk_loader::TextList,
                                               client::chunk_loader::TextList,
                                               std::span<std::uint8_t> output) {
        FakeHttp& fake = *static_cast<FakeHttp*>(user_data);
        const std::string path_text = textOf(path);
        fake.requests.push_back({textOf(host), port, use_tls, path_text,
                                 fake.clock != nullptr ? fake.clock->now : 0});
        const auto hiccup = fake.hiccups.find(path_text);
        const bool hiccuped = hiccup != fake.hiccups.end() && hiccup->second > 0;
        if (hiccuped) {
            --hiccup->second;
        }
        if (fake.unreachable || fake.stalled.contains(path_text) || hiccuped) {
            fake.last_failure = client::chunk_loader::FetchFailure::unreachable;
            if (fake.clock != nullptr) {
                fake.clock->now += fake.stall_ticks;
            }
            return std::nullopt;
        }
        fake.last_failure = client::chunk_loader::FetchFailure::refused;
        if (fake.clock != nullptr) {
            fake.clock->now += fake.answer_ticks;
        }
        const auto found = fake.bodies.find(path_text);
        if (found == fake.bodies.end() || fake.failing.contains(path_text) ||
            found->second.size() > output.size()) {
            return std::nullopt;
        }
        std::copy(found->second.begin(), found->second.end(), output.begin());
        return found->second.size();
    }

    static client::chunk_loader::FetchFailure lastFailure(void* user_data) {
        return static_cast<FakeHttp*>(user_data)->last_failure;
    }
};

// ---- File transport fake ----

// An in-memory file system. Reads of a missing file give nothing; a file larger than the
// caller's buffer gives its first bytes (as a single read would). With `read_only` set every
// write fails and changes nothing.
struct FakeFiles {
    std::map<std::string, Bytes> files;
    std::set<std::string> directories;
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    bool read_only = false;

    client::chunk_cache::FileTransport table() {
        return client::chunk_cache::FileTransport{this, &FakeFiles::readPath, &FakeFiles::writePath,
                                                  &FakeFiles::createDirectory};
    }

private:
    static FakeFiles& self(void* user_data) { return *static_cast<FakeFiles*>(user_data); }

    static std::optional<std::size_t> readPath(void* user_data, std::span<const std::uint8_t> path,
                                               std::span<std::uint8_t> output) {
        FakeFiles& fake = self(user_data);
        const std::string name = textOf(path);
        fake.reads.push_back(name);
        const auto found = fake.files.find(name);
        if (found == fake.files.end()) {
            return std::nullopt;
        }
        const std::size_t count = std::min(output.size(), found->second.size());
        std::copy_n(found->second.begin(), count, output.begin());
        return count;
    }

    static bool writePath(void* user_data, std::span<const std::uint8_t> path,
                          std::span<const std::uint8_t> data) {
        FakeFiles& fake = self(user_data);
        const std::string name = textOf(path);
        fake.writes.push_back(name);
        if (fake.read_only) {
            return false;
        }
        fake.files[name] = Bytes(data.begin(), data.end());
        return true;
    }

    static void createDirectory(void* user_data, std::span<const std::uint8_t> path) {
        FakeFiles& fake = self(user_data);
        if (!fake.read_only) {
            fake.directories.insert(textOf(path));
        }
    }
};

// ---- A context wired like start-up ----

inline constexpr std::string_view test_cache_directory = "/game/cache/chunk";

// Memory, a client context built in place (on the heap, as the application record is a
// static) and the four fakes wired into it. The game connection stays closed until a test
// opens it with connect().
struct RuntimeFixture {
    TestMemory memory;
    std::unique_ptr<client::runtime::ClientContext> context_storage =
        std::make_unique<client::runtime::ClientContext>();
    client::runtime::ClientContext& context = *context_storage;
    FakeStream stream;
    FakeDatagram datagram;
    FakeHttp http;
    FakeFiles files;
    FakeClock clock;

    explicit RuntimeFixture(bool wire_transports = true) {
        const std::span<const std::uint8_t> directory(
            reinterpret_cast<const std::uint8_t*>(test_cache_directory.data()), test_cache_directory.size());
        client::runtime::createContext(context, &memory.persistent, client::runtime::ClientPaths{directory});
        if (wire_transports) {
            wire();
        }
    }
    RuntimeFixture(const RuntimeFixture&) = delete;
    RuntimeFixture& operator=(const RuntimeFixture&) = delete;

    void wire() {
        context.stream_transport = stream.table();
        context.datagram_transport = datagram.table();
        context.http_transport = http.table();
        context.file_transport = files.table();
        context.content_holds.clock = clock.table();
        http.clock = &clock;
    }

    // A game connection as the shell's connect leaves it.
    void connect(std::uint64_t socket_handle = 7, std::uint32_t peer_address = 0x0100007F,
                 std::uint16_t peer_port = 0x6C6B) {
        context.network = Connection{socket_handle, peer_address, peer_port};
    }
};

// ---- Invariants that hold after every runtime step ----

enum class SubmitCheck {
    exact,        // the submit table is what a rebuild from the instances would give
    indices_only, // submits name existing instances and lie in the vertex array
};

namespace detail {

struct Problems {
    std::ostringstream text;
    bool any = false;
    template <typename... Parts>
    void add(const Parts&... parts) {
        any = true;
        ((text << parts), ...);
        text << "\n";
    }
};

inline void checkScene(const client::render::scene::Scene& s, SubmitCheck submit_check, Problems& p) {
    namespace scene = client::render::scene;
    if (s.materials.count > scene::max_material_bindings) p.add("material count ", s.materials.count);
    if (s.instances.count > scene::max_instances) p.add("instance count ", s.instances.count);
    if (s.submits.count > scene::max_draw_submits) p.add("submit count ", s.submits.count);
    if (s.objects.size() > scene::max_object_prototypes) p.add("object count ", s.objects.size());
    if (p.any) return;
    // Objects are consecutive runs of the packed array, their draws inside their runs.
    std::size_t run_start = 0;
    for (std::size_t o = 0; o < s.objects.size(); ++o) {
        const scene::SceneObject& object = s.objects[o];
        if (object.vertices.data() != s.vertices.data() + run_start ||
            run_start + object.vertices.size() > s.vertices.size()) {
            p.add("object ", o, " is not the run at ", run_start, " of the packed array");
        }
        for (const scene::DrawCall& draw : object.draws) {
            const std::uint64_t end = std::uint64_t{draw.range.first_vertex} + draw.range.vertex_count;
            if (draw.range.first_vertex < run_start || end > run_start + object.vertices.size()) {
                p.add("object ", o, " draw at ", draw.range.first_vertex, "+", draw.range.vertex_count,
                      " outside its run");
            }
        }
        run_start += object.vertices.size();
    }
    if (run_start != s.vertices.size()) p.add("packed array holds ", s.vertices.size(), " vertices, objects ", run_start);
    for (std::uint32_t i = 0; i < s.instances.count; ++i) {
        if (s.instances.object_index[i] >= s.objects.size()) p.add("instance ", i, " names object ", s.instances.object_index[i]);
        if (s.instances.has_material_override[i] && s.instances.material_override[i] >= s.materials.count) {
            p.add("instance ", i, " overrides with material ", s.instances.material_override[i]);
        }
    }
    for (std::uint32_t k = 0; k < s.submits.count; ++k) {
        const std::uint64_t end = std::uint64_t{s.submits.first_vertex[k]} + s.submits.vertex_count[k];
        if (s.submits.instance_index[k] >= s.instances.count) p.add("submit ", k, " names instance ", s.submits.instance_index[k]);
        if (end > s.vertices.size()) p.add("submit ", k, " ends at vertex ", end);
    }
    if (submit_check != SubmitCheck::exact || p.any) return;
    // The expansion of the instances, written out here rather than by calling the scene.
    std::uint32_t k = 0;
    bool matches = true;
    for (std::uint32_t i = 0; i < s.instances.count && k < scene::max_draw_submits; ++i) {
        for (const scene::DrawCall& draw : s.objects[s.instances.object_index[i]].draws) {
            if (k == scene::max_draw_submits) break;
            const std::uint32_t material = s.instances.has_material_override[i] ? s.instances.material_override[i]
                                                                                 : draw.material_index;
            if (k >= s.submits.count || s.submits.instance_index[k] != i ||
                s.submits.first_vertex[k] != draw.range.first_vertex ||
                s.submits.vertex_count[k] != draw.range.vertex_count || s.submits.material_index[k] != material) {
                matches = false;
            }
            ++k;
        }
    }
    if (!matches || k != s.submits.count) p.add("submits differ from a rebuild of the instances (", k, " expected, ", s.submits.count, " held)");
}

} // namespace detail

// Held instance indices (loaded chunks, dynamic-entity slots, the avatar) below the instance
// count and unique; loaded chunks active and distinct; the object cache, the queues and the
// context's counters within their bounds; the scene's runs and submits consistent.
inline ::testing::AssertionResult checkRuntimeInvariants(const client::runtime::ClientContext& c,
                                                         SubmitCheck submit_check = SubmitCheck::exact) {
    namespace runtime = client::runtime;
    detail::Problems p;
    const std::uint32_t instance_count = c.scene.instances.count;

    std::map<std::uint32_t, std::string> holders;
    const auto hold = [&](std::uint32_t index, const std::string& who) {
        if (index >= instance_count) {
            p.add(who, " holds instance ", index, " of ", instance_count);
        }
        const auto [at, fresh] = holders.emplace(index, who);
        if (!fresh) {
            p.add(who, " and ", at->second, " both hold instance ", index);
        }
    };

    if (c.chunk_state.loaded_count > runtime::max_loaded_cells) {
        p.add("loaded_count ", c.chunk_state.loaded_count);
    } else {
        for (std::uint32_t i = 0; i < c.chunk_state.loaded_count; ++i) {
            const runtime::LoadedChunk& chunk = c.chunk_state.loaded[i];
            const std::string name = "chunk (" + std::to_string(chunk.chunk_id.x) + "," +
                                     std::to_string(chunk.chunk_id.y) + "," + std::to_string(chunk.chunk_id.z) + ")";
            if (!chunk.active) p.add("loaded slot ", i, " is not active");
            for (std::uint32_t j = 0; j < i; ++j) {
                const auto& other = c.chunk_state.loaded[j].chunk_id;
                if (other.x == chunk.chunk_id.x && other.y == chunk.chunk_id.y && other.z == chunk.chunk_id.z) {
                    p.add(name, " is loaded twice");
                }
            }
            if (chunk.instance_count > runtime::max_instances_per_cell) {
                p.add(name, " instance_count ", chunk.instance_count);
                continue;
            }
            for (std::uint32_t k = 0; k < chunk.instance_count; ++k) {
                hold(chunk.instances[k].instance_index, name);
            }
        }
    }
    for (std::size_t s = 0; s < c.entity_table.slots.size(); ++s) {
        if (c.entity_table.slots[s].has_instance) {
            hold(c.entity_table.slots[s].instance_index, "entity slot " + std::to_string(s));
        }
    }
    if (c.entity_table.horizon_count > client::dynamic_entities::max_horizon_chunks) {
        p.add("horizon_count ", int{c.entity_table.horizon_count});
    }
    if (c.has_avatar_instance) {
        hold(c.avatar_instance_index, "the avatar");
    }

    if (c.object_cache.entry_count > runtime::max_cached_objects) {
        p.add("object cache entry_count ", c.object_cache.entry_count);
    } else {
        for (std::uint32_t i = 0; i < runtime::max_cached_objects; ++i) {
            const runtime::CachedObject& e = c.object_cache.entries[i];
            if (i < c.object_cache.entry_count) {
                if (!e.active) p.add("object cache entry ", i, " is not active");
                if (e.object_index >= c.scene.objects.size()) p.add("object cache entry ", i, " names object ", e.object_index);
                for (std::uint32_t j = 0; j < i; ++j) {
                    if (c.object_cache.entries[j].mesh_id == e.mesh_id) p.add("mesh ", e.mesh_id, " cached twice");
                }
            } else if (e.active || e.object_index != 0 || e.reference_count != 0 || e.mesh_id != 0) {
                p.add("object cache entry ", i, " beyond the count is not zero");
            }
        }
    }

    // A chunk is owed until it loads or leaves the horizon: never both owed and loaded.
    if (c.owed_chunks.count > runtime::max_owed_chunks) {
        p.add("owed chunk count ", c.owed_chunks.count);
    } else {
        for (std::uint32_t i = 0; i < c.owed_chunks.count; ++i) {
            const auto& id = c.owed_chunks.entries[i].chunk_id;
            const std::string name = "owed chunk (" + std::to_string(id.x) + "," + std::to_string(id.y) + "," +
                                     std::to_string(id.z) + ")";
            for (std::uint32_t j = 0; j < i; ++j) {
                const auto& other = c.owed_chunks.entries[j].chunk_id;
                if (other.x == id.x && other.y == id.y && other.z == id.z) p.add(name, " is owed twice");
            }
            if (runtime::findLoadedChunk(c.chunk_state, id) != nullptr) p.add(name, " is loaded");
        }
    }

    if (c.upload_queue_state.pending_count > client::upload_queue::max_pending_uploads) p.add("pending_count ", c.upload_queue_state.pending_count);
    if (c.upload_queue_state.ready_count > client::upload_queue::max_pending_uploads) p.add("ready_count ", c.upload_queue_state.ready_count);
    if (c.tcp_recv_length > runtime::tcp_recv_buffer_size) p.add("tcp_recv_length ", c.tcp_recv_length);
    if (c.content_index_count > common::content::content_index::max_entries) p.add("content_index_count ", c.content_index_count);
    if (c.appearance_count > runtime::max_appearances) p.add("appearance_count ", int{c.appearance_count});
    for (std::size_t i = 0; i < std::min<std::size_t>(c.appearance_count, runtime::max_appearances); ++i) {
        if (c.appearance_entity_ids[i] == 0) p.add("appearance entry ", i, " holds entity 0");
    }
    if (c.username_length > runtime::max_name_length) p.add("username_length ", int{c.username_length});
    if (c.access_key_length > runtime::max_name_length) p.add("access_key_length ", int{c.access_key_length});
    if (c.cdn_host_length > runtime::max_name_length) p.add("cdn_host_length ", int{c.cdn_host_length});
    if (c.chunk_cache_directory_length > client::chunk_cache::max_path_length) p.add("chunk_cache_directory_length ", c.chunk_cache_directory_length);
    if (c.frame_draw_list.count > client::render::frame::max_frame_draws) p.add("draw list count ", c.frame_draw_list.count);

    detail::checkScene(c.scene, submit_check, p);

    if (p.any) {
        return ::testing::AssertionFailure() << p.text.str();
    }
    return ::testing::AssertionSuccess();
}

// ---- Runs that need their own process environment ----

// The environment lookups read /proc/self/environ, which only an exec sets. Runs this test
// program again with only `test_name` selected and exactly `environment` (plus
// RUNTIME_HARNESS_CHILD=1, which inChild() reports), and gives its output and status.
inline test_support::ChildRun runTestInChild(const std::string& test_name, std::vector<std::string> environment) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::abort();
    }
    const std::string path(self, static_cast<std::size_t>(length));
    environment.push_back("RUNTIME_HARNESS_CHILD=1");
    return test_support::execChild(path, {path, "--gtest_filter=" + test_name, "--gtest_brief=1"}, environment);
}

inline bool inChild() { return std::getenv("RUNTIME_HARNESS_CHILD") != nullptr; }

} // namespace runtime_harness
