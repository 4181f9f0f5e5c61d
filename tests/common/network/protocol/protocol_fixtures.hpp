// Game-protocol messages from the Python codec in tools/gameformats, written from the
// message layouts and not from our codecs: named fixtures with a description of what was
// written, and the Python decoders run over bytes that our writers produce.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/content/content_fixtures.hpp"
#include "support/exec_child.hpp"

namespace protocol_fixtures {

using content_fixtures::Bytes;
using content_fixtures::floatBits;
using nlohmann::json;

inline Bytes fixture(const std::string& name) {
    return content_fixtures::fixture("protocol/" + name);
}

// The message the writer encoded, lengths and counts resolved, text fields at wire size.
inline const json& written(const std::string& name) {
    return content_fixtures::described("protocol/" + name).at("message");
}

// Bytes of a hex string ("" for none).
inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <std::size_t N>
Bytes asBytes(const std::array<std::uint8_t, N>& field) {
    return Bytes(field.begin(), field.end());
}

// The Python decoder of `kind` over `bytes`: the decoded message, or {"rejected": why}.
inline json decodeWithPython(const std::string& kind, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path =
        std::filesystem::path(GAME_BINARY_DIR) / ("protocol-decode-" + kind + "-" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // -B: no bytecode beside the modules, also when a test runs this in a child whose whole
    // environment it chose.
    const std::string command = "cd '" + std::string(GAME_SOURCE_DIR) +
                                "/tools' && exec /usr/bin/python3 -B -m gameformats decode " + kind + " '" +
                                path.string() + "'";
    const test_support::ChildRun run = test_support::execChild("/bin/sh", {"sh", "-c", command});
    std::filesystem::remove(path);
    if (run.exit_code != 0) {
        throw std::runtime_error("python decoder failed: " + command);
    }
    return json::parse(run.output);
}

} // namespace protocol_fixtures
