#!/usr/bin/python3
"""Writes the demo world that the demo servers serve: meshes, materials, prefabs, the 3 x 3
chunks around the spawn, and a content index signed with an Ed25519 key pair made now.

The directory is laid out as the content server's URL paths:
    content/index  content/index.sig  chunk/X_Y_Z  mesh/NAME  material/NAME  prefab/NAME
beside them world.json (what the game server announces: spawn pose, avatar prefab, chunk
hashes, dynamic entities) and index_public_key.hex (the 64 hex digits the client takes from
CLIENT_INDEX_PUBLIC_KEY). The private key is never written.

Every file is made by the format writers in tools/gameformats. The world stays within the
client's fixed tables: 3 meshes (object cache 8), 11 instances with the avatar and the
dynamic entities (16), 19 draws (32), 12 materials with the palette colours (32), chunk
files far below 4096 bytes and an index below 960 bytes.

Geometry is wound so that a face seen from outside is clockwise on screen: in this world's
left-handed axes (+X right, +Y up, +Z ahead) the cross product (v1 - v0) x (v2 - v0) of
every triangle points out of the solid, so back-face culling leaves the outside visible.

  /usr/bin/python3 tools/demo/demo_world.py OUTDIR [--other-signing-key]
prints "CLIENT_INDEX_PUBLIC_KEY=<hex>"; with --other-signing-key the index is signed by a
second key whose public half is not the one printed (a failure run). With --sparse the chunks
hold only the room (no statues, no mirrors in the spawn prefab), so the avatar's mesh and
material are first fetched for the player's own avatar, and the framed mirror's for the
dynamic entity that wears it: each of those requests belongs to one requester. With --empty
every chunk is empty: the world has nothing to draw (a failure run).
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gameformats import content as c  # noqa: E402
from gameformats.content import ASSET_MESH, CHUNK, INDEX, MATERIAL, MESH, PREFAB  # noqa: E402

CHUNK_SIZE = 64.0
INDEX_LIMIT = 960  # the largest index body the client verifies

# The client's names for asset ids; other ids have no file name.
MESH_NAMES = {1: "room", 2: "framed_mirror", 3: "avatar"}
MATERIAL_NAMES = {1: "dark_green", 2: "red", 3: "blue", 4: "green", 5: "yellow", 6: "brown",
                  7: "white", 8: "slate"}
PREFAB_NAMES = {1: "spawn", 3: "avatar"}

MATERIAL_COLORS = {
    1: (0.16, 0.36, 0.17, 1.0),
    2: (0.86, 0.16, 0.13, 1.0),
    3: (0.16, 0.32, 0.86, 1.0),
    4: (0.22, 0.70, 0.28, 1.0),
    5: (0.95, 0.80, 0.16, 1.0),
    6: (0.46, 0.29, 0.13, 1.0),
    7: (0.92, 0.92, 0.90, 1.0),
    8: (0.42, 0.45, 0.52, 1.0),
}

SPAWN_POSITION = (32.0, 1.65, 24.0)
SPAWN_ORIENTATION = (0.0, 0.0, 0.0, 1.0)  # yaw 0: looking along +Z
PLAYER_ENTITY_ID = 1
PLAYER_COLOR_INDEX = 9
AVATAR_PREFAB_ID = 3
SPAWN_PREFAB_ID = 1


# --- geometry ---------------------------------------------------------------------------

def _sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def _cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def triangle_normal(p0, p1, p2):
    return _cross(_sub(p1, p0), _sub(p2, p0))


def _vertex(p, uv):
    return (p[0], p[1], p[2], uv[0], uv[1])


def polygon(points, outward):
    """A convex planar polygon as a fan of triangles facing `outward`."""
    if _dot(triangle_normal(points[0], points[1], points[2]), outward) < 0:
        points = list(reversed(points))
    uvs = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    out = []
    for i in range(1, len(points) - 1):
        for k in (0, i, i + 1):
            out.append(_vertex(points[k], uvs[k % 4]))
    return out


def box(x0, y0, z0, x1, y1, z1):
    """An axis-aligned box, 12 triangles facing out."""
    faces = [
        ([(x0, y0, z0), (x0, y1, z0), (x1, y1, z0), (x1, y0, z0)], (0, 0, -1)),
        ([(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)], (0, 0, 1)),
        ([(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)], (-1, 0, 0)),
        ([(x1, y0, z0), (x1, y1, z0), (x1, y1, z1), (x1, y0, z1)], (1, 0, 0)),
        ([(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)], (0, 1, 0)),
        ([(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)], (0, -1, 0)),
    ]
    out = []
    for points, normal in faces:
        out += polygon(points, normal)
    return out


def _ring(radius, y, sides=8):
    return [(radius * math.cos(2 * math.pi * (i + 0.5) / sides), y,
             radius * math.sin(2 * math.pi * (i + 0.5) / sides)) for i in range(sides)]


def avatar_body():
    """A closed convex octagonal body centred on its origin's height band: bottom at -0.825
    (the floor when the eye is at 1.65), shoulders at 0.6 and a cap up to 0.95, so the
    player's eye (0.825 above the centre) lies inside it and its own body is culled."""
    levels = [(0.35, -0.825), (0.35, 0.6), (0.15, 0.95)]
    rings = [_ring(r, y) for r, y in levels]
    out = []
    for lower, upper in zip(rings, rings[1:]):
        for i in range(8):
            j = (i + 1) % 8
            quad = [lower[i], lower[j], upper[j], upper[i]]
            centre = tuple(sum(p[k] for p in quad) / 4 for k in range(3))
            out += polygon(quad, (centre[0], 0.0, centre[2]))
    out += polygon(rings[0], (0, -1, 0))
    out += polygon(rings[-1], (0, 1, 0))
    return out


