// The renderer's pure rules: result labels and check lines, acquire and present
// classification, swapchain image count and extent, queue-family, surface-format and
// memory-type choice, the shader check, the layer-name comparison, the messenger callback
// and the per-draw constants.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/linux/renderer_internal.hpp"
#include "lib/linux/vulkan_debug.hpp"
#include "lib/mesh_constants.hpp"
#include "support/log_capture.hpp"

namespace renderer = lib::linux::renderer;
namespace vulkan_debug = lib::linux::vulkan_debug;
using lib::Error;
using test_support::takeLogLines;

namespace {

// vkLabel names a fixed set of result codes and gives "ERR" for every other code. vkOk and
// vkOkInit pass 0 silently; on any other code both log "vk NAME LABEL CODE" and differ only in the
// error they return.
TEST(RendererChecks, LabelsAndLinesOfEveryCheck) {
    // Drains lines left by earlier tests, so the emptiness check below sees only this test's
    // checks.
    takeLogLines();
    struct Row {
        std::int32_t result;
        const char* label;
    };
    const Row rows[] = {
        {0, "OK"},
        {1, "NOT_READY"},
        {2, "TIMEOUT"},
        {1000001003, "SUBOPTIMAL"},
        {-1000001004, "OUT_OF_DATE"},
        {-1000000000, "SURFACE_LOST"},
        {-4, "DEVICE_LOST"},
        {-2, "DEV_OOM"},
        {-1, "HOST_OOM"},
        {5, "ERR"},   // VK_INCOMPLETE
        {-3, "ERR"},  // VK_ERROR_INITIALIZATION_FAILED
        {-7, "ERR"},  // VK_ERROR_EXTENSION_NOT_PRESENT
        {3, "ERR"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(renderer::vkLabel(row.result), row.label) << row.result;
    }
    EXPECT_TRUE(renderer::vkOk("submit", 0));
    EXPECT_TRUE(renderer::vkOkInit("create_dev", 0));
    EXPECT_TRUE(takeLogLines().empty());

    // Every failed check logs one line, so the two failed enum_devs checks give two identical
    // lines in the expected list.
    EXPECT_EQ(renderer::vkOk("enum_devs", 5).error(), Error::VulkanCallFailed);
    EXPECT_EQ(renderer::vkOkInit("enum_devs", 5).error(), Error::InvalidRendererContext);
    EXPECT_EQ(renderer::vkOkInit("create_dev", -7).error(), Error::InvalidRendererContext);
    // TIMEOUT (2) is a positive code, yet vkOk still counts it as a failure.
    EXPECT_EQ(renderer::vkOk("wait_fence", 2).error(), Error::VulkanCallFailed);
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{"vk enum_devs ERR 5", "vk enum_devs ERR 5",
                                                        "vk create_dev ERR -7",
                                                        "vk wait_fence TIMEOUT 2"}));
}

