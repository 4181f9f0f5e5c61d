// TCP session of the client runtime: hello, frame pump, welcome, appearances, horizons.
#include "client/runtime_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "client/content/resolver.hpp"
#include "client/dynamic_entities.hpp"
#include "client/runtime_entities.hpp"
#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_content.hpp"
#include "common/content/content_index.hpp"
#include "common/content/placement.hpp"
#include "common/network/protocol/frame.hpp"
#include "common/network/protocol/horizon.hpp"
#include "common/network/protocol/session.hpp"
#include "common/simulation/locomotion.hpp"
#include "lib/buffer.hpp"
#include "lib/crypto/ed25519.hpp"
#include "lib/linux/environ.hpp"
#include "lib/network/helper.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

namespace protocol = common::network::protocol;
using lib::telemetry::logf;

// The content index is verified with ed25519 as one message, so the largest index this file
// accepts (content_index_max_signed_size) must fit what the verifier takes.
static_assert(content_index_max_signed_size <= lib::crypto::ed25519::max_message_length);
// The hello is encoded into a hello_buffer_size array in beginSession, which must hold one frame
// header plus the whole hello payload.
static_assert(hello_buffer_size >=
              protocol::frame::frame_header_size + protocol::session::client_hello_payload_size);
// handleHorizon sizes its load and unload arrays by max_horizon_entries, so they match the most
// chunks one horizon message can carry.
static_assert(max_horizon_entries == protocol::horizon::max_chunks_per_message);
// beginSession copies the whole username and access key arrays into the hello with one memcpy
// each, which is only exact while all of these capacities are equal.
static_assert(max_name_length == protocol::session::username_capacity &&
              max_name_length == protocol::session::access_key_capacity);

// The public half of a key whose private half is kept outside this repository.
const IndexPublicKey default_index_public_key = {
    0x8c, 0x20, 0x34, 0x74, 0x06, 0x37, 0xe6, 0x30, 0xee, 0x87, 0x40, 0x3c, 0xb4, 0x3c, 0xb7, 0x1d,
    0xed, 0x70, 0xde, 0x75, 0xbe, 0xd9, 0x2b, 0x67, 0x53, 0x43, 0xe6, 0xa6, 0xf6, 0x16, 0x3a, 0x8c,
};

