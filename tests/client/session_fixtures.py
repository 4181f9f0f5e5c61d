"""Bytes of one scripted game session for the client runtime's session tests, written with
the project's format writers and protocol codec (tools/gameformats), and an Ed25519 key pair
made afresh on every run: the content index is signed with its private half, which never
leaves this process; the test gets the public half.

Prints one JSON object: {"public_key": hex, "values": {...}, "bytes": {name: hex}}.
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

from gameformats import content as c  # noqa: E402
from gameformats import protocol as p  # noqa: E402
from gameformats.content import ASSET_MATERIAL, ASSET_MESH, CHUNK, INDEX, MATERIAL, MESH, PREFAB  # noqa: E402
from gameformats.fnv import fnv1a32  # noqa: E402

IDENTITY = (0.0, 0.0, 0.0, 1.0)
TOKEN = 0x1122334455667788
UDP_PORT = 27500
TICK = 1000
PLAYER = 42
OTHER = 77
SCENARIO_ACCESS_KEY = b"tide-harbor-2048"


def tri(x):
    return [(x, 0.0, 0.0, 0.0, 0.0), (x + 1.0, 0.0, 0.0, 1.0, 0.0), (x, 1.0, 0.0, 0.0, 1.0)]


def body_hash(fmt, data):
    return fnv1a32(data[fmt.header_size:fmt.header_size + c.body_size(fmt, data)])


def main():
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    other_key = Ed25519PrivateKey.generate()

    b = {}
    # Mesh 1 "room" (material 2 "red") for the chunks, mesh 3 "avatar" (material 3 "blue").
    b["mesh_room"] = c.encode_mesh(1, tri(0.0), [(0, 3, 2)])
    b["mesh_avatar"] = c.encode_mesh(3, tri(0.0) + tri(2.0), [(0, 3, 3), (3, 3, 3)])
    b["material_red"] = c.encode_material(2, (1.0, 0.0, 0.0, 1.0))
    b["material_blue"] = c.encode_material(3, (0.0, 0.0, 1.0, 1.0))
    room_hash = c.asset_hash(MESH, b["mesh_room"])
    avatar_hash = c.asset_hash(MESH, b["mesh_avatar"])
    b["prefab_spawn"] = c.encode_prefab(1, [(ASSET_MESH, 1, room_hash, (0.0, 0.0, 0.0), IDENTITY)])
    b["prefab_avatar"] = c.encode_prefab(3, [(ASSET_MESH, 3, avatar_hash, (0.0, 0.0, 0.0), IDENTITY)])
    spawn_hash = c.asset_hash(PREFAB, b["prefab_spawn"])
    b["chunk_a"] = c.encode_chunk([(1, spawn_hash)], [dict(prefab_ref_index=0, position_x=1000, position_z=2000)])
    b["chunk_b"] = c.encode_chunk([(1, spawn_hash)], [dict(prefab_ref_index=0, position_x=3000, position_z=500)])

    b["index"] = c.encode_index([
        (ASSET_MESH, 1, room_hash), (ASSET_MESH, 3, avatar_hash),
        (ASSET_MATERIAL, 2, c.asset_hash(MATERIAL, b["material_red"])),
        (ASSET_MATERIAL, 3, c.asset_hash(MATERIAL, b["material_blue"]))])
    b["index_sig"] = key.sign(b["index"])
    b["index_sig_other_key"] = other_key.sign(b["index"])
    # Index bodies at and beyond what the signature check accepts (960 bytes), signed.
    at_limit = c.encode_index([(ASSET_MESH, 1, room_hash)], trailing=b"\0" * 0)
    at_limit += b"\0" * (960 - len(at_limit))
    b["index_960"] = at_limit
    b["index_960_sig"] = key.sign(at_limit)
    b["index_961"] = at_limit + b"\0"
    b["index_961_sig"] = key.sign(at_limit + b"\0")
    b["index_empty_sig"] = key.sign(b"")
    bad_magic = c.mutate(INDEX, b["index"], "magic", b"XIDX")
    b["index_bad_magic"] = bad_magic
    b["index_bad_magic_sig"] = key.sign(bad_magic)

    welcome = p.ServerWelcome(session_token=TOKEN, udp_port=UDP_PORT, server_tick_id=TICK,
                              player_entity_id=PLAYER, position=(32.0, 1.65, 32.0), orientation=IDENTITY,
                              cdn_url=b"http://content.test:8080", avatar_prefab_id=3,
                              avatar_prefab_hash=c.asset_hash(PREFAB, b["prefab_avatar"]), color_index=5)
    b["welcome"] = p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(welcome))
    b["welcome_tls"] = p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(
        p.ServerWelcome(**dict(welcome.__dict__, cdn_url=b"https://cdn.example:9443/base"))))
    nan_welcome = dict(welcome.__dict__, position=(float("nan"), 1.65, 32.0))
    b["welcome_nan"] = p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(p.ServerWelcome(**nan_welcome)))
    inf_welcome = dict(welcome.__dict__, orientation=(0.0, float("inf"), 0.0, 1.0))
    b["welcome_inf"] = p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(p.ServerWelcome(**inf_welcome)))
    b["welcome_short_payload"] = p.encode_frame(p.TYPE_SERVER_WELCOME, b"\0" * 20)
    b["hello_expected"] = p.encode_hello_frame(p.ClientHello(username=b"kilo", access_key=b"gust-openmesa-7391"))
    b["hello_scenario"] = p.encode_hello_frame(p.ClientHello(username=b"kilo", access_key=SCENARIO_ACCESS_KEY))

    chunk_a = p.ChunkId(0, 0, 0)
    chunk_b = p.ChunkId(1, 0, 0)
    b["horizon_load_ab"] = p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(
        loads=[(chunk_a, body_hash(CHUNK, b["chunk_a"])), (chunk_b, body_hash(CHUNK, b["chunk_b"]))])))
    b["horizon_load_a"] = p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(
        loads=[(chunk_a, body_hash(CHUNK, b["chunk_a"]))])))
    b["horizon_unload_a"] = p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(
        p.HorizonManifest(unloads=[chunk_a])))
    b["horizon_unload_a_load_b"] = p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(
        loads=[(chunk_b, body_hash(CHUNK, b["chunk_b"]))], unloads=[chunk_a])))
    b["appearance_other_7"] = p.encode_frame(p.TYPE_APPEARANCE, p.encode_appearance_payload(p.Appearance(OTHER, 7)))
    b["appearance_zero"] = p.encode_frame(p.TYPE_APPEARANCE, p.encode_appearance_payload(p.Appearance(0, 9)))
    b["appearance_short"] = p.encode_frame(p.TYPE_APPEARANCE, b"\0\0")
    b["type_4"] = p.encode_frame(4, b"\0\0\0\0")
    b["type_9"] = p.encode_frame(9, b"")
    b["oversized_frame_head"] = p.encode_frame(5, b"", length=4094)[:3]

    def delta(token, tick, interest, changes):
        return p.encode_state_delta(p.StateDelta(session_token=token, tick_id=tick, interest_mask=interest,
                                                 changes=changes))

    def spawn(slot, entity, owner=4, position=(1500, 1650, 2000), rotation=(0, 0, 0), prefab=0):
        return p.ChangeRecord(slot, p.CHANGE_SPAWN, p.DynamicEntity(entity_id=entity, prefab_id=prefab,
                                                                     chunk_owner_id=owner, position=position,
                                                                     rotation=rotation))

    b["delta_spawn_other"] = delta(TOKEN, TICK, 0x0003, [spawn(1, OTHER)])
    b["delta_wrong_token"] = delta(TOKEN ^ 1, TICK, 0x0007, [spawn(2, 88)])
    b["delta_foreign"] = delta(TOKEN, TICK, 0x000B, [spawn(3, 99)])
    b["datagram_malformed"] = b"GM\0\0\0"
    # The player's own record one tick after the welcome: (33.5, 1.65, 31.0), yaw 90 degrees.
    b["delta_player_t1"] = delta(TOKEN, TICK + 1, 0x0003,
                                 [spawn(0, PLAYER, position=(33500, 1650, 31000), rotation=(0, 9000, 0))])
    # A newer pose for the player whose chunk owner lies outside the horizon: not resolved.
    b["delta_player_unresolved"] = p.encode_state_delta(p.StateDelta(
        session_token=TOKEN, tick_id=TICK + 3, interest_mask=0x0003,
        changes=[p.ChangeRecord(0, p.CHANGE_POSE | p.CHANGE_CHUNK_OWNER,
                                p.DynamicEntity(chunk_owner_id=12, position=(1000, 1650, 1000)))]))

    # Three records for the player's slot in one newer delta: its owner moved out of the
    # horizon, a pose that therefore does not resolve, then the owner moved back. The pose
    # left in the slot is the earlier one.
    b["delta_player_pose_between_owners"] = p.encode_state_delta(p.StateDelta(
        session_token=TOKEN, tick_id=TICK + 3, interest_mask=0x0001,
        changes=[p.ChangeRecord(0, p.CHANGE_CHUNK_OWNER, p.DynamicEntity(chunk_owner_id=12)),
                 p.ChangeRecord(0, p.CHANGE_POSE, p.DynamicEntity(position=(1000, 1650, 1000))),
                 p.ChangeRecord(0, p.CHANGE_CHUNK_OWNER, p.DynamicEntity(chunk_owner_id=4))]))

    # The player's own records one tick after the welcome: in the air (3.0 m), flags only,
    # and one at the welcome's own tick.
    b["delta_player_high"] = delta(TOKEN, TICK + 1, 0x0001, [spawn(0, PLAYER, position=(33500, 3000, 31000))])
    b["delta_player_same_tick"] = delta(TOKEN, TICK, 0x0001, [spawn(0, PLAYER, position=(10000, 1650, 10000))])
    b["delta_player_flags_only"] = p.encode_state_delta(p.StateDelta(
        session_token=TOKEN, tick_id=TICK + 2, interest_mask=0x0001,
        changes=[p.ChangeRecord(0, p.CHANGE_FLAGS, p.DynamicEntity(state_flags=0))]))
    # Entity 77 replaced in slot 1 by entity 78 drawn with prefab/mesh 1, and slot 1 dropped
    # from interest.
    b["delta_spawn_replacement"] = delta(TOKEN, TICK, 0x0003, [spawn(1, 78, prefab=1)])
    b["delta_interest_none"] = delta(TOKEN, TICK, 0x0000, [])
    b["delta_empty"] = delta(TOKEN, TICK, 0x0003, [])
    b["appearance_78_3"] = p.encode_frame(p.TYPE_APPEARANCE, p.encode_appearance_payload(p.Appearance(78, 3)))
    # Three chunks that the content server does not hold, for the content-fetch hold.
    b["horizon_load_far"] = p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(
        loads=[(p.ChunkId(x, 0, 5), 0x0BADF00D) for x in (5, 6, 7)])))
    # Entity 77 drawn with mesh 9, which has no name; then moved without a spawn.
    b["delta_spawn_nameless"] = delta(TOKEN, TICK, 0x0003, [spawn(1, OTHER, prefab=9)])
    b["delta_pose_other"] = delta(TOKEN, TICK, 0x0003, [p.ChangeRecord(
        1, p.CHANGE_POSE, p.DynamicEntity(position=(2500, 1650, 2000)))])
    # Entities 201 to 215 in slots 1 to 15: beside chunk A's instance and the avatar, one
    # more than the scene's 16 instances; then entity 203 dies.
    b["delta_crowd"] = delta(TOKEN, TICK, 0xFFFF, [spawn(s, 200 + s) for s in range(1, 16)])
    b["delta_crowd_kill_3"] = delta(TOKEN, TICK, 0xFFFF, [p.ChangeRecord(
        3, p.CHANGE_FLAGS, p.DynamicEntity(state_flags=0x02))])
    b["delta_crowd_spawn_215"] = delta(TOKEN, TICK, 0xFFFF, [spawn(15, 215)])
    b["prefab_no_mesh"] = c.encode_prefab(3, [(ASSET_MATERIAL, 3, 0, (0.0, 0.0, 0.0), IDENTITY)])
    b["prefab_broken"] = c.mutate(PREFAB, b["prefab_avatar"], "format_version", 2)

    print(json.dumps({
        "public_key": public.hex(),
        "values": {"access_key": SCENARIO_ACCESS_KEY.decode(), "token": TOKEN, "udp_port": UDP_PORT, "tick": TICK, "player": PLAYER, "other": OTHER,
                   "chunk_a_hash": body_hash(CHUNK, b["chunk_a"])},
        "bytes": {name: data.hex() for name, data in b.items()},
    }))


main()
