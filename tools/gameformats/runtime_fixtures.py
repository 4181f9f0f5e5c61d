"""Content files for the client runtime's tests, named "runtime/<kind>/<name>": meshes,
materials, prefabs, chunks and an index that a fake content server hands out.

Each file's manifest entry ({"format": "runtime"}) gives its size, `body_hash` (the FNV-1a
of the body as the header's counts size it: what a horizon manifest announces for a chunk)
and `asset_hash` (the FNV-1a of every byte after the header: what the content index and
prefab parts expect of an asset).
"""

import struct
from pathlib import Path

from . import content as c
from .content import ASSET_MATERIAL, ASSET_MESH, ASSET_PREFAB, CHUNK, INDEX, MATERIAL, MESH, PREFAB
from .fnv import fnv1a32

IDENTITY = (0.0, 0.0, 0.0, 1.0)


def _tri(x):
    return [(x, 0.0, 0.0, 0.0, 0.0), (x + 1.0, 0.0, 0.0, 1.0, 0.0), (x, 1.0, 0.0, 0.0, 1.0)]


def _mesh_part(asset_id, mesh_hash, position, asset_type=ASSET_MESH):
    return (asset_type, asset_id, mesh_hash, position, IDENTITY)


def build() -> dict:
    files = {}
    # Meshes: a triangle per part, every part starting at its own vertices.
    files["mesh/one_part"] = c.encode_mesh(1, _tri(0.0), [(0, 3, 2)])
    files["mesh/three_parts_same_material"] = c.encode_mesh(
        1, _tri(0.0) + _tri(2.0) + _tri(4.0), [(0, 3, 2), (3, 3, 2), (6, 3, 2)])
    files["mesh/two_materials"] = c.encode_mesh(2, _tri(0.0) + _tri(2.0), [(0, 3, 2), (3, 3, 3)])
    files["mesh/no_parts"] = c.encode_mesh(3, _tri(0.0), [])
    files["mesh/part_without_vertices"] = c.encode_mesh(3, [], [(0, 0, 2)])
    files["mesh/version_2"] = c.mutate(MESH, files["mesh/one_part"], "format_version", 2)
    files["mesh/trailing"] = c.encode_mesh(1, _tri(0.0), [(0, 3, 2)], trailing=b"\x01\x02\x03\x04")

    files["material/red"] = c.encode_material(2, (1.0, 0.0, 0.0, 1.0))
    files["material/blue"] = c.encode_material(3, (0.0, 0.0, 1.0, 1.0))
    files["material/short"] = files["material/red"][:30]

    mesh_hash = c.asset_hash(MESH, files["mesh/one_part"])
    # Prefabs place mesh 1 ("/mesh/room"); a material part and a prefab part add nothing.
    files["prefab/two_meshes"] = c.encode_prefab(1, [
        _mesh_part(1, mesh_hash, (0.0, 0.0, 0.0)),
        _mesh_part(8, 0, (0.0, 0.0, 0.0), asset_type=ASSET_MATERIAL),
        _mesh_part(1, mesh_hash, (0.0, 2.0, 0.0)),
        _mesh_part(2, 0, (0.0, 0.0, 0.0), asset_type=ASSET_PREFAB),
    ])
    files["prefab/nine_meshes"] = c.encode_prefab(3, [
        _mesh_part(1, mesh_hash, (float(i), 0.0, 0.0)) for i in range(9)])
    files["prefab/mesh_2"] = c.encode_prefab(1, [_mesh_part(2, 0, (0.0, 0.0, 0.0))])
    # Mesh 9 has no name on the content server.
    files["prefab/mesh_9"] = c.encode_prefab(1, [_mesh_part(9, mesh_hash, (0.0, 0.0, 0.0))])
    files["prefab/broken"] = c.mutate(PREFAB, files["prefab/two_meshes"], "format_version", 2)

    prefab_hash = c.asset_hash(PREFAB, files["prefab/two_meshes"])
    # Chunks: entities at distinct millimetre positions, yaw 90 degrees on the second.
    entity = lambda i, ref=0, **kw: dict(dict(prefab_ref_index=ref, position_x=1000 * (i + 1),
                                              position_y=0, position_z=500 * i), **kw)
    files["chunk/one_entity"] = c.encode_chunk([(1, prefab_hash)], [entity(0)])
    files["chunk/two_entities"] = c.encode_chunk([(1, 0)], [entity(0), entity(1, rotation_y=9000)])
    files["chunk/prefab_3_twice"] = c.encode_chunk([(3, 0)], [entity(0), entity(1)])
    files["chunk/two_prefabs"] = c.encode_chunk([(2, 0), (1, 0)], [entity(0, 0), entity(1, 1)])
    files["chunk/wrong_prefab_hash"] = c.encode_chunk([(1, prefab_hash ^ 1)], [entity(0)])
    files["chunk/no_entities"] = c.encode_chunk([], [])
    files["chunk/version_3"] = c.mutate(CHUNK, files["chunk/one_entity"], "format_version", 3)
    files["chunk/over_4096"] = files["chunk/one_entity"] + b"\0" * (4097 - len(files["chunk/one_entity"]))

    files["index/mesh_1_and_material_2"] = c.encode_index([
        (ASSET_MESH, 1, mesh_hash), (ASSET_MATERIAL, 2, c.asset_hash(MATERIAL, files["material/red"])),
        (ASSET_MATERIAL, 5, 0x12345678)])
    return files


def _describe(name: str, data: bytes) -> dict:
    fmt = {"mesh": MESH, "material": MATERIAL, "prefab": PREFAB, "chunk": CHUNK, "index": INDEX}[name.split("/")[0]]
    return {"size": len(data),
            "asset_hash": fnv1a32(data[fmt.header_size:]) if len(data) > fmt.header_size else 0,
            "body_hash": fnv1a32(data[fmt.header_size:fmt.header_size + c.body_size(fmt, data)])}


def add_to(fs):
    for name, data in build().items():
        fs.add("runtime/" + name, data)
        fs.manifest["runtime/" + name] = dict(_describe(name, data), format="runtime")


# Seeds of the chunk-road fuzz target: four little-endian u16 lengths (chunk, prefab, mesh,
# material), then the four files.
CHUNK_APPLY_SEEDS = {
    "two_entities": ("chunk/two_entities", "prefab/two_meshes", "mesh/one_part", "material/red"),
    "nine_meshes": ("chunk/prefab_3_twice", "prefab/nine_meshes", "mesh/three_parts_same_material",
                    "material/blue"),
    "no_vertices": ("chunk/one_entity", "prefab/two_meshes", "mesh/part_without_vertices", "material/short"),
}


def write_corpus(directory: Path):
    files = build()
    folder = directory / "chunk_apply"
    folder.mkdir(parents=True, exist_ok=True)
    for name, parts in CHUNK_APPLY_SEEDS.items():
        pieces = [files[part] for part in parts]
        (folder / name).write_bytes(struct.pack("<4H", *map(len, pieces)) + b"".join(pieces))