// Both classifiers log nothing for success and mark the remaining listed codes failed; they differ
// on SUBOPTIMAL, which acquire takes as ready without a line while present reports it as
// out_of_date and logs it.
TEST(RendererChecks, AcquireAndPresentClassification) {
    takeLogLines();
    using Status = renderer::VkFrameStatus;
    struct Row {
        std::int32_t result;
        Status acquire;
        const char* acquire_line; // empty: none
        Status present;
        const char* present_line;
    };
    const Row rows[] = {
        {0, Status::ready, "", Status::ready, ""},
        {1000001003, Status::ready, "", Status::out_of_date,
         "vk present SUBOPTIMAL 1000001003"},
        {-1000001004, Status::out_of_date, "vk acquire OUT_OF_DATE -1000001004",
         Status::out_of_date, "vk present OUT_OF_DATE -1000001004"},
        {-4, Status::failed, "vk acquire DEVICE_LOST -4", Status::failed,
         "vk present DEVICE_LOST -4"},
        {-1000000000, Status::failed, "vk acquire SURFACE_LOST -1000000000", Status::failed,
         "vk present SURFACE_LOST -1000000000"},
        {2, Status::failed, "vk acquire TIMEOUT 2", Status::failed, "vk present TIMEOUT 2"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(renderer::vkAcquireStatus(row.result), row.acquire) << row.result;
        std::vector<std::string> expected;
        // An empty expected line means the call must log nothing.
        if (*row.acquire_line != '\0') expected.push_back(row.acquire_line);
        EXPECT_EQ(takeLogLines(), expected) << row.result;
        EXPECT_EQ(renderer::vkPresentStatus(row.result), row.present) << row.result;
        expected.clear();
        if (*row.present_line != '\0') expected.push_back(row.present_line);
        EXPECT_EQ(takeLogLines(), expected) << row.result;
    }
}

// A fresh context has no device; the wait still succeeds and leaves the fence slots invalid, the
// screenshot inactive and the given surface size in place.
TEST(RendererChecks, IdleWaitOnUnavailableContextMakesNoCall) {
    renderer::RenderContext context = renderer::freshContext({640, 480}, {});
    // No device exists: a Vulkan call here would stop the process.
    EXPECT_TRUE(renderer::waitForDeviceIdle(&context));
    EXPECT_EQ(context.screenshot.slots.fence_indices[0], lib::linux::screenshot::invalid_fence_index);
    EXPECT_FALSE(context.screenshot.active);
    EXPECT_EQ(context.surface_size.x, 640u);
}

// What bring-up hands the driver, and what a caller checks a shader file with first: the
// compiler's own output passes for its stage; a header, a file cut short, stray words, a
// module of the other stage and bytes that are not SPIR-V do not.
TEST(ShaderRules, OnlyWholeSpirvModulesOfTheirStagePass) {
    // Reads the programs compiled into the build directory; a missing file gives an empty vector,
    // which the size assertions then reject.
    const auto load = [](const char* name) {
        std::ifstream in(std::string(GAME_BINARY_DIR) + "/" + name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<std::uint8_t> vertex = load("mesh_vertex.spv");
    const std::vector<std::uint8_t> pixel = load("mesh_pixel.spv");
    // A SPIR-V header is five 32-bit words (magic, version, generator, id bound, schema), so both
    // files must be longer than those 20 bytes; the edits below write at header offsets 12 and 16
    // and at the first instruction, offset 20.
    ASSERT_GT(vertex.size(), 20u);
    ASSERT_GT(pixel.size(), 20u);
    // Returns a copy with one 32-bit word overwritten, in host byte order, at the given byte
    // offset.
    const auto edited = [](std::vector<std::uint8_t> code, std::size_t offset, std::uint32_t word) {
        std::memcpy(code.data() + offset, &word, sizeof word);
        return code;
    };
    // Keeps the first size bytes.
    const auto cut = [](const std::vector<std::uint8_t>& code, std::size_t size) {
        return std::vector<std::uint8_t>(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(size));
    };
    std::vector<std::uint8_t> swapped = pixel;
    // Reversing the first four bytes turns the magic number into its byte-swapped form.
    std::reverse(swapped.begin(), swapped.begin() + 4);
    std::vector<std::uint8_t> stray = pixel;
    // One extra zero word after the last instruction.
    stray.insert(stray.end(), {0, 0, 0, 0});
    std::vector<std::uint8_t> oversized = pixel;
    // Zero-pads the program to 65537 words, 262148 bytes.
    oversized.resize(65537 * 4, 0);
    const std::string text = "#version 450\nvoid m";
    using renderer::ShaderStage;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> code;
        ShaderStage stage;
        bool accepted;
    };
    // "half its words" rounds to whole words: a 1000-byte program gives 1000 / 8 * 4 = 500 bytes.
    // In the two first-instruction edits the high half of the word is the instruction's word
    // count, 0xFFFF and 0.
    const std::vector<Case> cases = {
        {"the vertex program", vertex, ShaderStage::vertex, true},
        {"the pixel program", pixel, ShaderStage::pixel, true},
        {"the vertex program as the pixel one", vertex, ShaderStage::pixel, false},
        {"the pixel program as the vertex one", pixel, ShaderStage::vertex, false},
        {"the header alone", cut(pixel, 20), ShaderStage::pixel, false},
        {"half its words", cut(pixel, pixel.size() / 8 * 4), ShaderStage::pixel, false},
        {"a ragged length", cut(pixel, pixel.size() - 1), ShaderStage::pixel, false},
        {"a zero word after the end", stray, ShaderStage::pixel, false},
        {"a word too many", oversized, ShaderStage::pixel, false},
        {"an id bound of 0", edited(pixel, 12, 0), ShaderStage::pixel, false},
        {"an id bound past the limit", edited(pixel, 12, 0xFFFFFFFF), ShaderStage::pixel, false},
        {"a schema other than 0", edited(pixel, 16, 1), ShaderStage::pixel, false},
        {"a first instruction running past the end", edited(pixel, 20, 0xFFFF0011), ShaderStage::pixel, false},
        {"a first instruction of no words", edited(pixel, 20, 0x00000011), ShaderStage::pixel, false},
        {"the magic number alone", cut(pixel, 4), ShaderStage::pixel, false},
        {"nothing", {}, ShaderStage::pixel, false},
        {"the other byte order", swapped, ShaderStage::pixel, false},
        {"shader source", {text.begin(), text.end()}, ShaderStage::pixel, false},
    };
    // Any rejection must carry InvalidShader.
    for (const Case& c : cases) {
        const lib::Result<void> checked = renderer::checkShaderCode(c.code, c.stage);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), Error::InvalidShader) << c.name;
        }
    }
}

