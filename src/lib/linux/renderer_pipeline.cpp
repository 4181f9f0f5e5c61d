// The render pass, the descriptor set layout, pool and set, the shader modules and the one
// graphics pipeline.
#include "lib/linux/renderer_internal.hpp"

#include <algorithm>
#include <cstring>

#include "lib/debug.hpp"

namespace lib::linux::renderer {

namespace {

// Room for a shader whose bytes do not start on a 4-byte boundary.
constexpr std::size_t max_shader_words = 65536;

// One 256 KiB buffer (65536 words) shared by every createShaderModule call. A misaligned shader is
// copied here and read only during vkCreateShaderModule, so two calls must never run at the same
// time.
alignas(4) std::array<std::uint32_t, max_shader_words> shader_copy;

// The SPIR-V header is five words: magic, version, generator, id bound and a reserved schema word.
// Instructions start at word 5.
constexpr std::size_t shader_header_words = 5;
// SPIR-V's magic number, 0x07230203, as its bytes lie in a little-endian module.
constexpr std::array<std::uint8_t, 4> spirv_magic_bytes{0x03, 0x02, 0x23, 0x07};

// The largest id bound any SPIR-V consumer must take.
constexpr std::uint32_t max_id_bound = 0x3FFFFF;
// Opcode numbers as the SPIR-V specification assigns them. The check needs an OpMemoryModel, an
// OpEntryPoint for the stage, and OpFunctionEnd as the final instruction.
constexpr std::uint32_t op_memory_model = 14;
constexpr std::uint32_t op_entry_point = 15;
constexpr std::uint32_t op_function_end = 56;
// Execution models from the same specification. ShaderStage::pixel is checked against the fragment
// model.
constexpr std::uint32_t execution_model_vertex = 0;
constexpr std::uint32_t execution_model_fragment = 4;
// Compared byte for byte including the nul, so a name such as "mainx" does not match. It must
// agree with the pName "main" that createPipeline gives both stages.
constexpr std::array<std::uint8_t, 5> entry_point_name{'m', 'a', 'i', 'n', 0};

// memcpy reads the index-th word without an unaligned load. The word comes out in host byte order
// and the index is not bounds-checked, so callers keep it below the word count.
std::uint32_t wordAt(std::span<const std::uint8_t> code, std::size_t index) {
    std::uint32_t word = 0;
    std::memcpy(&word, code.data() + index * sizeof word, sizeof word);
    return word;
}

} // namespace

// Accepts only well-formed-looking SPIR-V. Example: a bare 20-byte header with a valid magic
// passes every size test, but the instruction loop runs zero times. last_opcode stays 0, not 56,
// so the module is rejected.
Result<void> checkShaderCode(std::span<const std::uint8_t> code, ShaderStage stage) {
    // Requires a whole number of words, at least the 20-byte header, and at most 262144 bytes,
    // which is also what makes the copy into shader_copy fit. The magic compare reads four bytes,
    // and the short-circuit guarantees the size test has already passed by then.
    if (code.size() % sizeof(std::uint32_t) != 0 ||
        code.size() < shader_header_words * sizeof(std::uint32_t) ||
        code.size() > max_shader_words * sizeof(std::uint32_t) ||
        !std::equal(spirv_magic_bytes.begin(), spirv_magic_bytes.end(), code.begin())) {
        return std::unexpected(Error::InvalidShader);
    }
    const std::size_t words = code.size() / sizeof(std::uint32_t);
    // Word 3 is the id bound, which must be from 1 to 0x3FFFFF. Word 4 is the reserved schema,
    // which must be zero.
    const std::uint32_t bound = wordAt(code, 3);
    if (bound == 0 || bound > max_id_bound || wordAt(code, 4) != 0) {
        return std::unexpected(Error::InvalidShader);
    }
    // Every instruction's word count must tile the rest of the file exactly: a driver, or a
    // validation layer, handed a module that does not can read past it or never finish.
    const std::uint32_t model =
        stage == ShaderStage::vertex ? execution_model_vertex : execution_model_fragment;
    // These flags are sticky: once an instruction sets one, later instructions cannot clear it.
    bool memory_model = false;
    bool entry_point = false;
    // Starts at 0, which is not OpFunctionEnd, so a module with no instructions fails the final
    // test.
    std::uint32_t last_opcode = 0;
    for (std::size_t at = shader_header_words; at < words;) {
        const std::uint32_t first = wordAt(code, at);
        // Each instruction's first word holds its word count in the high 16 bits and its opcode in
        // the low 16.
        const std::size_t count = first >> 16;
        // A zero count would never advance the loop. A count larger than the words left would run
        // past the end. words - at cannot underflow because the loop keeps at below words.
        if (count == 0 || count > words - at) {
            return std::unexpected(Error::InvalidShader);
        }
        last_opcode = first & 0xFFFF;
        memory_model = memory_model || last_opcode == op_memory_model;
        // OpEntryPoint: the model, the function's id, then its name as a nul-ended string.
        if (last_opcode == op_entry_point && count >= 3 + 2 && wordAt(code, at + 1) == model) {
            const std::span<const std::uint8_t> name =
                code.subspan((at + 3) * sizeof(std::uint32_t), entry_point_name.size());
            entry_point = entry_point ||
                          std::equal(name.begin(), name.end(), entry_point_name.begin());
        }
        // Since count never exceeds words - at, at lands exactly on words when the loop ends.
        at += count;
    }
    if (!memory_model || !entry_point || last_opcode != op_function_end) {
        return std::unexpected(Error::InvalidShader);
    }
    return {};
}

// --- Render pass, shaders, descriptors and pipeline --------------------------------------

Result<void> createRenderPass(RenderContext* context) {
    // Attachment 0 is the colour target in the swapchain's format and attachment 1 is depth. Both
    // are cleared on load and stored. Both end in TRANSFER_SRC_OPTIMAL, so transfers after the
    // pass can read them without a further layout change. An UNDEFINED initial layout is harmless
    // because the clear replaces all old contents.
    const VkAttachmentDescription attachments[] = {
        {
            .flags = 0,
            .format = static_cast<VkFormat>(context->swapchain_format),
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        },
        {
            .flags = 0,
            .format = depth_format,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        },
    };
    // The indices refer to positions in attachments above: 0 for colour, 1 for depth.
    const VkAttachmentReference color_reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_reference{1,
                                                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    const VkSubpassDescription subpass{
        .flags = 0,
        .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
        .inputAttachmentCount = 0,
        .pInputAttachments = nullptr,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color_reference,
        .pResolveAttachments = nullptr,
        .pDepthStencilAttachment = &depth_reference,
        .preserveAttachmentCount = 0,
        .pPreserveAttachments = nullptr,
    };
    constexpr VkPipelineStageFlags attachment_stages =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags attachment_writes =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Every frame clears and draws the same two images that earlier frames still copy
    // out of and blit from: the clear waits for those transfers and earlier attachment
    // writes, and the copies and the blit after the pass wait for this pass's writes.
    const VkSubpassDependency dependencies[] = {
        {
            .srcSubpass = VK_SUBPASS_EXTERNAL,
            .dstSubpass = 0,
            .srcStageMask = attachment_stages | VK_PIPELINE_STAGE_TRANSFER_BIT,
            .dstStageMask = attachment_stages,
            .srcAccessMask = attachment_writes,
            .dstAccessMask = attachment_writes | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
            .dependencyFlags = 0,
        },
        {
            .srcSubpass = 0,
            .dstSubpass = VK_SUBPASS_EXTERNAL,
            .srcStageMask = attachment_stages,
            .dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT,
            .srcAccessMask = attachment_writes,
            .dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT,
            .dependencyFlags = 0,
        },
    };
    // The counts 2, 1 and 2 must match the lengths of attachments, the single subpass and
    // dependencies.
    const VkRenderPassCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .attachmentCount = 2,
        .pAttachments = attachments,
        .subpassCount = 1,
        .pSubpasses = &subpass,
        .dependencyCount = 2,
        .pDependencies = dependencies,
    };
    VkRenderPass render_pass = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_rp", vkCreateRenderPass(require(context->device), &info,
                                                           nullptr, &render_pass));
        !ok) {
        return ok;
    }
    // The context is written only on success. After a failure, render_pass keeps whatever value it
    // had before.
    context->render_pass = render_pass;
    return {};
}

