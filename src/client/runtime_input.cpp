// Input sampling and sending, state-delta drain, reconciliation with replay, and the
// player's own avatar instance.
#include "client/runtime_input.hpp"

#include <array>
#include <span>
#include <string_view>

#include "client/content/prefab_loader.hpp"
#include "client/dynamic_entities.hpp"
#include "client/runtime_entities.hpp"
#include "client/runtime.hpp"
#include "client/runtime_content.hpp"
#include "client/runtime_session.hpp"
#include "client/sampler.hpp"
#include "common/content/placement.hpp"
#include "common/network/protocol/datagram.hpp"
#include "common/network/protocol/input.hpp"
#include "common/network/protocol/state_delta.hpp"
#include "common/simulation/avatar_capsule.hpp"
#include "common/simulation/locomotion.hpp"
#include "common/spatial/chunk.hpp"
#include "lib/debug.hpp"
#include "lib/string.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

namespace protocol = common::network::protocol;
namespace locomotion = common::simulation::locomotion;

static_assert(input_datagram_size ==
              protocol::datagram::datagram_header_size + protocol::input::client_payload_size);
// The largest delta: every slot's record a spawn.
static_assert(state_delta_buffer_size == protocol::datagram::datagram_header_size +
                                             protocol::state_delta::payload_head_size +
                                             protocol::state_delta::max_entity_slots *
                                                 (protocol::state_delta::record_head_size +
                                                  protocol::state_delta::dynamic_entity_size));
static_assert(avatar_prefab_buffer_size == prefab_fetch_buffer_bytes);
static_assert(avatar_prefab_max_parts == content::prefab_loader::max_parts_per_prefab);
using lib::telemetry::logf;

