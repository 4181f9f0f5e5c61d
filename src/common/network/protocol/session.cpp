// Session message codecs.
#include "common/network/protocol/session.hpp"

#include <algorithm>
#include <optional>

#include "common/network/protocol/frame.hpp"

namespace common::network::protocol::session {

namespace {

constexpr std::uint8_t type_client_hello = 1;
constexpr std::uint8_t type_server_welcome = 2;
constexpr std::uint8_t type_appearance = 3;

constexpr std::size_t welcome_long_size = 183;
constexpr std::size_t welcome_short_size = 179;
// Token, UDP port, tick, entity id, position, orientation, URL length and field, avatar
// prefab id and hash, colour; the short form's token is 32 bits instead of 64.
static_assert(welcome_long_size == 8 + 2 + 4 + 4 + 3 * 4 + wire::wire_quaternion_byte_size + 2 +
                                       cdn_url_capacity + 2 + 4 + 1);
static_assert(welcome_short_size == welcome_long_size - 4);

using wire::WireReader;

// A zeroed field that receives the first min(length, capacity) bytes of the wire field.
template <std::size_t Capacity>
std::array<std::uint8_t, Capacity> readText(WireReader& in, std::size_t length) {
    const std::span<const std::uint8_t> field = in.bytes(Capacity);
    std::array<std::uint8_t, Capacity> text{};
    std::copy_n(field.begin(), std::min(length, Capacity), text.begin());
    return text;
}

ClientHello readClientHello(std::span<const std::uint8_t> payload) {
    WireReader in(payload);
    ClientHello hello{};
    hello.protocol_version = in.u8();
    hello.username_length = in.u8();
    hello.username = readText<username_capacity>(in, hello.username_length);
    hello.access_key_length = in.u8();
    hello.access_key = readText<access_key_capacity>(in, hello.access_key_length);
    return hello;
}

// The two forms differ only in the width of the leading token.
std::optional<ServerWelcome> readServerWelcome(std::span<const std::uint8_t> payload, bool long_form) {
    WireReader in(payload);
    ServerWelcome welcome{};
    welcome.session_token = long_form ? in.u64() : in.u32();
    welcome.udp_port = in.u16();
    welcome.server_tick_id = in.u32();
    welcome.player_entity_id = in.u32();
    welcome.position_x = in.f32();
    welcome.position_y = in.f32();
    welcome.position_z = in.f32();
    const auto orientation = wire::readWireQuaternion(in.bytes(wire::wire_quaternion_byte_size));
    if (!orientation) {
        return std::nullopt;
    }
    welcome.orientation = *orientation;
    welcome.cdn_url_length = in.u16();
    welcome.cdn_url = readText<cdn_url_capacity>(in, welcome.cdn_url_length);
    welcome.avatar_prefab_id = in.u16();
    welcome.avatar_prefab_hash = in.u32();
    welcome.color_index = in.u8();
    return welcome;
}

} // namespace

ParseResult parsePayload(std::uint8_t message_type, std::span<const std::uint8_t> payload) {
    ParseResult result{};
    result.tag = ParseResult::Tag::invalid;
    switch (message_type) {
    case type_client_hello:
        if (payload.size() >= client_hello_payload_size) {
            result.tag = ParseResult::Tag::client_hello;
            result.client_hello = readClientHello(payload);
        }
        break;
    case type_server_welcome:
        if (payload.size() >= welcome_short_size) {
            if (const auto welcome = readServerWelcome(payload, payload.size() >= welcome_long_size)) {
                result.tag = ParseResult::Tag::server_welcome;
                result.server_welcome = *welcome;
            }
        }
        break;
    case type_appearance:
        if (payload.size() >= appearance_payload_size) {
            WireReader in(payload);
            result.tag = ParseResult::Tag::appearance;
            result.appearance.entity_id = in.u32();
            result.appearance.color_index = in.u8();
        }
        break;
    default:
        break;
    }
    return result;
}

std::size_t writeClientHello(std::span<std::uint8_t> buffer, const ClientHello& hello) {
    const std::size_t frame_size = frame::frame_header_size + client_hello_payload_size;
    if (buffer.size() < frame_size) {
        return 0;
    }
    frame::writeFrameHeader(buffer, type_client_hello, static_cast<std::uint16_t>(client_hello_payload_size));
    wire::WireWriter out(buffer.subspan(frame::frame_header_size));
    out.u8(hello.protocol_version);
    out.u8(hello.username_length);
    out.bytes(hello.username);
    out.u8(hello.access_key_length);
    out.bytes(hello.access_key);
    return frame::frame_header_size + out.written();
}

} // namespace common::network::protocol::session
