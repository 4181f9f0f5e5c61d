// The client's side of the game server's TCP session: the hello, the receive buffer and
// its frames, the welcome with the signed content index, appearances and horizon
// manifests; driven by the start-up bootstrap and by every frame's pump.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/runtime_frame.hpp"
#include "lib/error.hpp"

namespace client::runtime {

using lib::Error;
using lib::Result;

struct ClientContext;

inline constexpr std::size_t hello_buffer_size = 512;
inline constexpr std::size_t content_index_body_capacity = 16384;
inline constexpr std::size_t content_index_signature_capacity = 2048;
inline constexpr std::size_t content_index_signature_size = 64;
inline constexpr std::size_t content_index_max_signed_size = 960;
inline constexpr std::size_t max_reads_per_pump = 64;
inline constexpr std::size_t max_horizon_entries = 32;

// The content server's signing key: the CLIENT_INDEX_PUBLIC_KEY setting (64 hexadecimal
// digits) or, when it is unset, the built-in key.
inline constexpr const char* index_public_key_variable = "CLIENT_INDEX_PUBLIC_KEY";
using IndexPublicKey = std::array<std::uint8_t, 32>;
extern const IndexPublicKey default_index_public_key;

// 64 hexadecimal digits (either case) to 32 bytes; anything else is refused.
std::optional<IndexPublicKey> parseIndexPublicKey(std::span<const std::uint8_t> text);

// The setting's key, or the built-in key when it is unset. Anything else (empty, not 64
// hexadecimal digits, or past what the environment read can see) is InvalidAccessKey after
// a log line naming the setting, never its value: start-up must fail, not fall back.
[[nodiscard]]
Result<IndexPublicKey> readIndexPublicKeySetting();

// Reads the setting into the context right after its creation; until this has succeeded
// no content index is accepted.
[[nodiscard]]
Result<void> loadIndexPublicKey(ClientContext& context);

// The session token authenticates every datagram, so logs show only its last four hex
// digits, after a fixed mask: "0x************" then these.
std::array<std::uint8_t, 4> tokenTail(std::uint64_t session_token);

[[nodiscard]]
Result<void> beginSession(ClientContext& context);
// The step a failed pump of the game connection names (ClientContext::failed_step): the
// content index of a welcome, the connection itself, or what came over it.
std::string_view tcpFailureStep(Error error);
// A step's result, with context.failed_step set to `step` when it failed.
Result<void> failedAt(ClientContext& context, std::string_view step, Result<void> result);

// One bootstrap step; on failure context.failed_step names where it stopped.
[[nodiscard]]
Result<void> advanceSessionBootstrap(ClientContext& context, const FrameInput& frame_in,
                                     bool& received_welcome);
// The welcome has been applied and a chunk is loaded, and the scene has an instance to draw
// or nothing more is owed to it.
bool sessionBootstrapComplete(const ClientContext& context, bool received_welcome);
[[nodiscard]]
Result<void> pollTcpOnce(ClientContext& context);
[[nodiscard]]
Result<void> pumpTcp(ClientContext& context, const FrameInput& frame_in);
void compactTcpBuffer(ClientContext& context, std::size_t consumed);
[[nodiscard]]
Result<std::size_t> parseBufferedTcpFrames(ClientContext& context, const FrameInput& frame_in,
                                           bool& received_welcome);
[[nodiscard]]
Result<void> handleTcpFrame(ClientContext& context, std::uint8_t message_type,
                            std::span<const std::uint8_t> payload);
void rememberAppearance(ClientContext& context, std::uint32_t entity_id, std::uint8_t color_index);
// Retints the entity's instance (or the avatar's). A colour whose palette material cannot
// be added (the material table is full) is logged and the instance keeps its colour: one
// entity's colour must not end the session.
void applyAppearanceTint(ClientContext& context, std::uint32_t entity_id,
                         std::uint8_t color_index);
[[nodiscard]]
Result<void> fetchAndVerifyContentIndex(ClientContext& context);
// False, with the content server left as it was, when the URL does not parse.
bool parseCdnUrlIntoContext(ClientContext& context, std::span<const std::uint8_t> url,
                            std::uint16_t url_length);

} // namespace client::runtime
