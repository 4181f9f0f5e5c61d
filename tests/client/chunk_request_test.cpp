// The chunk road from a horizon manifest's entry to the upload queue, as one table over the
// fake content server and the in-memory file system: cache hits and misses, stale and
// damaged cache files, hash failures, write-back failures and queue refusals.
#include <gtest/gtest.h>

#include <functional>

#include "client/chunk_cache.hpp"
#include "client/chunk_loader.hpp"
#include "client/content_serving.hpp"
#include "client/runtime_chunks.hpp"

namespace {

using common::spatial::chunk::ChunkID;
using content_serving::bodyHash;
using content_serving::hex;
using content_serving::runtimeFile;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::RuntimeFixture;
namespace runtime = client::runtime;

// The cache file name and the server path both spell this id as x_y_z joined by underscores.
constexpr ChunkID chunk{-1, 0, 2};
const std::string url_path = "/chunk/-1_0_2";
const std::string cache_path = "/game/cache/chunk/-1_0_2.chunk";

// One row of the table gives what is on disk and on the server before the call, plus an optional
// extra setup step. It also gives what the call must leave behind in requests, the cache file, the
// queue and the log.
struct RequestCase {
    const char* what;
    std::optional<std::string> cached; // fixture in the cache file; "" for an empty file
    std::optional<std::string> served; // fixture the server answers with; "" for an empty body
    std::function<void(RuntimeFixture&)> arrange = nullptr;
    // Checked against both the count for the chunk's path and the total count, so no other path
    // may be requested.
    std::size_t downloads;          // requests for the chunk's path
    std::optional<std::string> cache_after; // fixture the cache file holds afterwards
    // Whether the call adds exactly one pending entry to the upload queue.
    bool queued;
    // The exact log lines of the call itself; lines logged during setup are drained first.
    std::vector<std::string> lines;
    std::size_t truncate_cached = 0; // keep only this many bytes of the cached file (0: all)
    // The already-loaded row sets this to 0 to show the file is not even read.
    std::size_t cache_reads = 1;     // reads of the cache file
};

// Every row announces this fixture's body hash, so any other body that is served or cached fails
// the check.
const std::string expected_name = "chunk/one_entity";

// The failure line names the expected hash in hex and the length of the body actually received,
// not the expected one.
std::string hashLine(const std::string& served) {
    return "chunk hash failed expected=" + hex(bodyHash(expected_name)) +
           " len=" + std::to_string(runtimeFile(served).size());
}

TEST(ChunkRequest, FromTheCacheOrTheNetworkToTheQueue) {
    const std::string skipped = "chunk skipped id=(-1,0,2) err=";
    // A 21-byte cached file is under the header size and counts as a miss. over_4096 is a hit
    // because only its counted body is hashed, and that matches the announced hash. The read-only
    // row shows a failed write-back does not stop queueing. The version_3 row shows the write-back
    // comes before the queue refuses, so its bytes stay on disk.
    const RequestCase cases[] = {
        {"cache hit", expected_name, std::nullopt, nullptr, 0, expected_name, true, {}},
        {"cache miss downloads and writes back", std::nullopt, expected_name, nullptr, 1,
         expected_name, true, {}},
        {"stale cache file is downloaded again and overwritten", "chunk/two_entities",
         expected_name, nullptr, 1, expected_name, true, {}},
        {"empty cache file", "", expected_name, nullptr, 1, expected_name, true, {}},
        {"cache file under the header size", expected_name, expected_name, nullptr, 1,
         expected_name, true, {}, 21},
        {"cache file over 4096 bytes holding the body", "chunk/over_4096", std::nullopt, nullptr, 0,
         "chunk/over_4096", true, {}},
        {"downloaded hash mismatch: neither cached nor queued", std::nullopt, "chunk/two_entities",
         nullptr, 1, std::nullopt, false,
         {hashLine("chunk/two_entities"), skipped + "ChunkHashFailed"}},
        {"download fails", std::nullopt, std::nullopt, nullptr, 1, std::nullopt, false,
         {"content fetch failed path=/chunk/-1_0_2 hold_ms=1000", "chunk fetch failed id=(-1,0,2)",
          skipped + "ChunkFetchFailed"}},
        {"empty body", std::nullopt, "", nullptr, 1, std::nullopt, false,
         {"chunk fetch failed id=(-1,0,2)", skipped + "ChunkFetchFailed"}},
        {"read-only cache: still queued", std::nullopt, expected_name,
         [](RuntimeFixture& f) { f.files.read_only = true; }, 1, std::nullopt, true,
         {"chunk cache write failed id=(-1,0,2)"}},
        {"queue full", std::nullopt, expected_name,
         [](RuntimeFixture& f) {
             // Thirty-two other chunks at ids (0..31, 0, 0) are queued first, so the requested
             // chunk's enqueue is refused while its download and write-back still happen.
             const Bytes other = runtimeFile("chunk/no_entities");
             for (std::int16_t i = 0; i < 32; ++i) {
                 ASSERT_TRUE(client::upload_queue::enqueueRawChunk(f.context.upload_queue_state,
                                                                   {i, 0, 0}, other));
             }
         },
         1, expected_name, false, {skipped + "ChunkEnqueueFailed"}},
        {"right hash, wrong version: cached, then refused", std::nullopt, "chunk/version_3",
         nullptr, 1, "chunk/version_3", false, {skipped + "ChunkEnqueueFailed"}},
        {"already loaded: nothing read or fetched", expected_name, expected_name,
         [](RuntimeFixture& f) {
             // Slot 0 of the loaded table holds this id and is active, so the request returns at
             // once: no file read, no fetch and nothing queued.
             f.context.chunk_state.loaded[0].chunk_id = chunk;
             f.context.chunk_state.loaded[0].active = true;
             f.context.chunk_state.loaded_count = 1;
         },
         0, expected_name, false, {}, 0, 0},
    };
    for (const RequestCase& row : cases) {
        SCOPED_TRACE(row.what);
        // A fresh fixture and log capture for each row keep one case's files, bodies and queue out
        // of the next.
        RuntimeFixture fixture;
        LogCapture log;
        if (row.cached) {
            Bytes bytes = row.cached->empty() ? Bytes{} : runtimeFile(*row.cached);
            // A non-zero truncate_cached cuts a valid fixture short to make a damaged file.
            if (row.truncate_cached != 0) {
                bytes.resize(row.truncate_cached);
            }
            fixture.files.files[cache_path] = bytes;
        }
        if (row.served) {
            fixture.http.serve(url_path, row.served->empty() ? Bytes{} : runtimeFile(*row.served));
        }
        if (row.arrange) {
            row.arrange(fixture);
        }
        // Read after arrange, so the thirty-two entries of the queue-full row form the baseline
        // and are not counted as the call's work.
        const std::size_t pending_before = fixture.context.upload_queue_state.pending_count;
        // Calling lines() drains whatever setup logged, leaving only the call's own lines for the
        // final comparison.
        log.lines();

        // The call reports true in every row, refusals included, so its outcome is read from the
        // requests, cache file, queue and log checked below.
        EXPECT_TRUE(runtime::requestChunkLoad(fixture.context, chunk, bodyHash(expected_name)));

        EXPECT_EQ(fixture.http.requestCount(url_path), row.downloads);
        EXPECT_EQ(fixture.http.requestCount(), row.downloads);
        EXPECT_EQ(fixture.files.reads.size(), row.cache_reads);
        const auto file = fixture.files.files.find(cache_path);
        if (row.cache_after) {
            ASSERT_NE(file, fixture.files.files.end());
            EXPECT_EQ(file->second, runtimeFile(*row.cache_after));
        } else {
            EXPECT_EQ(file, fixture.files.files.end());
        }
        // After a download whose bytes end up cached on a writable disk, the cache directory must
        // have been created for the write.
        if (row.downloads == 1 && row.cache_after && !fixture.files.read_only) {
            EXPECT_TRUE(fixture.files.directories.contains("/game/cache/chunk"));
        }
        const auto& queue = fixture.context.upload_queue_state;
        EXPECT_EQ(queue.pending_count, pending_before + (row.queued ? 1 : 0));
        if (row.queued) {
            // The newest pending entry is the one this call added. Every queued row holds
            // one_entity's content, including over_4096, whose hashed body matches it.
            const auto& decoded = queue.pending[queue.pending_count - 1];
            EXPECT_EQ(decoded.chunk_id.x, -1);
            EXPECT_EQ(decoded.chunk_id.z, 2);
            EXPECT_EQ(decoded.entity_count, 1);
            EXPECT_EQ(decoded.prefab_ref_count, 1);
            EXPECT_EQ(decoded.entities[0].position_x, 1000);
            EXPECT_EQ(decoded.prefab_refs[0].prefab_id, 1);
        }
        EXPECT_EQ(log.lines(), row.lines);
        EXPECT_TRUE(checkRuntimeInvariants(fixture.context));
    }
}

// The 247-byte directory makes the full path too long for both the cache read and the write-back,
// so the fake file system sees neither. The chunk is still downloaded and queued, and one "path
// too long" is logged for each step.
TEST(ChunkRequest, ACacheDirectoryTooLongForTheFileNameIsAMissAndAFailedWriteBack) {
    RuntimeFixture fixture;
    LogCapture log;
    // 247 bytes: "/" + "-1_0_2.chunk" + NUL no longer fit in 260.
    const std::string directory = "/" + std::string(246, 'd');
    std::copy(directory.begin(), directory.end(), fixture.context.chunk_cache_directory.begin());
    fixture.context.chunk_cache_directory_length = directory.size();
    fixture.http.serve(url_path, runtimeFile(expected_name));
    log.lines();

    EXPECT_TRUE(runtime::requestChunkLoad(fixture.context, chunk, bodyHash(expected_name)));
    EXPECT_EQ(fixture.http.requestCount(url_path), 1u);
    EXPECT_TRUE(fixture.files.reads.empty());
    EXPECT_TRUE(fixture.files.writes.empty());
    EXPECT_EQ(fixture.context.upload_queue_state.pending_count, 1u);
    EXPECT_EQ(log.lines(), content_serving::lines({"path too long", "path too long",
                                                   "chunk cache write failed id=(-1,0,2)"}));

    // One byte shorter fits exactly (259 bytes and the NUL).
    fixture.context.chunk_cache_directory_length = directory.size() - 1;
    EXPECT_TRUE(runtime::requestChunkLoad(fixture.context, {-1, 0, 2}, bodyHash(expected_name)));
    ASSERT_EQ(fixture.files.writes.size(), 1u);
    // The single recorded write is 259 bytes long, the length of that path.
    EXPECT_EQ(fixture.files.writes[0].size(), 259u);
    // The earlier lines() call drained the first request's lines, so an empty result means the
    // second request logged nothing.
    EXPECT_TRUE(log.lines().empty());
}

// The request's host, port and TLS flag come from the context's content-server fields set below,
// and the write-back lands under the fixture's default cache directory.
TEST(ChunkRequest, TheDownloadGoesToTheWelcomedContentServer) {
    RuntimeFixture fixture;
    const std::string host = "content.test";
    std::copy(host.begin(), host.end(), fixture.context.cdn_host.begin());
    fixture.context.cdn_host_length = static_cast<std::uint8_t>(host.size());
    fixture.context.cdn_port = 8443;
    fixture.context.cdn_use_tls = true;
    fixture.http.serve("/chunk/0_0_0", runtimeFile(expected_name));
    EXPECT_TRUE(runtime::requestChunkLoad(fixture.context, {0, 0, 0}, bodyHash(expected_name)));
    ASSERT_EQ(fixture.http.requests.size(), 1u);
    EXPECT_EQ(fixture.http.requests[0].host, host);
    EXPECT_EQ(fixture.http.requests[0].port, 8443);
    EXPECT_TRUE(fixture.http.requests[0].use_tls);
    EXPECT_TRUE(fixture.files.files.contains("/game/cache/chunk/0_0_0.chunk"));
}

// loadChunkBytes takes the transports, the cache directory, the chunk id, the host and port
// explicitly and no expected hash; the last flag asks it to read the cache first. It returns the
// length written to output.
TEST(ChunkRequest, LoadChunkBytesReadsTheCacheFirstOnlyWhenAsked) {
    RuntimeFixture fixture;
    const Bytes cached = runtimeFile("chunk/two_entities");
    const Bytes served = runtimeFile(expected_name);
    fixture.files.files[cache_path] = cached;
    fixture.http.serve(url_path, served);
    const auto directory = runtime_harness::bytesOf("/game/cache/chunk");
    const auto host = runtime_harness::bytesOf("localhost");
    std::array<std::uint8_t, 4096> output{};
    // Asked to read the cache first, it takes the copy unverified and fetches nothing.
    EXPECT_EQ(client::chunk_loader::loadChunkBytes(fixture.context.file_transport,
                                                   fixture.context.http_transport, directory, chunk,
                                                   host, 80, false, true, output),
              cached.size());
    EXPECT_EQ(fixture.http.requestCount(), 0u);
    // With the last flag false the cached copy is ignored, and the served body is fetched and
    // copied into output.
    EXPECT_EQ(client::chunk_loader::loadChunkBytes(fixture.context.file_transport,
                                                   fixture.context.http_transport, directory, chunk,
                                                   host, 80, false, false, output),
              served.size());
    EXPECT_TRUE(std::equal(served.begin(), served.end(), output.begin()));
    // With no cache file and an empty body, the cache-first call falls through to the network and
    // reports HttpFailed. The total of two requests confirms the first cache-first call fetched
    // nothing.
    fixture.files.files.clear();
    fixture.http.serve(url_path, Bytes{});
    EXPECT_EQ(client::chunk_loader::loadChunkBytes(fixture.context.file_transport,
                                                   fixture.context.http_transport, directory, chunk,
                                                   host, 80, false, true, output)
                  .error(),
              lib::Error::HttpFailed);
    EXPECT_EQ(fixture.http.requestCount(url_path), 2u);
}

} // namespace
