#!/usr/bin/python3
"""A reference raster of the demo world's static scene as the client's camera sees it,
computed in double precision from the world's files, independently of the client.

The scene is every chunk entity's prefab, each mesh part an instance at (chunk origin +
millimetres / 1000) turned by the entity's yaw and pitch, times the part's own pose; the
camera is a left-handed look-at along the orientation's +Z with +Y up, a perspective of
60 degrees with depth 0..1 from 0.1 m to 200 m, clip +Y up in the image. Triangles are
clipped at the near plane, back faces (counter-clockwise on screen) culled, and each
sample at a pixel centre keeps the nearest triangle. Dynamic entities and the player's own
avatar (which encloses the eye and is culled whole) are not part of it.

  /usr/bin/python3 tools/oracles/world_raster.py WORLD_DIR [WIDTH HEIGHT]
prints the raster as rows of material ids ("." for the clear colour).
"""

import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo.demo_world import CHUNK_SIZE, MATERIAL_NAMES, MESH_NAMES, PREFAB_NAMES  # noqa: E402
from gameformats.content import CHUNK, MATERIAL, MESH, PREFAB, decode  # noqa: E402
from oracles import camera_model  # noqa: E402
from oracles.camera_model import transform  # noqa: E402,F401  (the game server uses it)

NEAR, FAR, FOV_DEGREES = 0.1, 200.0, 60.0
CLEAR_COLOR = (0.45, 0.55, 0.72, 1.0)


# --- file readers (the shared format reader; validity is the test's business) ----------

def read_mesh(data):
    _, records = decode(MESH, data)
    return records["vertex"], records["part"]


def read_prefab(data):
    return decode(PREFAB, data)[1]["part"]


def read_chunk(data):
    _, records = decode(CHUNK, data)
    return records["prefab_ref"], records["entity"]


def read_material(data):
    return tuple(decode(MATERIAL, data)[1]["color"][0])


# --- matrices (column-major 16 numbers; a product A.B applies B first) ----------------

def pose_matrix(position, q):
    """The placement of a part or an instance: rotate by q (normalised), then translate."""
    if not any(q):
        q = (0.0, 0.0, 0.0, 1.0)  # a zero quaternion (say, from a peer's input) turns nothing
    columns = [camera_model.rotate(q, axis) for axis in ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))]
    return [*columns[0], 0.0, *columns[1], 0.0, *columns[2], 0.0, *position, 1.0]


def yaw_pitch_quaternion(yaw, pitch):
    """Yaw about +Y, then pitch about the yawed +X."""
    qy = (0.0, math.sin(yaw / 2), 0.0, math.cos(yaw / 2))
    qp = (math.sin(pitch / 2), 0.0, 0.0, math.cos(pitch / 2))
    ax, ay, az, aw = qy
    bx, by, bz, bw = qp
    return (aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz)


# --- the scene ------------------------------------------------------------------------

def load_scene(world_dir):
    """[(world-space triangle (3 points), material id)] of every static instance."""
    def read(path):
        with open(os.path.join(world_dir, path), "rb") as handle:
            return handle.read()

    with open(os.path.join(world_dir, "world.json")) as handle:
        world = json.load(handle)
    triangles = []
    for chunk in world["chunks"]:
        refs, entities = read_chunk(read("chunk/" + chunk["slug"]))
        origin = [c * CHUNK_SIZE for c in chunk["id"]]
        for ref_index, rx, ry, _rz, px, py, pz, _scale in entities:
            prefab_id = refs[ref_index][0]
            position = (origin[0] + px / 1000.0, origin[1] + py / 1000.0, origin[2] + pz / 1000.0)
            yaw, pitch = math.radians(ry / 100.0), math.radians(rx / 100.0)
            world_m = pose_matrix(position, yaw_pitch_quaternion(yaw, pitch))
            for part in read_prefab(read("prefab/" + PREFAB_NAMES[prefab_id])):
                asset_type, asset_id = part[0], part[1]
                if asset_type != 0:
                    continue
                model = camera_model.product(world_m, pose_matrix(part[3:6], part[6:10]))
                vertices, parts = read_mesh(read("mesh/" + MESH_NAMES[asset_id]))
                for first, count, material in parts:
                    for t in range(first, first + count - count % 3, 3):
                        tri = [transform(model, vertices[t + k][:3]) for k in range(3)]
                        triangles.append((tri, material))
    return triangles


