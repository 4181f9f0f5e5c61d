// Content files written by the Python writer in tools/gameformats, which is built from the
// file formats and not from our readers. Each test program generates the set once into a
// fresh directory and removes it at exit.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace content_fixtures {

using Bytes = std::vector<std::uint8_t>;

class Fixtures {
public:
    static const Fixtures& get() {
        static const Fixtures fixtures;
        return fixtures;
    }

    Bytes bytes(const std::string& name) const {
        std::ifstream in(directory_ / name, std::ios::binary);
        if (!in) {
            throw std::runtime_error("no fixture " + name);
        }
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // What the writer put into a valid file: header fields and records (floats as bits).
    const nlohmann::json& described(const std::string& name) const { return manifest_.at(name); }

    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;

    ~Fixtures() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

private:
    Fixtures() {
        std::string pattern = std::string(GAME_BINARY_DIR) + "/content-fixtures.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        directory_ = pattern;
        // -B: no bytecode beside the modules, also when a test runs this in a child whose
        // whole environment it chose.
        const std::string command = "cd '" + std::string(GAME_SOURCE_DIR) +
                                    "/tools' && /usr/bin/python3 -B -m gameformats fixtures '" +
                                    directory_.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("fixture writer failed: " + command);
        }
        std::ifstream manifest(directory_ / "manifest.json");
        manifest_ = nlohmann::json::parse(manifest);
    }

    std::filesystem::path directory_;
    nlohmann::json manifest_;
};

inline Bytes fixture(const std::string& name) {
    return Fixtures::get().bytes(name);
}

inline const nlohmann::json& described(const std::string& name) {
    return Fixtures::get().described(name);
}

inline std::uint32_t floatBits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

// Storage cells filled with one byte before a parse, to see whether a failed parse wrote.
template <typename T>
void poison(std::span<T> storage) {
    std::memset(static_cast<void*>(storage.data()), 0xA5, storage.size_bytes());
}

template <typename T>
bool stillPoisoned(std::span<const T> storage) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(storage.data());
    for (std::size_t i = 0; i < storage.size_bytes(); ++i) {
        if (bytes[i] != 0xA5) {
            return false;
        }
    }
    return true;
}

// A table row: a fixture, and the error its reader must give.
struct ErrorCase {
    const char* fixture;
    lib::Error expected;
};

inline std::ostream& operator<<(std::ostream& out, const ErrorCase& row) {
    return out << row.fixture << " -> " << lib::errorName(row.expected);
}

} // namespace content_fixtures

namespace lib {
inline std::ostream& operator<<(std::ostream& out, Error error) {
    return out << errorName(error);
}
} // namespace lib