namespace {

// Maps one ASCII hex character to its value 0–15, so 'C' gives 12 and '7' gives 7; anything else,
// including whitespace, gives nullopt.
std::optional<std::uint8_t> hexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// The unused end of the receive buffer, from tcp_recv_length to its end; it is empty exactly when
// the buffer is full, which both the single poll and the pump refuse as TcpRecvBufferFull.
std::span<std::uint8_t> freeTail(ClientContext& context) {
    return std::span<std::uint8_t>(context.tcp_recv_buffer)
        .subspan(static_cast<std::size_t>(context.tcp_recv_length));
}

bool finite(float value) { return std::isfinite(value); }

// The payload length a frame header announces (big-endian, after the type byte).
std::size_t announcedPayloadLength(std::span<const std::uint8_t> frame) {
    // Bytes 1 and 2 form the payload length with the high byte first, so 0x01 then 0x02 announce
    // 256 + 2 = 258 bytes. The caller only calls this once frame_header_size bytes are held.
    return (static_cast<std::size_t>(frame[1]) << 8) | frame[2];
}

// Non-finite numbers must never reach the simulation: such a welcome counts as malformed.
bool welcomeFinite(const protocol::session::ServerWelcome& welcome) {
    // Only the position and the four orientation components are checked; the tick, ids and token
    // are integers and cannot be non-finite.
    return finite(welcome.position_x) && finite(welcome.position_y) &&
           finite(welcome.position_z) && finite(welcome.orientation.x) &&
           finite(welcome.orientation.y) && finite(welcome.orientation.z) &&
           finite(welcome.orientation.w);
}

[[nodiscard]]
Result<void> applyWelcome(ClientContext& context, const FrameInput& frame_in,
                          const protocol::session::ServerWelcome& welcome) {
    // The session fields are written first, so they hold the welcome's values even when the
    // content index check below then fails and WorldNotReady is returned.
    context.session_token = welcome.session_token;
    context.server_udp_port = welcome.udp_port;
    context.last_applied_tick = welcome.server_tick_id;
    context.player_entity_id = welcome.player_entity_id;
    context.kinematics.position_x = welcome.position_x;
    context.kinematics.position_y = welcome.position_y;
    context.kinematics.position_z = welcome.position_z;

    // The returned flag is not checked: on a bad URL the earlier host, port and TLS setting stay,
    // and the index fetch decides.
    parseCdnUrlIntoContext(context, welcome.cdn_url, welcome.cdn_url_length);
    if (!fetchAndVerifyContentIndex(context)) {
        lib::telemetry::log("content.index verification failed");
        return std::unexpected(Error::WorldNotReady);
    }
    // The content server (perhaps a new one) has just answered: no earlier hold applies,
    // and whatever waited is asked for again.
    fetch_backoff::clear(context.content_holds);
    context.avatar_waits_for = 0;
    context.mesh_waits = {};
    for (std::uint32_t i = 0; i < context.owed_chunks.count; ++i) {
        context.owed_chunks.entries[i].waits_for = 0;
    }

    // These avatar and appearance fields are only reached once the content index has verified; on
    // failure they keep their earlier values, as does input_sampler_ready.
    context.avatar_prefab_id = welcome.avatar_prefab_id;
    context.avatar_prefab_hash = welcome.avatar_prefab_hash;
    context.avatar_color_index = welcome.color_index;
    rememberAppearance(context, welcome.player_entity_id, welcome.color_index);
    common::simulation::locomotion::setLookFromQuaternion(
        context.kinematics, common::content::placement::quaternionFromWire(welcome.orientation));

    // The sampler is seeded from this frame's performance counter and frequency together with the
    // server's tick, so the input ticks it produces start from the welcome's tick.
    context.input_sampler = sampler::initialize(frame_in.performance_frequency,
                                                frame_in.performance_counter,
                                                welcome.server_tick_id);
    context.input_sampler_ready = true;
    logf<"welcome token=0x************{s}">(tokenTail(welcome.session_token));
    return {};
}

[[nodiscard]]
Result<void> handleHorizon(ClientContext& context, std::uint8_t message_type,
                           std::span<const std::uint8_t> payload) {
    // Zero-filled scratch storage that parsePayload fills; the manifest's unloads and chunks refer
    // into these arrays, so they must outlive both loops below.
    std::array<protocol::horizon::ChunkPayload, max_horizon_entries> loads{};
    std::array<common::spatial::chunk::ChunkID, max_horizon_entries> unloads{};
    const protocol::horizon::ParseResult parsed =
        protocol::horizon::parsePayload(message_type, payload, loads, unloads);
    // Any parse result other than a horizon, including an unknown message type routed here by
    // handleTcpFrame, ends the pump with HorizonFrameInvalid.
    if (parsed.tag != protocol::horizon::ParseResult::Tag::horizon) {
        logf<"horizon frame invalid type={d}">(message_type);
        return std::unexpected(Error::HorizonFrameInvalid);
    }
    // Unloads are applied before loads, so a chunk named in both is dropped and then owed again.
    // Each unload first settles any debt for that chunk, so no retry is made later for a chunk no
    // longer wanted, then flags the GPU upload.
    for (const common::spatial::chunk::ChunkID id : parsed.manifest.unloads) {
        settleOwedChunk(context, id);
        unloadChunk(context.object_cache, context.chunk_state, context.upload_queue_state,
                    context.scene, id,
                    context.avatar_instance_index, context.has_avatar_instance,
                    context.entity_table);
        context.pending_gpu_upload = true;
    }
    for (const protocol::horizon::ChunkPayload& load : parsed.manifest.chunks) {
        // The chunk is recorded as owed before the budget check, which is what lets
        // retryOwedChunks fetch it in a later frame.
        oweChunk(context, load.id, load.hash);
        // Past the frame's budget the chunk stays owed, untried, for the frames after.
        if (!fetchBudgetLeft(context)) {
            continue;
        }
        const Result<void> requested = requestChunkLoad(context, load.id, load.hash);
        // A failure that skipChunkFailure accepts leaves the chunk owed and moves on to the next
        // one; any other failure ends the pump and is returned as it is.
        if (!requested && !skipChunkFailure(load.id, requested.error())) {
            return requested;
        }
    }
    return {};
}

} // namespace