// Creates the set layout, then the pool, then the set, then the sampler. Each handle is stored on
// the context as soon as it exists, so after a later failure the earlier ones are still reachable
// from the context.
Result<void> createDescriptorResources(RenderContext* context) {
    const VkDevice device = require(context->device);
    // Binding 0 is one dynamic uniform buffer read by both stages. Binding 1 is an array of
    // max_texture_count combined image samplers read by the fragment stage.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {
            .binding = 0,
            .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
            .pImmutableSamplers = nullptr,
        },
        {
            .binding = 1,
            .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            .descriptorCount = max_texture_count,
            .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
            .pImmutableSamplers = nullptr,
        },
    };
    const VkDescriptorSetLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .bindingCount = 2,
        .pBindings = bindings,
    };
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_dsl",
                           vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &layout));
        !ok) {
        return ok;
    }
    context->descriptor_set_layout = layout;
    // The pool's sizes equal the layout's needs exactly and maxSets is 1, so exactly one set can
    // come from it and a second allocation would fail. With flags 0, the set cannot be freed
    // alone; it goes when the pool is destroyed.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, max_texture_count},
    };
    const VkDescriptorPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .maxSets = 1,
        .poolSizeCount = 2,
        .pPoolSizes = sizes,
    };
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_desc",
                           vkCreateDescriptorPool(device, &pool_info, nullptr, &pool));
        !ok) {
        return ok;
    }
    context->descriptor_pool = pool;
    const VkDescriptorSetAllocateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .pNext = nullptr,
        .descriptorPool = pool,
        .descriptorSetCount = 1,
        .pSetLayouts = &layout,
    };
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("alloc_desc", vkAllocateDescriptorSets(device, &set_info, &set)); !ok) {
        return ok;
    }
    context->descriptor_set = set;
    // Linear filtering with clamp-to-edge on all axes. maxLod 0 keeps sampling on the base mip
    // level. With clamp-to-edge addressing the border colour is never used.
    const VkSamplerCreateInfo sampler_info{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .compareOp = VK_COMPARE_OP_NEVER,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK,
        .unnormalizedCoordinates = VK_FALSE,
    };
    VkSampler sampler = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_samp", vkCreateSampler(device, &sampler_info, nullptr, &sampler));
        !ok) {
        return ok;
    }
    context->sampler = sampler;
    return {};
}

