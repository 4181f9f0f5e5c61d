// The chunk cache through the real file functions the shell wires in, in a temporary
// directory, so the fake file system of the other tests cannot drift from the real one; and
// the cache directory resolved beside a real executable.
#include "client/chunk_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/content_serving.hpp"
#include "client/runtime_chunks.hpp"
#include "lib/linux/file.hpp"
#include "support/exec_child.hpp"

namespace {

using content_serving::bodyHash;
using content_serving::runtimeFile;
using runtime_harness::Bytes;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::RuntimeFixture;
namespace fs = std::filesystem;
namespace runtime = client::runtime;

// Gives each use its own directory under the system temporary path and removes the whole tree when
// the object goes out of scope, so one run never sees another run's cache files.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp replaces the six X characters in place, so the pattern must sit in a writable
        // buffer, and the created name is read back from that same string.
        std::string pattern = (fs::temp_directory_path() / "chunk-cache.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~TemporaryDirectory() {
        // The error_code overload of remove_all keeps a failed cleanup from throwing out of a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Reads the file in binary mode from its first byte to its end; if the file cannot be opened the
// stream yields nothing and the result is empty.
Bytes readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A context whose cache is <root>/cache/chunk on the real disk.
struct RealCache {
    // Points a fresh fixture's cache at a directory on the real disk, so only the files, not the
    // fixture, carry state from one instance to the next.
    explicit RealCache(const fs::path& root) {
        const std::string directory = (root / "cache" / "chunk").string();
        // The path is stored as raw bytes with a separate length, and no terminator is written
        // after it here.
        std::copy(directory.begin(), directory.end(), fixture.context.chunk_cache_directory.begin());
        fixture.context.chunk_cache_directory_length = directory.size();
        // The read, write and directory-creation entries are the real Linux file functions, and
        // the first member stays null.
        fixture.context.file_transport = client::chunk_cache::FileTransport{
            nullptr, &lib::linux::file::readPathBytes, &lib::linux::file::writePathBytes,
            &lib::linux::file::createDirectoryPath};
    }
    RuntimeFixture fixture;
};

// Four instances share one temporary root in turn, and each starts with an empty fake server, so a
// request count of zero can only mean the bytes came from disk.
TEST(ChunkCacheOnDisk, ADownloadIsWrittenBackAndTheNextRunReadsIt) {
    TemporaryDirectory root;
    // The file name joins the chunk's x, y and z with underscores, the same spelling as the server
    // path "/chunk/-1_0_2".
    const fs::path file = root.path / "cache" / "chunk" / "-1_0_2.chunk";
    const Bytes chunk = runtimeFile("chunk/one_entity");
    {
        RealCache first(root.path);
        first.fixture.http.serve("/chunk/-1_0_2", chunk);
        ASSERT_TRUE(runtime::requestChunkLoad(first.fixture.context, {-1, 0, 2},
                                              bodyHash("chunk/one_entity")));
        EXPECT_EQ(first.fixture.http.requestCount(), 1u);
        EXPECT_EQ(readWhole(file), chunk);
        EXPECT_EQ(first.fixture.context.upload_queue_state.pending_count, 1u);
    }
    {
        RealCache second(root.path);
        ASSERT_TRUE(runtime::requestChunkLoad(second.fixture.context, {-1, 0, 2},
                                              bodyHash("chunk/one_entity")));
        // Nothing is served in this instance, so the load can succeed and queue only by reading
        // the file the first instance wrote.
        EXPECT_EQ(second.fixture.http.requestCount(), 0u);
        EXPECT_EQ(second.fixture.context.upload_queue_state.pending_count, 1u);
        EXPECT_TRUE(checkRuntimeInvariants(second.fixture.context));
    }
    {
        // The server announces another hash: download again and overwrite a longer file.
        RealCache third(root.path);
        const Bytes changed = runtimeFile("chunk/no_entities");
        third.fixture.http.serve("/chunk/-1_0_2", changed);
        ASSERT_TRUE(runtime::requestChunkLoad(third.fixture.context, {-1, 0, 2},
                                              bodyHash("chunk/no_entities")));
        EXPECT_EQ(third.fixture.http.requestCount(), 1u);
        // The announced hash no longer matches the cached one_entity bytes, so the file is
        // replaced, and equality with the new body shows the old bytes were cut off rather than
        // left past its end.
        EXPECT_EQ(readWhole(file), changed);
    }
    {
        // An empty file is a miss.
        std::ofstream(file, std::ios::trunc).close();
        RealCache fourth(root.path);
        fourth.fixture.http.serve("/chunk/-1_0_2", chunk);
        ASSERT_TRUE(runtime::requestChunkLoad(fourth.fixture.context, {-1, 0, 2},
                                              bodyHash("chunk/one_entity")));
        EXPECT_EQ(fourth.fixture.http.requestCount(), 1u);
        EXPECT_EQ(readWhole(file), chunk);
    }
}

// A missing file and a zero-length file both read as FileReadFailed, and a write into a directory
// that does not exist fails rather than creating it.
TEST(ChunkCacheOnDisk, FileHelpersReportMissingAndEmptyFiles) {
    TemporaryDirectory root;
    RealCache cache(root.path);
    const auto& transport = cache.fixture.context.file_transport;
    const std::string missing = (root.path / "missing").string();
    std::array<std::uint8_t, 16> output{};
    EXPECT_EQ(client::chunk_cache::readFileBytes(transport, runtime_harness::bytesOf(missing), output)
                  .error(),
              lib::Error::FileReadFailed);
    const std::string empty = (root.path / "empty").string();
    std::ofstream(empty).close();
    EXPECT_EQ(client::chunk_cache::readFileBytes(transport, runtime_harness::bytesOf(empty), output)
                  .error(),
              lib::Error::FileReadFailed);
    const std::string blocked = (root.path / "missing" / "file").string();
    EXPECT_EQ(client::chunk_cache::writeFileBytes(transport, runtime_harness::bytesOf(blocked),
                                                  Bytes{1})
                  .error(),
              lib::Error::FileWriteFailed);
}

// Runs the helper as "h" from a directory of exactly `length` bytes, trailing "/" included.
test_support::ChildRun resolveFrom(const fs::path& root, std::size_t length) {
    std::string directory = root.string();
    // Example: a 20-byte root and length 247 give missing 226; four loop passes add 200 bytes,
    // then the last "/" plus 25 "d" adds 26, making 246 bytes, and the "/" before "h" brings it to
    // 247. The root must be shorter than length.
    std::size_t missing = length - 1 - directory.size(); // components still to add, "/" included
    // Each pass adds a 49-byte name so no single component grows long, and stopping at 60 leaves
    // the last component at least ten "d" bytes whenever the loop has run.
    while (missing > 60) {
        directory += "/" + std::string(49, 'd');
        missing -= 50;
    }
    directory += "/" + std::string(missing - 1, 'd');
    fs::create_directories(directory);
    const std::string executable = directory + "/h";
    // The helper is copied into the built directory so that its own location is the path being
    // measured.
    fs::copy_file(std::string(GAME_TEST_HELPER_DIR) + "/cache_directory_helper", executable,
                  fs::copy_options::overwrite_existing);
    return test_support::execChild(executable, {executable});
}

TEST(CacheDirectory, ResolvesBesideTheExecutableOrIsTooLong) {
    TemporaryDirectory root;
    // 247 + "cache/chunk" + 2 = 260 fits; one byte more does not.
    const test_support::ChildRun fits = resolveFrom(root.path, 247);
    EXPECT_EQ(fits.exit_code, 0);
    const std::string expected_prefix = "ok " + root.path.string() + "/";
    EXPECT_EQ(fits.output.substr(0, expected_prefix.size()), expected_prefix);
    // "ok " is 3 bytes, the directory with its trailing "/" is 247, "cache/chunk" is 11 and the
    // newline is 1, which makes 262 bytes in all.
    EXPECT_EQ(fits.output.size(), 3 + 247 + 11 + 1u);
    EXPECT_EQ(fits.output.substr(fits.output.size() - 13), "/cache/chunk\n");

    // The root is emptied so the 248-byte run builds its tree afresh instead of beside the first
    // one.
    fs::remove_all(root.path);
    fs::create_directories(root.path);
    const test_support::ChildRun too_long = resolveFrom(root.path, 248);
    // A path that is too long still exits with 0; the failure shows only in the printed error and
    // the log line.
    EXPECT_EQ(too_long.exit_code, 0);
    EXPECT_EQ(too_long.output, "err PathTooLong\nlog path too long\n");
}

} // namespace