// Takes the low 16 bits of the token as four lowercase hex digits, most significant first: shifts
// 12, 8, 4 and 0. A token ending in 0x3f7a gives "3f7a".
std::array<std::uint8_t, 4> tokenTail(std::uint64_t session_token) {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::uint8_t, 4> tail{};
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<std::uint8_t>(digits[(session_token >> (12 - 4 * i)) & 0xF]);
    }
    return tail;
}

std::optional<IndexPublicKey> parseIndexPublicKey(std::span<const std::uint8_t> text) {
    // Exactly 64 characters for a 32-byte key, with no prefix, separators or surrounding
    // whitespace.
    if (text.size() != 2 * IndexPublicKey{}.size()) {
        return std::nullopt;
    }
    IndexPublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Each byte comes from a pair of characters, the first one the high nibble: "a1" gives
        // 0xa1. One bad character anywhere refuses the whole key.
        const auto high = hexDigit(text[2 * i]);
        const auto low = hexDigit(text[2 * i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return key;
}

Result<IndexPublicKey> readIndexPublicKeySetting() {
    // Seen whole however long, so that a long value is refused rather than taken as
    // absent; a bad value of any kind is refused, never replaced by the built-in key.
    // An empty value counts as unset, as for every variable the environment reader sees
    // (and as for the access key and the trust anchor).
    const lib::linux::environ::VariableLookup lookup = lib::linux::environ::lookupSetting(
        lib::string::asBytes(std::string_view(index_public_key_variable)));
    // The reader could not see the whole environment, so a value might exist that it cannot read.
    // This is refused rather than falling back to the built-in key.
    if (!lookup.whole) {
        logf<"CLIENT_INDEX_PUBLIC_KEY unreadable: environment at least {d} bytes">(
            lib::linux::environ::block_capacity);
        return std::unexpected(Error::InvalidAccessKey);
    }
    // Unset (or empty) is the only case that falls back to the built-in key.
    if (!lookup.value) {
        return default_index_public_key;
    }
    const std::size_t length = lookup.value ? lookup.value->size() : 0;
    const std::optional<IndexPublicKey> key =
        lookup.value ? parseIndexPublicKey(*lookup.value) : std::nullopt;
    if (!key) {
        // The log gives only the length of the refused value, never its characters.
        logf<"CLIENT_INDEX_PUBLIC_KEY refused: not 64 hexadecimal digits (len={d})">(length);
        return std::unexpected(Error::InvalidAccessKey);
    }
    return *key;
}

// On failure the context is left untouched, so index_public_key_loaded stays false and
// fetchAndVerifyContentIndex keeps refusing with WorldNotReady.
Result<void> loadIndexPublicKey(ClientContext& context) {
    const Result<IndexPublicKey> key = readIndexPublicKeySetting();
    if (!key) {
        return std::unexpected(key.error());
    }
    context.index_public_key = *key;
    context.index_public_key_loaded = true;
    return {};
}

Result<void> beginSession(ClientContext& context) {
    // initDefaults runs first; its failure is returned before anything is sent or closed.
    if (const Result<void> defaults = initDefaults(context); !defaults) {
        return defaults;
    }
    protocol::session::ClientHello hello{};
    hello.protocol_version = protocol::session::version;
    // Whole arrays are copied, including bytes past username_length. The lengths travel separately
    // so the encoder knows where each name ends.
    std::memcpy(hello.username.data(), context.username.data(), hello.username.size());
    hello.username_length = context.username_length;
    std::memcpy(hello.access_key.data(), context.access_key.data(), hello.access_key.size());
    hello.access_key_length = context.access_key_length;

    std::array<std::uint8_t, hello_buffer_size> encoded{};
    const std::size_t length = protocol::session::writeClientHello(encoded, hello);
    // writeClientHello reports failure as a zero length. On this path and a failed send the stream
    // transport is closed before returning, so no half-started session stays open.
    if (length == 0) {
        context.stream_transport.close(context.stream_transport.user_data, &context.network);
        logf<"hello encode failed len={d}">(length);
        return std::unexpected(Error::HelloEncodeFailed);
    }
    if (!context.stream_transport.send(context.stream_transport.user_data, &context.network,
                                       std::span<const std::uint8_t>(encoded.data(), length))) {
        context.stream_transport.close(context.stream_transport.user_data, &context.network);
        logf<"send failed hello bytes={d}">(length);
        return std::unexpected(Error::SendFailed);
    }
    // The receive buffer starts empty for this session, so bytes left from any earlier connection
    // are never parsed as its frames.
    context.tcp_recv_length = 0;
    return {};
}

std::string_view tcpFailureStep(Error error) {
    switch (error) {
    case Error::WorldNotReady:
        return "content-index";
    case Error::TcpDisconnected:
    case Error::TcpRecvBufferFull:
        return "game-connection";
    // Every other error, such as an invalid frame, an unexpected message or an invalid horizon, is
    // put down to what the server sent.
    default:
        return "game-protocol";
    }
}

Result<void> failedAt(ClientContext& context, std::string_view step, Result<void> result) {
    if (!result) {
        // On success failed_step is left as it was; it is not cleared.
        context.failed_step = step;
    }
    return result;
}

Result<void> advanceSessionBootstrap(ClientContext& context, const FrameInput& frame_in,
                                     bool& received_welcome) {
    // Frames already buffered are handled before reading more, then the consumed bytes are
    // compacted away, which frees room at the tail for the single poll that follows.
    const Result<std::size_t> consumed = parseBufferedTcpFrames(context, frame_in, received_welcome);
    if (!consumed) {
        context.failed_step = tcpFailureStep(consumed.error());
        return std::unexpected(consumed.error());
    }
    compactTcpBuffer(context, *consumed);
    if (const Result<void> polled = pollTcpOnce(context); !polled) {
        return failedAt(context, tcpFailureStep(polled.error()), polled);
    }
    // Chunks received so far are pushed through the upload queue within this step, using the
    // frame's arena.
    if (const Result<void> uploaded = processUploadQueue(context, *frame_in.arena); !uploaded) {
        return failedAt(context, "chunks", uploaded);
    }
    // What failed during start-up is asked for again under its holds, as in a running frame,
    // while start-up still needs it: once it is complete the frames take over.
    if (sessionBootstrapComplete(context, received_welcome)) {
        return {};
    }
    // Owed chunks are retried only while start-up is not yet complete.
    return failedAt(context, "chunks", retryOwedChunks(context, *frame_in.arena));
}

bool sessionBootstrapComplete(const ClientContext& context, bool received_welcome) {
    // A scene with nothing to draw yet waits for what is still owed to it: a hiccup at one
    // request must not leave start-up judging the world empty.
    return received_welcome && hasLoadedChunk(context.chunk_state) &&
           (context.scene.instances.count > 0 || context.owed_chunks.count == 0);
}

// Unlike pumpTcp this reads at most once and parses nothing; the bytes read wait in the buffer for
// the next call to parseBufferedTcpFrames.
Result<void> pollTcpOnce(ClientContext& context) {
    const std::span<std::uint8_t> tail = freeTail(context);
    if (tail.empty()) {
        logf<"tcp recv buffer full used={d}">(context.tcp_recv_length);
        return std::unexpected(Error::TcpRecvBufferFull);
    }
    const lib::network::transport::StreamReadResult read =
        context.stream_transport.poll(context.stream_transport.user_data, &context.network, tail);
    switch (read.tag) {
    case lib::network::transport::StreamReadResult::Tag::metadata:
        // The transport never reports more than the tail it was given.
        if (read.metadata.byte_count > tail.size()) {
            lib::debug::fail("stream read beyond its buffer");
        }
        // Received bytes are appended after those already held; the tail's size keeps the total
        // within the buffer.
        context.tcp_recv_length += read.metadata.byte_count;
        return {};
    case lib::network::transport::StreamReadResult::Tag::would_block:
        return {};
    case lib::network::transport::StreamReadResult::Tag::disconnected:
        break;
    }
    logf<"tcp disconnected recv={d}">(context.tcp_recv_length);
    return std::unexpected(Error::TcpDisconnected);
}

Result<void> pumpTcp(ClientContext& context, const FrameInput& frame_in) {
    bool received_welcome = false;
    // reads only counts reads that brought data, so one pump makes at most max_reads_per_pump
    // reads. When that limit is reached, the last read's bytes stay buffered unparsed until the
    // next pump.
    for (std::size_t reads = 0; reads < max_reads_per_pump;) {
        const Result<std::size_t> consumed =
            parseBufferedTcpFrames(context, frame_in, received_welcome);
        if (!consumed) {
            return std::unexpected(consumed.error());
        }
        compactTcpBuffer(context, *consumed);
        const std::span<std::uint8_t> tail = freeTail(context);
        if (tail.empty()) {
            logf<"tcp recv buffer full used={d}">(context.tcp_recv_length);
            return std::unexpected(Error::TcpRecvBufferFull);
        }
        const lib::network::transport::StreamReadResult read = context.stream_transport.poll(
            context.stream_transport.user_data, &context.network, tail);
        switch (read.tag) {
        case lib::network::transport::StreamReadResult::Tag::metadata:
            if (read.metadata.byte_count > tail.size()) {
                lib::debug::fail("stream read beyond its buffer");
            }
            context.tcp_recv_length += read.metadata.byte_count;
            ++reads;
            continue;
        case lib::network::transport::StreamReadResult::Tag::would_block:
            // Nothing more to read this frame; everything read so far has already been parsed.
            return {};
        case lib::network::transport::StreamReadResult::Tag::disconnected:
            break;
        }
        // Before any chunk has loaded, a lost connection is fatal. After that it returns success,
        // so the world already loaded stays usable.
        if (!hasLoadedChunk(context.chunk_state)) {
            logf<"tcp disconnected during bootstrap recv={d}">(context.tcp_recv_length);
            return std::unexpected(Error::TcpDisconnected);
        }
        // The stream stays dead and is found so every frame: said once.
        if (!context.tcp_disconnect_logged) {
            logf<"tcp disconnected recv={d}">(context.tcp_recv_length);
            context.tcp_disconnect_logged = true;
        }
        return {};
    }
    return {};
}

void compactTcpBuffer(ClientContext& context, std::size_t consumed) {
    const std::size_t held = static_cast<std::size_t>(context.tcp_recv_length);
    // The returned length becomes the held byte count; its callers pass the consumed bytes of the
    // last parse.
    context.tcp_recv_length =
        lib::buffer::compact(std::span<std::uint8_t>(context.tcp_recv_buffer).first(held), consumed);
}

Result<std::size_t> parseBufferedTcpFrames(ClientContext& context, const FrameInput& frame_in,
                                           bool& received_welcome) {
    const std::size_t held = static_cast<std::size_t>(context.tcp_recv_length);
    const std::span<const std::uint8_t> buffered =
        std::span<const std::uint8_t>(context.tcp_recv_buffer).first(held);
    std::size_t offset = 0;
    // Returns how many leading bytes were whole frames and were handled. An incomplete frame at
    // the end stays in the buffer for a later read.
    while (offset < held) {
        std::size_t frame_size = 0;
        const protocol::frame::ParseFrameResult parsed =
            protocol::frame::parseFrame(buffered.subspan(offset), frame_size);
        if (parsed.tag == protocol::frame::ParseFrameResult::Tag::incomplete) {
            // A frame longer than the whole buffer can never complete: refused as soon as
            // its header shows it, not after waiting for bytes that would not fit anyway.
            if (held - offset >= protocol::frame::frame_header_size &&
                protocol::frame::frame_header_size + announcedPayloadLength(buffered.subspan(offset)) >
                    tcp_recv_buffer_size) {
                logf<"tcp recv buffer full used={d}">(held);
                return std::unexpected(Error::TcpRecvBufferFull);
            }
            break;
        }
        if (parsed.tag == protocol::frame::ParseFrameResult::Tag::invalid) {
            logf<"tcp frame invalid offset={d} len={d}">(offset, held);
            return std::unexpected(Error::TcpFrameInvalid);
        }
        // The offset moves past the frame before it is handled. On an error below, the bytes of
        // frames already handled are not reported as consumed.
        offset += frame_size;
        const protocol::frame::Frame& frame = parsed.frame;
        // Welcomes are handled here rather than in handleTcpFrame because applyWelcome needs
        // frame_in for the input sampler. A type-2 frame that is not a finite welcome ends the
        // session's parse.
        if (frame.message_type == 2) {
            const protocol::session::ParseResult message =
                protocol::session::parsePayload(frame.message_type, frame.payload);
            if (message.tag != protocol::session::ParseResult::Tag::server_welcome ||
                !welcomeFinite(message.server_welcome)) {
                logf<"unexpected bootstrap message type={d}">(frame.message_type);
                return std::unexpected(Error::UnexpectedBootstrapMessage);
            }
            if (const Result<void> applied = applyWelcome(context, frame_in, message.server_welcome);
                !applied) {
                return std::unexpected(applied.error());
            }
            received_welcome = true;
            continue;
        }
        if (const Result<void> handled = handleTcpFrame(context, frame.message_type, frame.payload);
            !handled) {
            return std::unexpected(handled.error());
        }
    }
    return offset;
}

Result<void> handleTcpFrame(ClientContext& context, std::uint8_t message_type,
                            std::span<const std::uint8_t> payload) {
    // Type 2 is ignored here: parseBufferedTcpFrames applies welcomes itself and never passes them
    // on.
    if (message_type == 2) {
        return {};
    }
    if (message_type == 3) {
        const protocol::session::ParseResult message =
            protocol::session::parsePayload(message_type, payload);
        if (message.tag != protocol::session::ParseResult::Tag::appearance) {
            logf<"appearance frame invalid type={d}">(message_type);
            return std::unexpected(Error::UnexpectedBootstrapMessage);
        }
        // The colour is both remembered and applied, so an entity whose instance does not exist
        // yet still has its colour on record.
        rememberAppearance(context, message.appearance.entity_id, message.appearance.color_index);
        applyAppearanceTint(context, message.appearance.entity_id, message.appearance.color_index);
        return {};
    }
    return handleHorizon(context, message_type, payload);
}

void rememberAppearance(ClientContext& context, std::uint32_t entity_id, std::uint8_t color_index) {
    // Id 0 is never stored. A known id has its colour overwritten in place.
    if (entity_id == 0) {
        return;
    }
    for (std::size_t i = 0; i < context.appearance_count; ++i) {
        if (context.appearance_entity_ids[i] == entity_id) {
            context.appearance_color_indices[i] = color_index;
            return;
        }
    }
    // When the table is full, colours for new entities are dropped silently, with no eviction.
    if (context.appearance_count < context.appearance_entity_ids.size()) {
        context.appearance_entity_ids[context.appearance_count] = entity_id;
        context.appearance_color_indices[context.appearance_count] = color_index;
        ++context.appearance_count;
    }
}

void applyAppearanceTint(ClientContext& context, std::uint32_t entity_id,
                         std::uint8_t color_index) {
    // Entity 0 is nobody: before a welcome it would otherwise match the player id 0 and
    // the empty slots.
    if (entity_id == 0) {
        return;
    }
    if (entity_id == context.player_entity_id) {
        // The avatar colour is stored even when no avatar instance exists yet.
        context.avatar_color_index = color_index;
        if (context.has_avatar_instance) {
            tintOrLog(context, entity_id, context.avatar_instance_index, color_index);
        }
        return;
    }
    // Only the first slot carrying this id is tinted. An entity found in no slot, or in a slot
    // without an instance, changes nothing.
    for (const dynamic_entities::Slot& slot : context.entity_table.slots) {
        if (slot.entity_id == entity_id) {
            if (slot.has_instance) {
                tintOrLog(context, entity_id, slot.instance_index, color_index);
            }
            return;
        }
    }
}

Result<void> fetchAndVerifyContentIndex(ClientContext& context) {
    if (!context.index_public_key_loaded) {
        return std::unexpected(Error::WorldNotReady);
    }
    const std::span<const std::uint8_t> host(context.cdn_host.data(), context.cdn_host_length);
    // The body is fetched into a 16 KiB buffer, but only bodies of at most
    // content_index_max_signed_size bytes go on to verification.
    std::array<std::uint8_t, content_index_body_capacity> body;
    const std::optional<std::size_t> body_length = content::resolver::fetchFromCdn(
        context.http_transport, host, context.cdn_port, context.cdn_use_tls,
        lib::string::asBytes(content_index_path), body);
    if (!body_length) {
        return std::unexpected(Error::WorldNotReady);
    }
    std::array<std::uint8_t, content_index_signature_capacity> signature_body;
    const std::optional<std::size_t> signature_length = content::resolver::fetchFromCdn(
        context.http_transport, host, context.cdn_port, context.cdn_use_tls,
        lib::string::asBytes("/content/index.sig"), signature_body);
    // The signature must be exactly 64 bytes, and the body size limit is also checked here, before
    // any verification work.
    if (!signature_length || *signature_length != content_index_signature_size ||
        *body_length > content_index_max_signed_size) {
        return std::unexpected(Error::WorldNotReady);
    }
    std::array<std::uint8_t, content_index_signature_size> signature;
    std::memcpy(signature.data(), signature_body.data(), signature.size());
    const std::span<const std::uint8_t> index_bytes(body.data(), *body_length);
    // The index is parsed only after its signature verifies against the loaded key. A failed
    // check, like any other failure here, is reported as WorldNotReady and leaves the earlier
    // index entries and count as they were.
    if (!lib::crypto::ed25519::verify(index_bytes, signature, context.index_public_key)) {
        return std::unexpected(Error::WorldNotReady);
    }
    const auto parsed =
        common::content::content_index::parseContentIndex(index_bytes, context.content_index_entries);
    if (!parsed) {
        return std::unexpected(Error::WorldNotReady);
    }
    // The count comes from the parsed entries, not from the body's byte length.
    context.content_index_count = static_cast<std::uint32_t>(parsed->size());
    logf<"content.index verified ({d})">(context.content_index_count);
    return {};
}

bool parseCdnUrlIntoContext(ClientContext& context, std::span<const std::uint8_t> url,
                            std::uint16_t url_length) {
    // The URL length is the least of the announced length, the bytes actually given and 128. An
    // announced 300 with a 256-byte span gives 128.
    const std::size_t length =
        std::min(std::min<std::size_t>(url_length, url.size()), std::size_t{128});
    std::array<std::uint8_t, 64> host{};
    const std::optional<lib::network::helper::ParsedUrl> parsed =
        lib::network::helper::parseUrl(url.first(length), host);
    if (!parsed) {
        // A host longer than the field or a port beyond 65535: the earlier content server
        // stays, and the index check that follows decides.
        logf<"content url invalid len={d}">(length);
        return false;
    }
    // The context changes only after a full parse, and host, length, port and TLS flag are all set
    // together. host_len fits the 8-bit field because the host buffer holds at most 64 bytes.
    context.cdn_host = host;
    context.cdn_host_length = static_cast<std::uint8_t>(parsed->host_len);
    context.cdn_port = parsed->port;
    context.cdn_use_tls = parsed->use_tls;
    return true;
}

} // namespace client::runtime