// The rows show the rule: aim for 8 images, raise to minImageCount, then lower to maxImageCount
// when that is nonzero, 0 meaning no upper limit. {10, 9} gives 9, so the maximum is applied after
// the minimum.
TEST(SwapchainRules, ImageCount) {
    struct Row {
        std::uint32_t min_count;
        std::uint32_t max_count;
        std::uint32_t expected;
    };
    const Row rows[] = {{2, 0, 8}, {2, 3, 3}, {9, 0, 9}, {3, 8, 8}, {1, 16, 8}, {10, 9, 9}};
    for (const Row& row : rows) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.minImageCount = row.min_count;
        caps.maxImageCount = row.max_count;
        EXPECT_EQ(renderer::swapchainImageCount(caps), row.expected)
            << row.min_count << " " << row.max_count;
    }
}

// Only a width of 0xFFFFFFFF marks the extent as free (the last row has a height of 5 and still
// takes the surface size); a free extent takes the surface size with zero sides raised to 1 and,
// per the 99999 row, without applying the min and max image extents set below.
TEST(SwapchainRules, Extent) {
    struct Row {
        VkExtent2D current;
        lib::size2d::Size2D surface;
        VkExtent2D expected;
    };
    const Row rows[] = {
        {{800, 600}, {1280, 720}, {800, 600}},         // defined: the surface size plays no part
        {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}, {1, 1}},     // free, zero surface: raised to 1
        {{0xFFFFFFFF, 0xFFFFFFFF}, {1280, 0}, {1280, 1}},
        {{0xFFFFFFFF, 0xFFFFFFFF}, {99999, 7}, {99999, 7}}, // not clamped
        {{0xFFFFFFFF, 5}, {30, 40}, {30, 40}},
    };
    for (const Row& row : rows) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.currentExtent = row.current;
        caps.minImageExtent = {100, 100};
        caps.maxImageExtent = {1000, 1000};
        const VkExtent2D extent = renderer::extentFor(caps, row.surface);
        EXPECT_EQ(extent.width, row.expected.width);
        EXPECT_EQ(extent.height, row.expected.height);
    }
}

