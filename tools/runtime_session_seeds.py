"""Content and seeds for the runtime session fuzz target (fuzz/runtime_session_fuzz.cpp).

Writes the content server's files as a C++ block (--content, pasted into the target) with an
index signed by a key pair made here and discarded, and the seed inputs (--seeds DIR) that
take a live context through a welcome, a loaded chunk, state deltas of every size and
disconnects. The content bytes are fixed, so seeds written later still match them; only the
key and signature change from run to run.

Seed input: a sequence of operations, each an op byte and, for ops 0 to 3, a length byte and
that many bytes (op 0 stream bytes; 1 a datagram from the server; 2 one from another port; 3
one with the session token patched in; a 1 or 3 whose op byte has bit 0x80 adds its bytes to
the previous datagram); 4 bootstrap step, 5 TCP pump, 6 state-delta drain, 7 update (bit 0x80:
the stream is then disconnected).
"""

import argparse
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

from gameformats import content as c  # noqa: E402
from gameformats import protocol as p  # noqa: E402
from gameformats.content import ASSET_MATERIAL, ASSET_MESH, CHUNK, MATERIAL, MESH, PREFAB  # noqa: E402
from gameformats.fnv import fnv1a32  # noqa: E402

IDENTITY = (0.0, 0.0, 0.0, 1.0)
TOKEN = 0x0102030405060708
UDP_PORT = 5000
TICK = 100
PLAYER = 42


def tri(x):
    return [(x, 0.0, 0.0, 0.0, 0.0), (x + 1.0, 0.0, 0.0, 1.0, 0.0), (x, 1.0, 0.0, 0.0, 1.0)]


def content():
    files = {}
    files["/mesh/room"] = c.encode_mesh(1, tri(0.0), [(0, 3, 2)])
    files["/mesh/framed_mirror"] = c.encode_mesh(2, tri(0.0) + tri(3.0), [(0, 3, 2), (3, 3, 3)])
    # The avatar mesh, its material and prefab are those the earliest seeds were made for.
    files["/mesh/avatar"] = c.encode_mesh(3, tri(0.0), [(0, 3, 3)])
    files["/material/red"] = c.encode_material(2, (1.0, 0.0, 0.0, 1.0))
    files["/material/blue"] = c.encode_material(3, (0.0, 0.0, 1.0, 1.0))
    mesh_hash = {i: c.asset_hash(MESH, files["/mesh/" + n]) for i, n in ((1, "room"), (2, "framed_mirror"), (3, "avatar"))}
    files["/prefab/spawn"] = c.encode_prefab(1, [(ASSET_MESH, 1, mesh_hash[1], (0.0, 0.0, 0.0), IDENTITY),
                                                 (ASSET_MESH, 2, mesh_hash[2], (1.0, 0.0, 0.0), IDENTITY)])
    files["/prefab/avatar"] = c.encode_prefab(3, [(ASSET_MESH, 3, mesh_hash[3], (0.0, 0.0, 0.0), IDENTITY)])
    spawn_hash = c.asset_hash(PREFAB, files["/prefab/spawn"])
    avatar_hash = c.asset_hash(PREFAB, files["/prefab/avatar"])
    files["/chunk/0_0_0"] = c.encode_chunk([(1, spawn_hash), (3, avatar_hash)], [
        dict(prefab_ref_index=0, position_x=1000, position_z=2000),
        dict(prefab_ref_index=1, position_x=30000, position_z=30000)])
    files["/chunk/1_0_0"] = c.encode_chunk([(3, avatar_hash)], [dict(prefab_ref_index=0, position_x=500)])
    files["/content/index"] = c.encode_index(
        [(ASSET_MESH, i, h) for i, h in mesh_hash.items()]
        + [(ASSET_MATERIAL, 2, c.asset_hash(MATERIAL, files["/material/red"])),
           (ASSET_MATERIAL, 3, c.asset_hash(MATERIAL, files["/material/blue"]))])
    return files, avatar_hash


def chunk_hash(data):
    return fnv1a32(data[CHUNK.header_size:CHUNK.header_size + c.body_size(CHUNK, data)])


def cpp_bytes(name, data):
    rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    return f"constexpr std::uint8_t {name}[] = {{\n" + "".join(f"    {row},\n" for row in rows) + "};\n"


def write_content(files):
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    files = dict(files, **{"/content/index.sig": key.sign(files["/content/index"])})
    out = cpp_bytes("index_public_key", public)
    names = []
    for path, data in files.items():
        name = "file_" + path.strip("/").replace("/", "_").replace(".", "_")
        out += cpp_bytes(name, data)
        names.append((path, name))
    out += "constexpr ServedFile served_files[] = {\n"
    out += "".join(f'    {{"{path}", {name}}},\n' for path, name in names)
    out += "};\n"
    print(out, end="")


class Seed:
    def __init__(self):
        self.out = bytearray()

    def stream(self, data):
        for i in range(0, len(data), 255):
            part = data[i:i + 255]
            self.out += bytes([0, len(part)]) + part

    def datagram(self, data, op=1):
        for i in range(0, len(data), 255):
            part = data[i:i + 255]
            self.out += bytes([op | (0x80 if i else 0), len(part)]) + part

    def op(self, code, times=1):
        self.out += bytes([code]) * times


def entity(entity_id, owner=4, position=(1500, 1650, 2000), rotation=(0, 0, 0), prefab=0, flags=0):
    return p.DynamicEntity(entity_id=entity_id, prefab_id=prefab, chunk_owner_id=owner, position=position,
                           rotation=rotation, state_flags=flags)


