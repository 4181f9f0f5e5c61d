// Shared by the content and chunk-road tests: the writer's runtime fixtures, their hashes
// from its manifest, and the content-server paths they are served under.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/runtime_harness.hpp"

namespace content_serving {

using runtime_harness::Bytes;

inline Bytes runtimeFile(const std::string& name) {
    return runtime_harness::contentFixture("runtime/" + name);
}

// What the content index and prefab parts expect: every byte after the header.
inline std::uint32_t assetHash(const std::string& name) {
    return content_fixtures::described("runtime/" + name)["asset_hash"].get<std::uint32_t>();
}

// What a horizon manifest announces for a chunk: its body as the counts size it.
inline std::uint32_t bodyHash(const std::string& name) {
    return content_fixtures::described("runtime/" + name)["body_hash"].get<std::uint32_t>();
}

// "{x}" as the log shows it.
inline std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

inline std::vector<std::string> lines(std::initializer_list<std::string> items) {
    return std::vector<std::string>(items);
}

} // namespace content_serving
