// Session messages on the TCP stream: the client hello, the server welcome (long and
// short form) and appearance changes. Records keep their own field order; the wire order
// is the codec's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/network/protocol/wire.hpp"

namespace common::network::protocol::session {

inline constexpr std::uint8_t version = 4;
inline constexpr std::size_t client_hello_payload_size = 131;
inline constexpr std::size_t appearance_payload_size = 5;
inline constexpr std::size_t username_capacity = 64;
inline constexpr std::size_t access_key_capacity = 64;
inline constexpr std::size_t cdn_url_capacity = 128;
// Version, then each text's length byte and its whole field.
static_assert(client_hello_payload_size == 1 + (1 + username_capacity) + (1 + access_key_capacity));

struct ClientHello {
    std::uint8_t protocol_version;
    std::array<std::uint8_t, username_capacity> username;
    std::uint8_t username_length; // as received; may exceed the field
    std::array<std::uint8_t, access_key_capacity> access_key;
    std::uint8_t access_key_length; // as received; may exceed the field
};

struct ServerWelcome {
    std::uint64_t session_token; // the short form's 32-bit token is widened
    std::uint32_t server_tick_id;
    std::uint32_t player_entity_id;
    float position_x; // metres
    float position_y; // metres, eye height
    float position_z; // metres
    wire::WireQuaternion orientation;
    std::uint32_t avatar_prefab_hash;
    std::uint16_t udp_port; // host order
    // As received, even above 128: consumers take at most `cdn_url_capacity` bytes.
    std::uint16_t cdn_url_length;
    std::uint16_t avatar_prefab_id;
    std::array<std::uint8_t, cdn_url_capacity> cdn_url;
    std::uint8_t color_index;
};

struct Appearance {
    std::uint32_t entity_id;
    std::uint8_t color_index;
};

struct ParseResult {
    enum class Tag : std::uint8_t { invalid = 0, client_hello = 1, server_welcome = 2, appearance = 3 };
    Tag tag;
    ClientHello client_hello;     // meaningful for `client_hello` only
    ServerWelcome server_welcome; // meaningful for `server_welcome` only
    Appearance appearance;        // meaningful for `appearance` only
};

// Decodes a hello (type 1, 131+ bytes), a welcome (type 2: 183+ bytes long form, 179 to 182
// short form) or an appearance (type 3, 5+ bytes); anything else is `invalid`. Text fields
// receive at most their capacity and keep the received length.
ParseResult parsePayload(std::uint8_t message_type, std::span<const std::uint8_t> payload);

// The whole hello frame (134 bytes), or 0 with nothing written for a shorter buffer. The
// text fields are copied whole and the lengths written as the record holds them.
std::size_t writeClientHello(std::span<std::uint8_t> buffer, const ClientHello& hello);

} // namespace common::network::protocol::session
