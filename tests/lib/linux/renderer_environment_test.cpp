// Bring-up under a changed environment, in a helper process of its own (the loader reads
// the environment): without the validation layer it goes on unvalidated; without a driver
// it fails at the instance and leaves nothing behind (the sanitizer build's leak check runs
// in the helper and would change its exit status).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exec_child.hpp"
#include "support/xvfb.hpp"

namespace {

// What one helper run reported: the text of each "line: " line with its prefix removed, in the
// order printed, the text of the last "result: " line, and the exit status.
struct HelperRun {
    std::vector<std::string> lines;
    std::string result;
    int exit_code;
};

// Builds the child's environment from this process's own: an inherited variable is dropped when
// its name, the text before the first '=', equals an override's name, and the overrides are
// appended, so "VK_LAYER_PATH=/x" replaces any inherited VK_LAYER_PATH. With the shader directory
// as its only argument the helper does bring-up and shutdown only.
HelperRun runHelper(const std::vector<std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = ::environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return o.substr(0, o.find('=')) == name;
        });
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    const std::string helper = std::string(GAME_TEST_HELPER_DIR) + "/renderer_helper";
    // 60000 is the time bound handed to execChild; running past it sets timed_out, which fails the
    // calling test, while whatever was printed is still parsed.
    const test_support::ChildRun run =
        test_support::execChild(helper, {helper, GAME_BINARY_DIR}, environment, 60000);
    // result stays empty when the helper prints no "result: " line.
    HelperRun out{{}, "", run.exit_code};
    EXPECT_FALSE(run.timed_out);
    for (const std::string& line : test_support::splitLines(run.output)) {
        if (line.rfind("line: ", 0) == 0) out.lines.push_back(line.substr(6));
        // A later "result: " line overwrites an earlier one.
        if (line.rfind("result: ", 0) == 0) out.result = line.substr(8);
    }
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RendererEnvironment, WithTheLayerInstalledBringUpIsValidated) {
    const HelperRun run = runHelper({});
    EXPECT_EQ(run.exit_code, 0) << "a leak report changes the exit status";
    EXPECT_EQ(run.result, "ok");
    EXPECT_FALSE(contains(run.lines, "vk validation layer missing"));
    EXPECT_TRUE(contains(run.lines, "vulkan renderer initialized"));
    EXPECT_EQ(test_support::validationOutput(), "");
}

TEST(RendererEnvironment, MissingLayerIsLoggedAndBringUpSucceeds) {
    // A layer path holding no layers: bring-up must log the missing layer and still reach a
    // working device.
    const HelperRun run = runHelper({"VK_LAYER_PATH=/nonexistent/layers"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.result, "ok");
    EXPECT_TRUE(contains(run.lines, "vk validation layer missing"));
    EXPECT_TRUE(contains(run.lines, "vulkan device loaded"));
    EXPECT_TRUE(contains(run.lines, "vulkan renderer initialized"));
    EXPECT_EQ(test_support::validationOutput(), "");
}

TEST(RendererEnvironment, MissingDriverFailsAtTheInstanceWithNothingLeft) {
    const HelperRun run = runHelper({"VK_ICD_FILENAMES=/nonexistent/icd.json"});
    EXPECT_EQ(run.exit_code, 0) << "a leak report changes the exit status";
    // When initialize fails the helper prints the error's name and exits 0, so the status check
    // above still catches a leak report.
    EXPECT_EQ(run.result, "InvalidRendererContext");
    ASSERT_FALSE(run.lines.empty());
    const auto failed = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& l) {
        return l.rfind("vk create_inst ", 0) == 0;
    });
    ASSERT_NE(failed, run.lines.end());
    EXPECT_EQ(*failed, "vk create_inst ERR -9"); // VK_ERROR_INCOMPATIBLE_DRIVER
    EXPECT_FALSE(contains(run.lines, "vulkan renderer initialized"));
    // Read only to empty the captured output before later tests; its text is not checked.
    test_support::validationOutput(); // the loader's own complaint about the driver path
}

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