// The image side limit and each framebuffer side limit are separate bounds.
TEST(SwapchainRules, ExtentWithinTheDeviceLimits) {
    struct Row {
        VkExtent2D extent;
        bool fits;
    };
    // Framebuffer width and height get different limits, so each side is tested against its own.
    VkPhysicalDeviceLimits limits{};
    limits.maxImageDimension2D = 16384;
    limits.maxFramebufferWidth = 16384;
    limits.maxFramebufferHeight = 8192;
    const Row rows[] = {
        {{16384, 64}, true},   {{16385, 64}, false}, {{20000, 64}, false},
        {{64, 8192}, true},    {{64, 8193}, false},  {{1, 1}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(renderer::extentWithinLimits(row.extent, limits), row.fits)
            << row.extent.width << "x" << row.extent.height;
    }
    // Raising the framebuffer height limit leaves the image limit of 4096 to refuse a height of
    // 5000.
    limits.maxFramebufferHeight = 16384;
    limits.maxImageDimension2D = 4096;
    EXPECT_FALSE(renderer::extentWithinLimits({64, 5000}, limits));
}

// Lets chooseQueueFamily ask whether a family can present, answering from can_present and
// recording each family asked, in order.
struct PresentTable {
    std::vector<bool> can_present;
    std::vector<std::uint32_t> asked;
};

// context is the PresentTable passed beside this function; at() throws for a family beyond the
// table, so asking about an unlisted family fails the test.
bool askTable(const void* context, std::uint32_t family) {
    auto* table = const_cast<PresentTable*>(static_cast<const PresentTable*>(context));
    table->asked.push_back(family);
    return table->can_present.at(family);
}

// Rule shown by the rows: families are tried in index order, only those with the graphics bit are
// asked about presentation, and the first that can present is chosen; none gives nullopt.
TEST(DeviceRules, QueueFamilyChoice) {
    struct Row {
        std::vector<VkQueueFlags> flags;
        std::vector<bool> can_present;
        std::optional<std::uint32_t> expected;
        std::vector<std::uint32_t> asked;
    };
    const VkQueueFlags g = VK_QUEUE_GRAPHICS_BIT;
    const VkQueueFlags c = VK_QUEUE_COMPUTE_BIT;
    const VkQueueFlags t = VK_QUEUE_TRANSFER_BIT;
    const Row rows[] = {
        {{g | c | t}, {true}, 0, {0}},
        // Graphics without presentation is passed over; presentation without graphics is
        // never asked about.
        {{g, c, g | t}, {false, true, true}, 2, {0, 2}},
        {{c, t}, {true, true}, std::nullopt, {}},
        {{g, g}, {false, false}, std::nullopt, {0, 1}},
        {{}, {}, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        std::vector<VkQueueFamilyProperties> families;
        for (VkQueueFlags f : row.flags) {
            VkQueueFamilyProperties p{};
            p.queueFlags = f;
            p.queueCount = 1;
            families.push_back(p);
        }
        PresentTable table{row.can_present, {}};
        EXPECT_EQ(renderer::chooseQueueFamily(families, &table, askTable), row.expected);
        EXPECT_EQ(table.asked, row.asked);
    }
}

// The returned value is the format's numeric code: 44 for B8G8R8A8_UNORM and 37 for
// R8G8B8A8_UNORM. A UNORM format wins over SRGB wherever it sits in the list.
TEST(DeviceRules, SurfaceFormatPrefersUnorm) {
    const auto pick = [](std::vector<VkFormat> formats) {
        std::vector<VkSurfaceFormatKHR> list;
        for (VkFormat f : formats) list.push_back({f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR});
        return renderer::chooseSurfaceFormat(list);
    };
    EXPECT_EQ(pick({VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM}), 44u);
    EXPECT_EQ(pick({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}), 37u);
    EXPECT_EQ(pick({VK_FORMAT_B8G8R8A8_UNORM}), 44u);
}

// memoryTypeIndex returns the lowest index i below memoryTypeCount whose bit is set in the filter
// and whose flags hold every wanted flag. Filter 0xE with local skips type 0 (bit clear) and types
// 1 and 2 (not local), giving 3.
TEST(MemoryRules, LowestQualifyingTypeWins) {
    VkPhysicalDeviceMemoryProperties props{};
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags types[] = {local, visible, visible | coherent, local | visible | coherent};
    props.memoryTypeCount = 4;
    for (std::uint32_t i = 0; i < 4; ++i) props.memoryTypes[i].propertyFlags = types[i];
    struct Row {
        std::uint32_t filter;
        std::uint32_t wanted;
        std::optional<std::uint32_t> expected;
    };
    const Row rows[] = {
        {0xF, local, 0},
        {0xE, local, 3},
        {0xF, visible | coherent, 2},
        {0x3, visible | coherent, std::nullopt},
        {0x3, visible, 1},
        {0xFFFFFFFF, 0, 0},
        {0x10, 0, std::nullopt}, // a bit beyond memoryTypeCount
        {0, local, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(renderer::memoryTypeIndex(props, row.filter, row.wanted), row.expected)
            << std::hex << row.filter << " " << row.wanted;
    }
}

TEST(ValidationLayer, NamesMatchOnlyExactly) {
    // Copies at most the field's size and zero-fills the rest, so the 256-character name leaves no
    // terminator inside the field.
    const auto field = [](const std::string& name) {
        std::array<char, VK_MAX_EXTENSION_NAME_SIZE> f{};
        std::memcpy(f.data(), name.data(), std::min(name.size(), f.size()));
        return f;
    };
    // 256 is VK_MAX_EXTENSION_NAME_SIZE, so this name fills the whole field.
    const std::string full(256, 'x');
    struct Row {
        std::string name;
        std::string expected;
        bool match;
    };
    const Row rows[] = {
        {"VK_LAYER_KHRONOS_validation", "VK_LAYER_KHRONOS_validation", true},
        {"VK_LAYER_KHRONOS_validation2", "VK_LAYER_KHRONOS_validation", false},
        {"VK_LAYER_KHRONOS_validatio", "VK_LAYER_KHRONOS_validation", false},
        {"vk_layer_khronos_validation", "VK_LAYER_KHRONOS_validation", false},
        {"", "", true},
        {full, full, true},                   // all 256 bytes agree, expected ends there
        {full, full + "y", false},            // expected longer than the field
    };
    for (const Row& row : rows) {
        const auto f = field(row.name);
        // Views the array's bytes as the fixed-size char array layerNamesMatch takes.
        const char(&name)[VK_MAX_EXTENSION_NAME_SIZE] =
            *reinterpret_cast<const char(*)[VK_MAX_EXTENSION_NAME_SIZE]>(f.data());
        EXPECT_EQ(vulkan_debug::layerNamesMatch(name, row.expected.c_str()), row.match)
            << row.name.substr(0, 40) << " / " << row.expected.substr(0, 40);
    }
}

// Runs `body` with descriptor 2 sent to a fresh file and gives what was written there.
template <typename Body>
std::string captureStderr(Body body) {
    // mkstemp replaces the XXXXXX in place, so path names the created file for the unlink below.
    char path[] = "/tmp/renderer_rules_stderr_XXXXXX";
    const int file = mkstemp(path);
    // Keeps the current descriptor 2 so it can be put back after body runs.
    const int saved = dup(2);
    dup2(file, 2);
    body();
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Writes through descriptor 2 advanced the shared file offset, so it is rewound before
    // reading.
    lseek(file, 0, SEEK_SET);
    char buffer[512];
    for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(file);
    unlink(path);
    return text;
}

// The callback writes the message text and a newline to descriptor 2 and returns VK_FALSE; an
// empty message writes just the newline and null callback data writes nothing.
TEST(ValidationLayer, CallbackWritesMessageAndNewline) {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "Validation Error: something";
    // Starts at 7, so the equality checks prove each call assigned VK_FALSE.
    VkBool32 result = 7;
    EXPECT_EQ(captureStderr([&] {
                  result = vulkan_debug::debugUtilsMessengerCallback(
                      VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr);
              }),
              "Validation Error: something\n");
    EXPECT_EQ(result, VK_FALSE);
    data.pMessage = "";
    EXPECT_EQ(captureStderr([&] {
                  result = vulkan_debug::debugUtilsMessengerCallback(
                      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                      VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data, nullptr);
              }),
              "\n");
    EXPECT_EQ(result, VK_FALSE);
    EXPECT_EQ(captureStderr([&] {
                  result = vulkan_debug::debugUtilsMessengerCallback(
                      VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, nullptr, nullptr);
              }),
              "");
    EXPECT_EQ(result, VK_FALSE);
}

// The constants are 80 bytes: the 16 matrix floats in order, then the four colour floats.
TEST(MeshConstants, PackedBytesAndSlotOffsets) {
    std::array<float, 16> mvp{};
    for (int i = 0; i < 16; ++i) mvp[i] = static_cast<float>(i) + 0.5f;
    const auto constants = lib::mesh_constants::packMeshConstants(mvp, {0.1f, 0.2f, 0.3f, 0.4f});
    unsigned char bytes[80];
    std::memcpy(bytes, &constants, 80);
    float read[20];
    std::memcpy(read, bytes, 80);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(read[i], mvp[i]);
    EXPECT_EQ(read[16], 0.1f);
    EXPECT_EQ(read[17], 0.2f);
    EXPECT_EQ(read[18], 0.3f);
    EXPECT_EQ(read[19], 0.4f);
    // Each frame slot owns 32 slots of 256 bytes: the last slot of frame 0 ends at 8191,
    // the last of frame 7 at the end of the 64 KiB buffer.
    EXPECT_EQ(renderer::uniformSlotOffset(0, 0), 0u);
    // Uniform slot 31 of frame 0 starts at 31 x 256 = 7936 and frame 1 at 32 x 256 = 8192; frame
    // 7's last slot starts at 7 x 8192 + 7936 = 65280, and 65280 + 256 = 65536.
    EXPECT_EQ(renderer::uniformSlotOffset(0, 31), 7936u);
    EXPECT_EQ(renderer::uniformSlotOffset(1, 0), 8192u);
    EXPECT_EQ(renderer::uniformSlotOffset(7, 31) + 256, renderer::uniform_buffer_byte_size);
}

} // namespace
