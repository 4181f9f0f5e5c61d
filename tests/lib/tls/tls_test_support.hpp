// Shared by the TLS tests: the RFC 8448 section 3 values, hex helpers and an in-memory
// transport that hands out scripted bytes in chosen pieces and records what is sent.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/tls/client.hpp"

namespace tls_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// tests/data/tls/rfc8448_simple_1rtt.txt by name.
class Rfc8448 {
public:
    static const Rfc8448& get() {
        static const Rfc8448 instance;
        return instance;
    }
    const Bytes& operator[](const std::string& name) const {
        const auto found = values_.find(name);
        if (found == values_.end()) {
            throw std::runtime_error("no RFC 8448 value " + name);
        }
        return found->second;
    }
    template <std::size_t N>
    std::span<const std::uint8_t, N> fixed(const std::string& name) const {
        const Bytes& value = (*this)[name];
        if (value.size() != N) {
            throw std::runtime_error("wrong size of " + name);
        }
        return std::span<const std::uint8_t, N>(value.data(), N);
    }

private:
    Rfc8448() {
        std::ifstream in(std::string(GAME_TEST_DATA_DIR) + "/tls/rfc8448_simple_1rtt.txt");
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) {
                continue;
            }
            values_[line.substr(0, eq)] = fromHex(line.substr(eq + 1));
        }
    }
    std::map<std::string, Bytes> values_;
};

// A byte stream from a script: each receive hands out at most the next piece (and at most
// the buffer); after the last piece it reports end of stream. Sends are recorded.
struct MemoryTransport {
    std::deque<Bytes> pieces;
    std::vector<Bytes> sent;
    int receive_calls = 0;
    bool fail_sends = false;

    lib::tls::client::Transport transport() { return {this, &send, &receive}; }

    static bool send(void* context, std::span<const std::uint8_t> data) {
        auto* self = static_cast<MemoryTransport*>(context);
        self->sent.emplace_back(data.begin(), data.end());
        return !self->fail_sends;
    }
    static std::optional<std::size_t> receive(void* context, std::span<std::uint8_t> buffer) {
        auto* self = static_cast<MemoryTransport*>(context);
        ++self->receive_calls;
        if (self->pieces.empty()) {
            return std::nullopt;
        }
        Bytes& front = self->pieces.front();
        const std::size_t count = std::min(front.size(), buffer.size());
        std::copy_n(front.begin(), count, buffer.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
        if (front.empty()) {
            self->pieces.pop_front();
        }
        return count;
    }
};

} // namespace tls_test

namespace tls_test {
inline Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }
} // namespace tls_test