def mesh_with_parts(mesh_id, parts):
    """parts: [(vertices, material_id)]; each part takes the vertices after the previous."""
    vertices, records = [], []
    for part_vertices, material_id in parts:
        records.append((len(vertices), len(part_vertices), material_id))
        vertices += part_vertices
    return c.encode_mesh(mesh_id, vertices, records)


def yaw_quaternion(degrees):
    half = math.radians(degrees) / 2
    return (0.0, math.sin(half), 0.0, math.cos(half))


# --- the world --------------------------------------------------------------------------

def chunk_slug(x, y, z):
    return "%d_%d_%d" % (x, y, z)


def horizon(cx=0, cy=0, cz=0):
    """The 3 x 3 chunks around a centre, z outer and x inner."""
    return [(cx + dx, cy, cz + dz) for dz in (-1, 0, 1) for dx in (-1, 0, 1)]


def build_assets(sparse=False):
    files = {}
    for material_id, name in MATERIAL_NAMES.items():
        files["material/" + name] = c.encode_material(material_id, MATERIAL_COLORS[material_id])

    # The spawn area, in the spawn prefab's frame (placed at the middle of chunk 0_0_0):
    # the ground under the whole horizon, a plaza, blocks, a pillar and a low wall.
    files["mesh/room"] = mesh_with_parts(1, [
        (polygon([(-96.0, 0.0, -96.0), (96.0, 0.0, -96.0), (96.0, 0.0, 96.0), (-96.0, 0.0, 96.0)],
                 (0, 1, 0)), 1),
        (box(-8.0, 0.0, -4.0, 8.0, 0.1, 12.0), 8),
        (box(-5.0, 0.1, 2.0, -2.0, 3.1, 5.0), 2),
        (box(2.5, 0.1, 4.0, 5.5, 3.6, 7.0), 3),
        (box(-0.6, 0.1, 10.0, 0.6, 6.1, 11.2), 5),
        (box(-12.0, 0.0, 16.0, 12.0, 1.2, 16.5), 7),
    ])
    # A framed panel facing -Z: frame behind, panel 5 cm in front of it.
    files["mesh/framed_mirror"] = mesh_with_parts(2, [
        (box(-1.0, 0.0, 0.0, 1.0, 3.0, 0.2), 6),
        (box(-0.8, 0.2, -0.05, 0.8, 2.8, 0.0), 7),
    ])
    files["mesh/avatar"] = mesh_with_parts(3, [(avatar_body(), 4)])

    mesh_hash = {mid: c.asset_hash(MESH, files["mesh/" + name]) for mid, name in MESH_NAMES.items()}
    spawn_parts = [(ASSET_MESH, 1, mesh_hash[1], (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))]
    if not sparse:
        spawn_parts += [
            # Both panels turned towards the middle of the plaza.
            (ASSET_MESH, 2, mesh_hash[2], (-11.0, 0.0, 13.0), yaw_quaternion(-30.0)),
            (ASSET_MESH, 2, mesh_hash[2], (11.0, 0.0, 13.0), yaw_quaternion(30.0)),
        ]
    files["prefab/spawn"] = c.encode_prefab(SPAWN_PREFAB_ID, spawn_parts)
    files["prefab/avatar"] = c.encode_prefab(AVATAR_PREFAB_ID, [
        (ASSET_MESH, 3, mesh_hash[3], (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
    ])
    return files


def build_chunks(files, sparse=False, empty=False):
    spawn_hash = c.asset_hash(PREFAB, files["prefab/spawn"])
    avatar_hash = c.asset_hash(PREFAB, files["prefab/avatar"])

    def statue(x_mm, z_mm, yaw_hundredths=0):
        # The avatar body is centred 0.825 m above its feet.
        return dict(prefab_ref_index=0, position_x=x_mm, position_y=825, position_z=z_mm,
                    rotation_y=yaw_hundredths)

    contents = {
        (0, 0, 0): ([(SPAWN_PREFAB_ID, spawn_hash)],
                    [dict(prefab_ref_index=0, position_x=32000, position_y=0, position_z=32000)]),
        (0, 0, 1): ([(AVATAR_PREFAB_ID, avatar_hash)], [statue(27000, 2000), statue(37000, 4000, 4500)]),
        (-1, 0, 1): ([(AVATAR_PREFAB_ID, avatar_hash)], [statue(60000, 3000)]),
        (1, 0, 1): ([(AVATAR_PREFAB_ID, avatar_hash)], [statue(4000, 3000)]),
    }
    if sparse:
        contents = {(0, 0, 0): contents[(0, 0, 0)]}
    if empty:
        contents = {}
    chunks = {}
    for chunk in horizon():
        refs, entities = contents.get(chunk, ([], []))
        chunks[chunk] = c.encode_chunk(refs, entities)
    return chunks


def chunk_body_hash(data):
    """What a horizon manifest announces: the FNV-1a of the body as the counts size it."""
    start = CHUNK.header_size
    return c.fnv1a32(data[start:start + c.body_size(CHUNK, data)])


def build_index(files):
    entries = []
    for mid, name in MESH_NAMES.items():
        entries.append((c.ASSET_MESH, mid, c.asset_hash(MESH, files["mesh/" + name])))
    for mid, name in MATERIAL_NAMES.items():
        entries.append((c.ASSET_MATERIAL, mid, c.asset_hash(MATERIAL, files["material/" + name])))
    for pid, name in PREFAB_NAMES.items():
        entries.append((c.ASSET_PREFAB, pid, c.asset_hash(PREFAB, files["prefab/" + name])))
    return c.encode_index(entries)


# Dynamic entities the game server moves: slot, entity id, prefab id (0 draws mesh 3),
# colour (None: no appearance, the mesh keeps its materials), the eye height in millimetres
# (the client draws the mesh's origin 825 mm below it) and a path in world metres.
DYNAMIC_ENTITIES = [
    dict(slot=0, entity_id=101, prefab_id=0, color_index=2, eye_mm=1650,
         path=dict(kind="circle", centre=(32.0, 38.5), radius=1.8, period=8.0)),
    dict(slot=1, entity_id=102, prefab_id=0, color_index=6, eye_mm=1650,
         path=dict(kind="line", start=(24.0, 30.0), end=(40.0, 30.0), period=10.0)),
    dict(slot=2, entity_id=103, prefab_id=2, color_index=None, eye_mm=825,
         path=dict(kind="spin", centre=(30.5, 52.0), period=12.0)),
]


def write_world(outdir, other_signing_key=False, sparse=False, empty=False):
    """Writes the world; returns its description (also written as world.json)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    files = build_assets(sparse)
    chunks = build_chunks(files, sparse, empty)
    index = build_index(files)
    if len(index) > INDEX_LIMIT:
        raise AssertionError("index of %d bytes over %d" % (len(index), INDEX_LIMIT))

    key = Ed25519PrivateKey.generate()
    public_hex = key.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw).hex()
    signer = Ed25519PrivateKey.generate() if other_signing_key else key
    files["content/index"] = index
    files["content/index.sig"] = signer.sign(index)
    for chunk, data in chunks.items():
        files["chunk/" + chunk_slug(*chunk)] = data

    for name, data in files.items():
        path = os.path.join(outdir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)

    world = {
        "public_key": public_hex,
        "spawn": {"position": list(SPAWN_POSITION), "orientation": list(SPAWN_ORIENTATION)},
        "player_entity_id": PLAYER_ENTITY_ID,
        "color_index": PLAYER_COLOR_INDEX,
        "avatar_prefab": {"id": AVATAR_PREFAB_ID,
                          "hash": c.asset_hash(PREFAB, files["prefab/avatar"])},
        "chunks": [{"id": list(chunk), "slug": chunk_slug(*chunk),
                    "hash": chunk_body_hash(data),
                    "size": len(data)}
                   for chunk, data in chunks.items()],
        "entities": DYNAMIC_ENTITIES,
        "files": sorted(files),
    }
    with open(os.path.join(outdir, "world.json"), "w") as handle:
        json.dump(world, handle, indent=1)
    with open(os.path.join(outdir, "index_public_key.hex"), "w") as handle:
        handle.write(public_hex + "\n")
    return world


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--other-signing-key", action="store_true",
                        help="sign the index with a key other than the one printed")
    parser.add_argument("--sparse", action="store_true",
                        help="only the room in the chunks: avatar and mirror content comes later")
    parser.add_argument("--empty", action="store_true",
                        help="every chunk empty: nothing to draw")
    args = parser.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    world = write_world(args.outdir, args.other_signing_key, args.sparse, args.empty)
    print("CLIENT_INDEX_PUBLIC_KEY=" + world["public_key"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