namespace {

// A port as the socket address holds it (x86-64 is little-endian).
std::uint16_t networkPort(std::uint16_t port) {
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

void reconcile(ClientContext& context, const protocol::state_delta::StateDelta& delta,
               std::span<const bool> pose_resolved) {
    for (std::size_t i = 0; i < delta.changes.size(); ++i) {
        const protocol::state_delta::ChangeRecord& record = delta.changes[i];
        if (record.slot_index >= dynamic_entities::max_slots) {
            continue;
        }
        const dynamic_entities::Slot& slot = context.entity_table.slots[record.slot_index];
        if (slot.entity_id != context.player_entity_id ||
            (record.change_mask &
             (protocol::state_delta::change_spawn | protocol::state_delta::change_pose)) == 0 ||
            slot.lifecycle != dynamic_entities::Lifecycle::active) {
            continue;
        }
        // An unresolved pose left the slot at an older pose; reconciling to it would move
        // the player back and mark these inputs as confirmed, so they would never replay.
        // Judged when the record was applied: a later record may move the owner.
        if (!pose_resolved[i]) {
            continue;
        }
        context.last_applied_tick = delta.tick_id;
        context.kinematics.position_x = slot.pose.position_x;
        context.kinematics.position_y = slot.pose.position_y;
        context.kinematics.position_z = slot.pose.position_z;
        locomotion::setLookFromQuaternion(context.kinematics, slot.pose.orientation);
        if (slot.pose.position_y <= locomotion::avatar_eye_height) {
            context.kinematics.velocity_y = 0.0f;
        }
        replayPendingInputs(context);
    }
}

} // namespace

std::uint16_t actionMaskFromInput(const Input& player_input) {
    std::uint16_t mask = 0;
    if (player_input.move_forward) {
        mask |= protocol::input::INPUT_FORWARD;
    }
    if (player_input.move_back) {
        mask |= protocol::input::INPUT_BACK;
    }
    if (player_input.move_left) {
        mask |= protocol::input::INPUT_LEFT;
    }
    if (player_input.move_right) {
        mask |= protocol::input::INPUT_RIGHT;
    }
    if (player_input.jump) {
        mask |= protocol::input::INPUT_JUMP;
    }
    return mask;
}

void accumulateAndSendInput(ClientContext& context, const FrameInput& frame_in) {
    if (!context.input_sampler_ready || context.player_entity_id == 0) {
        return;
    }
    sampler::accumulateHardware(context.input_sampler, actionMaskFromInput(frame_in.input),
                                frame_in.performance_counter);
    const std::optional<protocol::input::ClientPayload> payload = sampler::maybeFlush(
        context.input_sampler, frame_in.performance_counter, context.kinematics.orientation);
    if (!payload) {
        return;
    }
    std::array<std::uint8_t, input_datagram_size> datagram{};
    const std::size_t length =
        protocol::input::writeClientPayload(datagram, context.session_token, *payload);
    if (length == 0) {
        return;
    }
    if (!context.datagram_transport.send(context.datagram_transport.user_data,
                                         std::span<const std::uint8_t>(datagram.data(), length),
                                         context.server_address,
                                         networkPort(context.server_udp_port))) {
        logf<"udp send failed token=0x************{s} len={d}">(tokenTail(context.session_token),
                                                                 length);
    }
}

void syncEntityDecodeHorizon(ClientContext& context) {
    std::array<common::spatial::chunk::ChunkID, dynamic_entities::max_horizon_chunks> horizon{};
    const std::size_t count = common::spatial::chunk::loadedChunksForPlayer(
        context.kinematics.position_x, context.kinematics.position_y,
        context.kinematics.position_z, common::spatial::chunk::base_chunk_size, horizon);
    dynamic_entities::setHorizon(context.entity_table,
                                 std::span<const common::spatial::chunk::ChunkID>(horizon.data(), count));
}

Result<void> pollStateDelta(ClientContext& context, const FrameInput& frame_in) {
    syncEntityDecodeHorizon(context);
    const std::uint16_t server_port = networkPort(context.server_udp_port);
    for (std::size_t drained = 0; drained < max_datagrams_per_frame; ++drained) {
        std::array<std::uint8_t, state_delta_buffer_size> buffer;
        const std::optional<lib::network::transport::DatagramMetadata> received =
            context.datagram_transport.poll(context.datagram_transport.user_data, buffer);
        if (!received) {
            break;
        }
        if (received->length > buffer.size()) {
            lib::debug::fail("datagram beyond its buffer");
        }
        // Only the game server's UDP endpoint speaks for the session.
        if (received->peer_address != context.server_address || received->peer_port != server_port) {
            continue;
        }
        std::array<protocol::state_delta::ChangeRecord, protocol::state_delta::max_entity_slots>
            changes;
        const std::size_t length = static_cast<std::size_t>(received->length);
        const protocol::state_delta::ParseResult parsed = protocol::state_delta::parseDatagram(
            std::span<const std::uint8_t>(buffer.data(), length), changes);
        if (parsed.tag != protocol::state_delta::ParseResult::Tag::state_delta) {
            logf<"client udp malformed datagram len={d}">(length);
            continue;
        }
        if (parsed.session_token != context.session_token) {
            continue;
        }
        const bool newer = parsed.message.tick_id > context.last_applied_tick;
        std::array<bool, protocol::state_delta::max_entity_slots> pose_resolved{};
        const std::span<bool> resolved(pose_resolved.data(), parsed.message.changes.size());
        dynamic_entities::applyStateDelta(context.entity_table, parsed.message,
                                          frame_in.delta_seconds, resolved);
        if (newer) {
            reconcile(context, parsed.message, resolved);
        }
    }
    if (const Result<void> avatar = ensureAvatarInstance(context, *frame_in.arena); !avatar) {
        return avatar;
    }
    updateAvatarMatrix(context);
    return {};
}

void replayPendingInputs(ClientContext& context) {
    std::array<protocol::input::InputState, protocol::input::redundancy_window> pending{};
    std::size_t count = 0;
    for (const protocol::input::InputState& state : context.input_sampler.history) {
        if (state.tick_id > context.last_applied_tick && count < pending.size()) {
            pending[count++] = state;
        }
    }
    const std::span<protocol::input::InputState> unconfirmed(pending.data(), count);
    protocol::input::sortInputStates(unconfirmed);
    for (const protocol::input::InputState& state : unconfirmed) {
        locomotion::applyMovement(context.kinematics,
                                  locomotion::movementInputFromActionMask(state.keys),
                                  simulation_tick_seconds);
    }
}

namespace {

// Fetches that ended without the content: the server's trouble (time-out, refused or reset
// connection, failed handshake, error status), not the content's, so they are tried again.
bool isFetchFailure(Error error) {
    return error == Error::AvatarPrefabFetchFailed || error == Error::MeshFetchFailed ||
           error == Error::MaterialFetchFailed;
}

// What the avatar waits for when the fault is its own (no room in the scene): a key no
// content path has, so nothing else is held for it.
constexpr std::string_view avatar_room_key = "avatar room";

// The avatar goes without its instance for now and asks again once the path that failed
// it may be fetched.
Result<void> avatarWaits(ClientContext& context, Error error) {
    context.avatar_waits_for = waitAfterFailedTry(context, prefabPathKey(context.avatar_prefab_id));
    logf<"avatar waits err={s}">(lib::errorName(error));
    return {};
}

// No room in the scene's tables: the avatar asks again under a hold of its own.
Result<void> avatarWaitsForRoom(ClientContext& context, Error error) {
    logf<"avatar instance failed prefab={d} err={s}">(context.avatar_prefab_id,
                                                      lib::errorName(error));
    context.avatar_waits_for =
        holdPath(context, fetch_backoff::pathKey(lib::string::asBytes(avatar_room_key)));
    return {};
}

} // namespace

Result<void> ensureAvatarInstance(ClientContext& context, lib::memory::arena::Arena& scratch) {
    if (context.has_avatar_instance || context.avatar_prefab_id == 0) {
        return {};
    }
    // While what failed it last is held, the avatar waits: a fetch of its content that did
    // not arrive never ends the session, and its retries are paced even where the server
    // answers at once (an error status).
    const std::uint32_t waits_for = context.avatar_waits_for != 0
                                        ? context.avatar_waits_for
                                        : prefabPathKey(context.avatar_prefab_id);
    if (!fetch_backoff::mayFetch(context.content_holds, waits_for)) {
        return {};
    }
    // No room for it in the scene, or no time left in the frame: nothing is fetched until
    // an instance is free, or until a later frame.
    if (context.scene.instances.count >= render::scene::max_instances || !fetchBudgetLeft(context)) {
        return {};
    }
    beginContentTry(context);
    std::array<std::uint8_t, avatar_prefab_buffer_size> prefab;
    const Result<std::size_t> fetched = fetchPrefabFromCdn(
        context, context.avatar_prefab_id, prefab, Error::AvatarPrefabFetchFailed);
    if (!fetched) {
        return avatarWaits(context, fetched.error());
    }
    const std::span<const std::uint8_t> bytes(prefab.data(), *fetched);
    if (const Result<void> checked =
            validatePrefabHash(bytes, context.avatar_prefab_hash, Error::AvatarPrefabHashFailed);
        !checked) {
        return checked;
    }
    std::array<content::prefab_loader::PrefabPartInstance, avatar_prefab_max_parts> storage{};
    const std::optional<std::span<content::prefab_loader::PrefabPartInstance>> parts =
        content::prefab_loader::decodePrefabParts(bytes, storage);
    if (!parts) {
        // Nothing is kept of it and it is fetched again under its path's hold.
        context.avatar_waits_for =
            waitAfterFailedTry(context, prefabPathKey(context.avatar_prefab_id));
        logf<"avatar prefab undecodable id={d}">(context.avatar_prefab_id);
        return {};
    }
    std::uint32_t object = 0;
    for (const content::prefab_loader::PrefabPartInstance& part : *parts) {
        if (part.typed_asset == common::content::asset_type::AssetType::mesh) {
            const Result<std::uint32_t> cached =
                ensureMeshObjectCached(context, scratch, part.asset_id, part.asset_hash);
            if (!cached) {
                if (isFetchFailure(cached.error())) {
                    return avatarWaits(context, cached.error());
                }
                // A material table with no room left for the avatar's: it waits for room
                // as it does for a free instance.
                if (cached.error() == Error::MaterialLoadFailed && !context.last_fetch.asked) {
                    return avatarWaitsForRoom(context, cached.error());
                }
                return std::unexpected(cached.error());
            }
            object = *cached;
            break;
        }
    }
    const lib::math::matrix4::Matrix4 matrix = avatarMatrixForKinematics(
        context, common::simulation::avatar_capsule::avatarCapsuleWorldCenterY(
                     context.kinematics.position_y, {}));
    // An avatar whose content came late may find the scene's tables taken by entities: it
    // waits for room as it waits for content, and a colour that finds no room is left off.
    const Result<std::uint32_t> instance = addInstanceOrNothing(context, object, matrix);
    if (!instance) {
        return avatarWaitsForRoom(context, instance.error());
    }
    context.avatar_waits_for = 0;
    context.avatar_instance_index = *instance;
    context.has_avatar_instance = true;
    tintOrLog(context, context.player_entity_id, context.avatar_instance_index,
              context.avatar_color_index);
    context.pending_gpu_upload = true;
    return {};
}

void updateAvatarMatrix(ClientContext& context) {
    if (!context.has_avatar_instance) {
        return;
    }
    render::scene::setInstanceMatrix(
        context.scene, context.avatar_instance_index,
        avatarMatrixForKinematics(context, common::simulation::avatar_capsule::avatarCapsuleWorldCenterY(
                                               context.kinematics.position_y, {})));
}

lib::math::matrix4::Matrix4 avatarMatrixForKinematics(const ClientContext& context,
                                                      float capsule_center_y) {
    return lib::math::matrix4::fromRotationTranslation(
        lib::math::quaternion::fromYaw(context.kinematics.look_yaw), context.kinematics.position_x,
        capsule_center_y, context.kinematics.position_z);
}

} // namespace client::runtime