Result<VkShaderModule> createShaderModule(RenderContext* context,
                                          std::span<const std::uint8_t> code, ShaderStage stage) {
    // The driver is handed only what looks like SPIR-V; bytes that do not start on a word
    // boundary are copied into aligned storage before it reads them.
    if (const Result<void> checked = checkShaderCode(code, stage); !checked) {
        return std::unexpected(checked.error());
    }
    const std::uint32_t* words = nullptr;
    // Aligned input is passed to the driver in place. Only misaligned input pays for the copy.
    if (reinterpret_cast<std::uintptr_t>(code.data()) % alignof(std::uint32_t) == 0) {
        words = reinterpret_cast<const std::uint32_t*>(code.data());
    } else {
        // The size check in checkShaderCode caps code.size() at the size of shader_copy, so this
        // copy cannot overrun it.
        std::memcpy(shader_copy.data(), code.data(), code.size());
        words = shader_copy.data();
    }
    const VkShaderModuleCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .codeSize = code.size(),
        .pCode = words,
    };
    VkShaderModule module = VK_NULL_HANDLE;
    // Any driver failure becomes Error::InvalidShader rather than a Vulkan result, and no handle
    // is returned.
    if (!vkOk("shader_mod",
              vkCreateShaderModule(require(context->device), &info, nullptr, &module))) {
        return std::unexpected(Error::InvalidShader);
    }
    return module;
}

