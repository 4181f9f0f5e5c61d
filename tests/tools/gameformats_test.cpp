// The Python content-file writer, reader and protocol codec: their own checks (published
// FNV-1a values, record sizes, field offsets, the reader against the valid fixtures and one
// broken rule at a time, message sizes, the golden hello's layout, every named message
// accepted or refused as intended), and the committed fuzz seeds being exactly what they
// write today.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int runWriter(const std::string& arguments) {
    const std::string command = "cd '" + std::string(GAME_SOURCE_DIR) +
                                "/tools' && timeout 300 /usr/bin/python3 -B -m gameformats " + arguments;
    return std::system(command.c_str());
}

std::vector<char> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GameFormatsTool, PassesItsSelfChecks) {
    for (const char* check : {"selftest", "protocol-selftest"}) {
        EXPECT_EQ(runWriter(std::string(check) + " > /dev/null"), 0) << check;
    }
}

TEST(GameFormatsTool, CommittedFuzzSeedsMatchTheWriter) {
    std::string pattern = std::string(GAME_BINARY_DIR) + "/fuzz-seeds.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path fresh = pattern;
    ASSERT_EQ(runWriter("corpus '" + fresh.string() + "'"), 0);

    const fs::path committed = fs::path(GAME_SOURCE_DIR) / "fuzz" / "corpus";
    std::size_t compared = 0;
    std::size_t protocol_seeds = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fresh)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const fs::path relative = fs::relative(entry.path(), fresh);
        SCOPED_TRACE(relative.string());
        EXPECT_EQ(contents(committed / relative), contents(entry.path()));
        ++compared;
        const std::string target = relative.begin()->string();
        protocol_seeds += target == "frame_session" || target == "horizon" || target == "state_delta";
    }
    EXPECT_GT(compared, protocol_seeds);
    EXPECT_EQ(protocol_seeds, 15u);
    fs::remove_all(fresh);
}

} // namespace