def material_colors(world_dir):
    colors = {}
    for material_id, name in MATERIAL_NAMES.items():
        with open(os.path.join(world_dir, "material", name), "rb") as handle:
            colors[material_id] = read_material(handle.read())
    return colors


def _clip_near(points):
    """Sutherland-Hodgman against view z >= NEAR; points are view-space (x, y, z)."""
    out = []
    for i, current in enumerate(points):
        previous = points[i - 1]
        inside_c, inside_p = current[2] >= NEAR, previous[2] >= NEAR
        if inside_c != inside_p:
            t = (NEAR - previous[2]) / (current[2] - previous[2])
            out.append(tuple(previous[k] + t * (current[k] - previous[k]) for k in range(3)))
        if inside_c:
            out.append(current)
    return out


def raster(world_dir, position, orientation, width, height, triangles=None):
    """Rows (top first) of material ids, None where nothing is drawn."""
    triangles = load_scene(world_dir) if triangles is None else triangles
    view = camera_model.view(position, orientation)
    projection = camera_model.perspective(math.radians(FOV_DEGREES), width / height, NEAR, FAR)
    depth = [[2.0] * width for _ in range(height)]
    ids = [[None] * width for _ in range(height)]
    for tri, material in triangles:
        viewed = [transform(view, p) for p in tri]
        polygon = _clip_near(viewed)
        if len(polygon) < 3:
            continue
        # Screen positions in samples (x right, y down) and depth 0..1.
        screen = []
        for point in polygon:
            # The projection's w is the view depth, positive after the near clip.
            x, y, d = (value / point[2] for value in transform(projection, point))
            screen.append(((x + 1) / 2 * width, (1 - y) / 2 * height, d))
        for i in range(1, len(screen) - 1):
            a, b, c = screen[0], screen[i], screen[i + 1]
            # With y down, a triangle clockwise as seen (y up) has a positive area here.
            area = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])
            if area <= 0:
                continue
            x0 = max(0, int(math.floor(min(a[0], b[0], c[0]) - 0.5)))
            x1 = min(width - 1, int(math.ceil(max(a[0], b[0], c[0]))))
            y0 = max(0, int(math.floor(min(a[1], b[1], c[1]) - 0.5)))
            y1 = min(height - 1, int(math.ceil(max(a[1], b[1], c[1]))))
            for sy in range(y0, y1 + 1):
                py = sy + 0.5
                for sx in range(x0, x1 + 1):
                    px = sx + 0.5
                    w0 = (b[0] - px) * (c[1] - py) - (c[0] - px) * (b[1] - py)
                    w1 = (c[0] - px) * (a[1] - py) - (a[0] - px) * (c[1] - py)
                    w2 = (a[0] - px) * (b[1] - py) - (b[0] - px) * (a[1] - py)
                    if w0 < 0 or w1 < 0 or w2 < 0:
                        continue
                    d = (w0 * a[2] + w1 * b[2] + w2 * c[2]) / area
                    if 0.0 <= d < depth[sy][sx]:
                        depth[sy][sx] = d
                        ids[sy][sx] = material
    return ids


def main(argv):
    world_dir = argv[1]
    width, height = (int(argv[2]), int(argv[3])) if len(argv) > 3 else (96, 54)
    with open(os.path.join(world_dir, "world.json")) as handle:
        spawn = json.load(handle)["spawn"]
    rows = raster(world_dir, spawn["position"], spawn["orientation"], width, height)
    for row in rows:
        print("".join("." if m is None else str(m) for m in row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