// Builds both shader modules, then the pipeline layout, then the pipeline. The modules are
// destroyed on every path once they exist. The layout is stored on the context before the pipeline
// is attempted, so it stays there if pipeline creation fails.
Result<void> createPipeline(RenderContext* context, std::span<const std::uint8_t> vertex_shader,
                            std::span<const std::uint8_t> pixel_shader) {
    const VkDevice device = require(context->device);
    const Result<VkShaderModule> vertex_module =
        createShaderModule(context, vertex_shader, ShaderStage::vertex);
    if (!vertex_module) {
        return std::unexpected(vertex_module.error());
    }
    const Result<VkShaderModule> pixel_module =
        createShaderModule(context, pixel_shader, ShaderStage::pixel);
    if (!pixel_module) {
        // Only the vertex module exists at this point, so it alone is released before returning.
        vkDestroyShaderModule(device, *vertex_module, nullptr);
        return std::unexpected(pixel_module.error());
    }
    // Captures the two results by reference. It is called only after both have been checked to
    // hold modules.
    const auto destroy_modules = [&] {
        vkDestroyShaderModule(device, *pixel_module, nullptr);
        vkDestroyShaderModule(device, *vertex_module, nullptr);
    };
    // Four bytes of push constants at offset 0, visible to the fragment stage only.
    const VkPushConstantRange push_range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    const VkDescriptorSetLayout set_layout = require(context->descriptor_set_layout);
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_pl",
                           vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));
        !ok) {
        destroy_modules();
        return ok;
    }
    context->pipeline_layout = layout;

    // Both stages name "main", the one entry point checkShaderCode insisted on for each stage.
    const VkPipelineShaderStageCreateInfo stages[] = {
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .pNext = nullptr,
         .flags = 0, .stage = VK_SHADER_STAGE_VERTEX_BIT, .module = *vertex_module,
         .pName = "main", .pSpecializationInfo = nullptr},
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .pNext = nullptr,
         .flags = 0, .stage = VK_SHADER_STAGE_FRAGMENT_BIT, .module = *pixel_module,
         .pName = "main", .pSpecializationInfo = nullptr},
    };
    // One interleaved stream at binding 0, advancing by one vertex::Vertex per vertex.
    const VkVertexInputBindingDescription binding{0, sizeof(vertex::Vertex),
                                                  VK_VERTEX_INPUT_RATE_VERTEX};
    // Location 0 is three floats at offset 0 and location 1 is two floats at offset 12 (3 × 4
    // bytes). vertex::Vertex must begin with that layout, and its size, the stride, is at least 20
    // bytes.
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
    };
    const VkPipelineVertexInputStateCreateInfo vertex_input{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &binding,
        .vertexAttributeDescriptionCount = 2,
        .pVertexAttributeDescriptions = attributes,
    };
    const VkPipelineInputAssemblyStateCreateInfo input_assembly{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
        .primitiveRestartEnable = VK_FALSE,
    };
    // The counts are fixed at one each, but the pointers stay null because viewport and scissor
    // are dynamic states below. They must be set on every command buffer before drawing.
    const VkPipelineViewportStateCreateInfo viewport{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .viewportCount = 1,
        .pViewports = nullptr,
        .scissorCount = 1,
        .pScissors = nullptr,
    };
    // Culling and winding come from the raster context given at creation. Any front_face other
    // than counter_clockwise selects clockwise.
    const VkPipelineRasterizationStateCreateInfo rasterization{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = static_cast<VkCullModeFlags>(
            context->raster_context.cull_back_faces ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE),
        .frontFace = context->raster_context.front_face ==
                             client::render::raster::FrontFace::counter_clockwise
                         ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                         : VK_FRONT_FACE_CLOCKWISE,
        .depthBiasEnable = VK_FALSE,
        .depthBiasConstantFactor = 0.0f,
        .depthBiasClamp = 0.0f,
        .depthBiasSlopeFactor = 0.0f,
        .lineWidth = 1.0f,
    };
    const VkPipelineMultisampleStateCreateInfo multisample{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT,
        .sampleShadingEnable = VK_FALSE,
        .minSampleShading = 0.0f,
        .pSampleMask = nullptr,
        .alphaToCoverageEnable = VK_FALSE,
        .alphaToOneEnable = VK_FALSE,
    };
    // A fragment passes only if it is strictly nearer than the stored depth, and then writes its
    // own depth. Equal depths fail the test.
    const VkPipelineDepthStencilStateCreateInfo depth_stencil{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = VK_COMPARE_OP_LESS,
        .depthBoundsTestEnable = VK_FALSE,
        .stencilTestEnable = VK_FALSE,
        .front = {},
        .back = {},
        .minDepthBounds = 0.0f,
        .maxDepthBounds = 0.0f,
    };
    // Blending is off, so each fragment overwrites all four channels. The blend factors are
    // ignored.
    const VkPipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .srcColorBlendFactor = VK_BLEND_FACTOR_ZERO,
        .dstColorBlendFactor = VK_BLEND_FACTOR_ZERO,
        .colorBlendOp = VK_BLEND_OP_ADD,
        .srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .alphaBlendOp = VK_BLEND_OP_ADD,
        .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                          VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT,
    };
    const VkPipelineColorBlendStateCreateInfo blend{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .logicOpEnable = VK_FALSE,
        .logicOp = VK_LOGIC_OP_CLEAR,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
        .blendConstants = {0.0f, 0.0f, 0.0f, 0.0f},
    };
    // Declared dynamic so that a swapchain resize needs new viewport and scissor values at record
    // time rather than a new pipeline.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .dynamicStateCount = 2,
        .pDynamicStates = dynamic_states,
    };
    // No derivative flag is set, so the base handle and the index of -1 are not used.
    const VkGraphicsPipelineCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .stageCount = 2,
        .pStages = stages,
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = nullptr,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = layout,
        .renderPass = require(context->render_pass),
        .subpass = 0,
        .basePipelineHandle = VK_NULL_HANDLE,
        .basePipelineIndex = -1,
    };
    VkPipeline pipeline = VK_NULL_HANDLE;
    const auto created = vkOkInit(
        "create_pipe", vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                                 &pipeline));
    // The modules are released whether or not creation succeeded. A created pipeline no longer
    // needs its shader modules.
    destroy_modules();
    if (!created) {
        return created;
    }
    context->pipeline = pipeline;
    return {};
}

} // namespace lib::linux::renderer