def spawn(slot, *args, **kwargs):
    return p.ChangeRecord(slot, p.CHANGE_SPAWN, entity(*args, **kwargs))


def delta(tick, interest, changes, token=TOKEN):
    return p.encode_state_delta(p.StateDelta(session_token=token, tick_id=tick, interest_mask=interest,
                                             changes=changes))


def welcome(avatar_hash, position=(32.0, 1.65, 32.0), tick=TICK, color=5):
    return p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(p.ServerWelcome(
        session_token=TOKEN, udp_port=UDP_PORT, server_tick_id=tick, player_entity_id=PLAYER,
        position=position, orientation=IDENTITY, cdn_url=b"http://content.test:8080", avatar_prefab_id=3,
        avatar_prefab_hash=avatar_hash, color_index=color)))


def horizon(loads=(), unloads=()):
    return p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(
        loads=list(loads), unloads=list(unloads))))


def write_seeds(directory, files, avatar_hash):
    a, b = p.ChunkId(0, 0, 0), p.ChunkId(1, 0, 0)
    load_a = horizon([(a, chunk_hash(files["/chunk/0_0_0"]))])
    load_ab = horizon([(a, chunk_hash(files["/chunk/0_0_0"])), (b, chunk_hash(files["/chunk/1_0_0"]))])
    seeds = {}

    # A loaded world, then a full delta: 16 spawn records (501 bytes, the whole receive
    # buffer) over every chunk owner and out-of-range slots (the scene's 16 instances hold
    # the chunks', the avatar's and eight entities'), then moves, deaths and an unload.
    s = Seed()
    s.stream(welcome(avatar_hash) + load_ab)
    s.op(4, 6)
    s.op(7, 2)
    slots = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 200, 255, 1, 2]
    owners = [4, 0, 1, 2, 3, 5, 6, 7, 8, 9, 255, 4, 4, 4, 4, 4]
    s.datagram(delta(TICK + 1, 0xFFFF, [
        spawn(slot, PLAYER if slot == 0 else 100 + i, owner=owners[i], prefab=(0, 3, 1)[i % 3],
              position=(i * 1000, 1650, 64000 - i * 1000)) for i, slot in enumerate(slots)]))
    s.op(7, 2)
    s.datagram(delta(TICK + 2, 0x00FF, [
        p.ChangeRecord(1, p.CHANGE_POSE | p.CHANGE_CHUNK_OWNER, entity(0, owner=8, position=(-5000, 9000, 70000),
                                                                        rotation=(-9000, 18000, 0))),
        p.ChangeRecord(2, p.CHANGE_FLAGS, entity(0, flags=2)),
        p.ChangeRecord(0, p.CHANGE_POSE, entity(0, position=(2 ** 31 - 1, -2 ** 31, 2 ** 31 - 1))),
        p.ChangeRecord(16, p.CHANGE_SPAWN, entity(7)),
        p.ChangeRecord(3, p.CHANGE_CHUNK_OWNER, entity(0, owner=200)),
        p.ChangeRecord(3, p.CHANGE_POSE, entity(0, position=(1, 2, 3))),
    ]), op=3)
    s.op(7, 2)
    s.stream(horizon(unloads=[a]) + p.encode_frame(p.TYPE_APPEARANCE, p.encode_appearance_payload(
        p.Appearance(104, 200))))
    s.op(7, 3)
    s.datagram(delta(TICK + 3, 0, []))
    s.op(7)
    s.op(7 | 0x80)
    s.op(7, 2)
    seeds["loaded_full_delta"] = bytes(s.out)

    # The player's own slot: reconcile, replay, die, respawn far away; a foreign port.
    s = Seed()
    s.stream(welcome(avatar_hash) + load_a)
    s.op(4, 6)
    for i in range(1, 6):
        s.op(7)
        s.datagram(delta(TICK + i, 0x1, [spawn(0, PLAYER, position=(1000 * i, 1650 + 500 * i, 1000))]))
    s.datagram(delta(TICK + 7, 0x1, [p.ChangeRecord(0, p.CHANGE_FLAGS, entity(0, flags=2))]), op=2)
    s.datagram(delta(TICK + 8, 0x1, [p.ChangeRecord(0, p.CHANGE_FLAGS, entity(0, flags=2))]))
    s.op(6)
    s.datagram(delta(0xFFFFFFFF, 0x1, [spawn(0, PLAYER, owner=8, position=(2 ** 31 - 1, 1650, 2 ** 31 - 1))]))
    s.op(7, 4)
    s.op(7 | 0x80)
    s.op(7)
    seeds["player_reconcile"] = bytes(s.out)

    # A welcome far out (finite, near the float range), then one at the last tick.
    s = Seed()
    s.stream(welcome(avatar_hash, position=(3.0e38, -3.0e38, 3.0e38)) + load_a)
    s.op(4, 6)
    s.op(7, 2)
    s.datagram(delta(TICK + 1, 0xFFFF, [spawn(1, 5), spawn(0, PLAYER)]))
    s.op(7, 2)
    s.stream(welcome(avatar_hash, position=(-1.0e9, 1.0e9, 5.0), tick=0xFFFFFFFF, color=255))
    s.op(7, 3)
    seeds["far_positions"] = bytes(s.out)

    for name, data in seeds.items():
        (Path(directory) / name).write_bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--content", action="store_true")
    parser.add_argument("--seeds")
    args = parser.parse_args()
    files, avatar_hash = content()
    if args.content:
        write_content(files)
    if args.seeds:
        write_seeds(args.seeds, files, avatar_hash)


main()
