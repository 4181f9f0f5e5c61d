// A live client context driven with arbitrary bytes: TCP frames through the pump and the
// bootstrap step, state-delta datagrams (from the server and from elsewhere) through the
// drain, reconciliation and entity instances, and whole updates, over in-memory transports.
// No input may stop the process; a step that fails ends the run as it would end the client.
//
// Input: a sequence of operations, each a byte (op) and, for the data-carrying ones, a byte
// of length and that many bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "client/runtime_input.hpp"
#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"
#include "client/runtime_update.hpp"
#include "lib/memory/arena.hpp"

namespace {

namespace rt = client::runtime;
namespace transport = lib::network::transport;

// Content signed with a key pair made for this target; its private half was discarded.
constexpr std::uint8_t index_public_key[] = {
    0x06, 0xb9, 0x97, 0x98, 0x86, 0x8e, 0x50, 0xf2, 0x70, 0x4e, 0xac, 0xd1,
    0x8d, 0x4c, 0x91, 0x9f, 0x71, 0x50, 0x5a, 0x50, 0x5f, 0x70, 0xaf, 0x26,
    0xdb, 0x45, 0x7e, 0x64, 0x5c, 0xca, 0x60, 0x3e,
};
constexpr std::uint8_t index_body[] = {
    0x47, 0x49, 0x44, 0x58, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03,
    0x00, 0x4d, 0x1b, 0x72, 0x25, 0x01, 0x03, 0x00, 0x35, 0x8a, 0x43, 0x33,
};
constexpr std::uint8_t index_signature[] = {
    0xfd, 0xc5, 0x69, 0xfb, 0x9b, 0x84, 0x89, 0x2f, 0xe5, 0xee, 0x23, 0x46,
    0x9c, 0xfb, 0x25, 0x23, 0xfa, 0xdd, 0xf5, 0x27, 0x60, 0x91, 0xfe, 0x44,
    0xb8, 0x92, 0x19, 0xfb, 0x7e, 0x0a, 0xb2, 0x8b, 0x4c, 0x72, 0x3c, 0x02,
    0xa8, 0x8e, 0x21, 0x36, 0x26, 0x6a, 0x2c, 0xd3, 0x4f, 0xbd, 0x84, 0xc2,
    0x1a, 0xe6, 0x02, 0x4c, 0x87, 0xbe, 0x8f, 0xba, 0x48, 0xea, 0xec, 0x9f,
    0xb2, 0x29, 0xba, 0x01,
};
constexpr std::uint8_t mesh_avatar[] = {
    0x47, 0x41, 0x4d, 0x45, 0x5f, 0x4d, 0x45, 0x53, 0x48, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x4d, 0x1b,
    0x72, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00,
};
constexpr std::uint8_t material_blue[] = {
    0x47, 0x41, 0x4d, 0x45, 0x5f, 0x4d, 0x41, 0x54, 0x4c, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x03, 0x00, 0x35, 0x8a, 0x43, 0x33, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f,
};
constexpr std::uint8_t prefab_avatar[] = {
    0x47, 0x41, 0x4d, 0x45, 0x5f, 0x50, 0x52, 0x45, 0x46, 0x41, 0x42, 0x00,
    0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0xec, 0xdc, 0x88, 0x66, 0x00, 0x03,
    0x00, 0x4d, 0x1b, 0x72, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f,
};

constexpr std::uint32_t server_address = 0x0100007F;

struct Fakes {
    std::array<std::uint8_t, 8192> stream{};
    std::size_t stream_length = 0;
    std::size_t stream_offset = 0;
    bool disconnected = false;
    struct Datagram {
        std::array<std::uint8_t, 512> bytes;
        std::size_t length;
        std::uint32_t address;
        std::uint16_t port;
    };
    std::array<Datagram, 96> datagrams{};
    std::size_t datagram_count = 0;
    std::size_t datagram_next = 0;
};

Fakes* fakes = nullptr;

transport::StreamReadResult streamPoll(void*, transport::Connection*, std::span<std::uint8_t> buffer) {
    if (fakes->stream_offset < fakes->stream_length && !buffer.empty()) {
        // Arbitrary read sizes come from the data's own bytes.
        const std::size_t want = 1 + fakes->stream[fakes->stream_offset] % 97;
        const std::size_t count =
            std::min({want, buffer.size(), fakes->stream_length - fakes->stream_offset});
        std::memcpy(buffer.data(), fakes->stream.data() + fakes->stream_offset, count);
        fakes->stream_offset += count;
        return {transport::StreamReadResult::Tag::metadata, {count}};
    }
    if (fakes->disconnected) {
        return {transport::StreamReadResult::Tag::disconnected, {}};
    }
    return {transport::StreamReadResult::Tag::would_block, {}};
}

bool streamSend(void*, transport::Connection*, std::span<const std::uint8_t>) { return true; }
std::optional<transport::FrameMetadata> streamRead(void*, transport::Connection*, std::span<std::uint8_t>) {
    return std::nullopt;
}
void streamClose(void*, transport::Connection* connection) {
    connection->socket_handle = lib::network::connection::invalid_socket_handle;
}

bool datagramSend(void*, std::span<const std::uint8_t> data, std::uint32_t, std::uint16_t) {
    return data.size() == rt::input_datagram_size;
}
std::optional<transport::DatagramMetadata> datagramPoll(void*, std::span<std::uint8_t> buffer) {
    if (fakes->datagram_next >= fakes->datagram_count) {
        return std::nullopt;
    }
    const Fakes::Datagram& next = fakes->datagrams[fakes->datagram_next++];
    const std::size_t count = std::min(buffer.size(), next.length);
    std::memcpy(buffer.data(), next.bytes.data(), count);
    return transport::DatagramMetadata{count, next.address, next.port};
}
void datagramClose(void*) {}

bool pathIs(std::span<const std::uint8_t> path, std::string_view text) {
    return path.size() == text.size() && std::memcmp(path.data(), text.data(), text.size()) == 0;
}

std::optional<std::uint64_t> getUrl(void*, client::chunk_loader::Text, std::uint16_t, bool,
                                    client::chunk_loader::Text path, client::chunk_loader::TextList,
                                    client::chunk_loader::TextList, std::span<std::uint8_t> output) {
    const struct {
        std::string_view path;
        std::span<const std::uint8_t> body;
    } files[] = {
        {"/content/index", index_body},   {"/content/index.sig", index_signature},
        {"/mesh/avatar", mesh_avatar},    {"/material/blue", material_blue},
        {"/prefab/avatar", prefab_avatar},
    };
    for (const auto& file : files) {
        if (pathIs(path, file.path) && file.body.size() <= output.size()) {
            std::memcpy(output.data(), file.body.data(), file.body.size());
            return file.body.size();
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> readPath(void*, std::span<const std::uint8_t>, std::span<std::uint8_t>) {
    return std::nullopt;
}
bool writePath(void*, std::span<const std::uint8_t>, std::span<const std::uint8_t>) { return true; }
void createDirectory(void*, std::span<const std::uint8_t>) {}

constexpr std::size_t pool_size = 4 * 1024 * 1024;
constexpr std::size_t persistent_size = 256 * 1024;
alignas(64) std::uint8_t pool[pool_size];
alignas(rt::ClientContext) std::uint8_t context_storage[sizeof(rt::ClientContext)];

std::uint16_t networkPort(std::uint16_t port) { return static_cast<std::uint16_t>((port >> 8) | (port << 8)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fakes fake_storage;
    fake_storage = Fakes{};
    fakes = &fake_storage;
    lib::memory::arena::Arena persistent =
        lib::memory::arena::initialize(std::span<std::uint8_t>(pool, persistent_size));
    lib::memory::arena::Arena scratch =
        lib::memory::arena::initialize(std::span<std::uint8_t>(pool + persistent_size, pool_size - persistent_size));
    auto* context = new (context_storage) rt::ClientContext();
    static constexpr std::string_view cache = "/cache/chunk";
    rt::createContext(*context, &persistent,
                      rt::ClientPaths{std::span(reinterpret_cast<const std::uint8_t*>(cache.data()), cache.size())});
    context->stream_transport = {nullptr, streamSend, streamRead, streamPoll, streamClose};
    context->datagram_transport = {nullptr, datagramSend, datagramPoll, datagramClose};
    context->http_transport = {nullptr, getUrl};
    context->file_transport = {nullptr, readPath, writePath, createDirectory};
    std::memcpy(context->index_public_key.data(), index_public_key, sizeof index_public_key);
    context->index_public_key_loaded = true;
    context->network = {7, server_address, networkPort(5000)};
    rt::setServerAddress(*context, server_address);

    std::int64_t counter = 0;
    bool welcomed = false;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++] % 8;
        std::span<const std::uint8_t> payload;
        if (op <= 3 && at < size) {
            const std::size_t announced = data[at++];
            const std::size_t length = std::min(announced, size - at);
            payload = std::span(data + at, length);
            at += length;
        }
        rt::FrameInput frame{counter, 1000000, &scratch, 0.01f, {640, 480}, {}};
        frame.input.move_forward = (op & 1) != 0;
        frame.input.mouse_delta_x = static_cast<std::int8_t>(op * 37);
        lib::Result<void> result;
        switch (op) {
        case 0: // stream bytes
            if (!payload.empty() && fakes->stream_length + payload.size() <= fakes->stream.size()) {
                std::memcpy(fakes->stream.data() + fakes->stream_length, payload.data(), payload.size());
                fakes->stream_length += payload.size();
            }
            break;
        case 1: // a datagram from the server, then one with the session's own token patched in
        case 2: // a datagram from another port of the server's host
        case 3:
            if (!payload.empty() && fakes->datagram_count < fakes->datagrams.size()) {
                Fakes::Datagram& d = fakes->datagrams[fakes->datagram_count++];
                d.length = payload.size();
                std::memcpy(d.bytes.data(), payload.data(), payload.size());
                if (op == 3 && d.length >= 11) {
                    for (int i = 0; i < 8; ++i) {
                        d.bytes[2 + i] = static_cast<std::uint8_t>(context->session_token >> (56 - 8 * i));
                    }
                }
                d.address = server_address;
                d.port = networkPort(op == 2 ? 9999 : context->server_udp_port);
            }
            break;
        case 4:
            result = rt::advanceSessionBootstrap(*context, frame, welcomed);
            break;
        case 5:
            result = rt::pumpTcp(*context, frame);
            break;
        case 6:
            result = rt::pollStateDelta(*context, frame);
            break;
        case 7: {
            rt::FrameOutput out{};
            counter += 10000;
            frame.performance_counter = counter;
            result = rt::update(*context, client::render::coordinate::default_coordinate_context, frame, out);
            if (data[at - 1] & 0x80) {
                fakes->disconnected = true;
            }
            break;
        }
        }
        if (!result) {
            break; // the client would end here
        }
    }
    context->~ClientContext();
    return 0;
}
