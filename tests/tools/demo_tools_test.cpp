// The demo tools: the demo world's files under the readers' rules and the client's table
// limits, its signed index and its view from the spawn, the game server against a scripted
// client, the debug-port client and its PNG files, and the demo servers wrapper. Each case
// runs one group of demo_tools_test.py beside this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int runGroup(const std::string& group) {
    const std::string command = "timeout 300 /usr/bin/python3 '" + std::string(GAME_SOURCE_DIR) +
                                "/tests/tools/demo_tools_test.py' " + group;
    return std::system(command.c_str());
}

class DemoTools : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoTools, GroupPasses) {
    EXPECT_EQ(runGroup(GetParam()), 0) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Groups, DemoTools,
                         ::testing::Values("DemoWorldFiles", "DemoWorldView", "GameServerSession",
                                           "GameServerWorldModel", "PngWriter", "DebugPortClient",
                                           "DemoServers"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
