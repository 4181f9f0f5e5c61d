"""Layouts and encoders of the content files: mesh, prefab, material, chunk and GIDX.

Every integer is little-endian and every float a little-endian IEEE-754 single. A file is
a fixed header, then a body made of record lists whose lengths the header's counts give,
then optional trailing bytes. The header's hash (all formats but GIDX) is the FNV-1a of the
body exactly as the counts size it: magic, version, hash and trailing bytes are outside it.

Records are plain dicts keyed by the field names below. The encoders fill the magic, the
version, the counts and the hash from the records unless a value is given explicitly, so a
test can ask for a wrong count or a wrong hash directly; `mutate` changes one field of a
finished file without touching anything else, and `rehash` makes the hash right again.

`decode` is the one reader of these files on the Python side: it takes every offset and
record size from the layouts below and checks what a reader must check before trusting
the body (length, magic, version, the announced records fitting, the hash).
"""

import struct
from collections import namedtuple
from dataclasses import dataclass
from functools import lru_cache

from .fnv import fnv1a32


@dataclass(frozen=True)
class RecordKind:
    name: str
    count_field: str | None  # header field holding the number of records; None = exactly one
    fields: tuple            # ((name, struct code), ...)

    @property
    def size(self) -> int:
        return struct.calcsize("<" + "".join(code for _, code in self.fields))


@dataclass(frozen=True)
class Format:
    name: str
    magic_text: bytes
    magic_size: int
    version: int
    header: tuple            # ((name, struct code), ...), in file order
    records: tuple           # RecordKind, in file order
    max_bytes: int | None    # longest input the client's reader accepts

    @property
    def magic(self) -> bytes:
        return self.magic_text.ljust(self.magic_size, b"\0")

    @property
    def header_size(self) -> int:
        return struct.calcsize("<" + "".join(code for _, code in self.header))

    @property
    def has_hash(self) -> bool:
        return any(name == "hash" for name, _ in self.header)

    def header_offset(self, field: str) -> tuple[int, str]:
        offset = 0
        for name, code in self.header:
            if name == field:
                return offset, code
            offset += struct.calcsize("<" + code)
        raise KeyError(f"{self.name} header has no field {field}")

    def record(self, name: str) -> RecordKind:
        for kind in self.records:
            if kind.name == name:
                return kind
        raise KeyError(f"{self.name} has no record kind {name}")


MESH = Format(
    name="mesh", magic_text=b"GAME_MESH", magic_size=12, version=1,
    header=(("magic", "12s"), ("format_version", "H"), ("mesh_id", "H"),
            ("vertex_count", "I"), ("part_count", "H"), ("hash", "I")),
    records=(
        RecordKind("vertex", "vertex_count",
                   (("x", "f"), ("y", "f"), ("z", "f"), ("u", "f"), ("v", "f"))),
        RecordKind("part", "part_count",
                   (("first_vertex", "I"), ("vertex_count", "I"), ("material_id", "H"))),
    ),
    max_bytes=262144,
)

PREFAB = Format(
    name="prefab", magic_text=b"GAME_PREFAB", magic_size=12, version=1,
    header=(("magic", "12s"), ("format_version", "H"), ("prefab_id", "H"),
            ("part_count", "H"), ("hash", "I")),
    records=(
        RecordKind("part", "part_count",
                   (("asset_type", "B"), ("asset_id", "H"), ("asset_hash", "I"),
                    ("x", "f"), ("y", "f"), ("z", "f"),
                    ("qx", "f"), ("qy", "f"), ("qz", "f"), ("qw", "f"))),
    ),
    max_bytes=16384,
)

MATERIAL = Format(
    name="material", magic_text=b"GAME_MATL", magic_size=12, version=1,
    header=(("magic", "12s"), ("format_version", "H"), ("material_id", "H"), ("hash", "I")),
    records=(RecordKind("color", None, (("r", "f"), ("g", "f"), ("b", "f"), ("a", "f"))),),
    max_bytes=4096,
)

CHUNK = Format(
    name="chunk", magic_text=b"GAME_CHUNK", magic_size=12, version=2,
    # The version comes before the hash, and the 16-bit entity count before the 8-bit
    # reference count, although the records are stored references first.
    header=(("magic", "12s"), ("format_version", "H"), ("hash", "I"),
            ("entity_count", "H"), ("prefab_ref_count", "B"), ("reserved", "B")),
    records=(
        RecordKind("prefab_ref", "prefab_ref_count", (("prefab_id", "H"), ("prefab_hash", "I"))),
        RecordKind("entity", "entity_count",
                   (("prefab_ref_index", "B"), ("rotation_x", "h"), ("rotation_y", "h"),
                    ("rotation_z", "h"), ("position_x", "i"), ("position_y", "i"),
                    ("position_z", "i"), ("scale", "H"))),
    ),
    max_bytes=4096,
)

INDEX = Format(
    name="index", magic_text=b"GIDX", magic_size=4, version=1,
    header=(("magic", "4s"), ("version", "H"), ("entry_count", "I")),
    records=(RecordKind("entry", "entry_count", (("asset_type", "B"), ("id", "H"), ("hash", "I"))),),
    max_bytes=None,
)

FORMATS = {f.name: f for f in (MESH, PREFAB, MATERIAL, CHUNK, INDEX)}

ASSET_MESH = 0
ASSET_MATERIAL = 1
ASSET_PREFAB = 2


def _pack(code: str, value) -> bytes:
    return struct.pack("<" + code, value)


def _version_field(fmt: Format) -> str:
    return fmt.header[1][0]


def encode_record(kind: RecordKind, record: dict) -> bytes:
    return b"".join(_pack(code, record[name]) for name, code in kind.fields)


def encode(fmt: Format, header: dict | None = None, records: dict | None = None,
           trailing: bytes = b"") -> bytes:
    """Builds a file of `fmt`.

    header: explicit header values; magic, version, counts and hash default to the right ones.
    records: {record kind name: [record dict, ...]} (a single dict for the material colour).
    trailing: bytes appended after the body.
    """
    header = dict(header or {})
    records = records or {}
    body = b""
    for kind in fmt.records:
        items = records.get(kind.name, [])
        if kind.count_field is None:
            items = [items] if isinstance(items, dict) else items
        else:
            header.setdefault(kind.count_field, len(items))
        body += b"".join(encode_record(kind, item) for item in items)
    header.setdefault("magic", fmt.magic)
    header.setdefault(_version_field(fmt), fmt.version)
    if fmt.has_hash:
        header.setdefault("hash", fnv1a32(body))
    header_bytes = b"".join(_pack(code, header[name]) for name, code in fmt.header)
    return header_bytes + body + trailing


def counts(fmt: Format, data: bytes) -> dict:
    """The record counts that the header of `data` announces."""
    result = {}
    for kind in fmt.records:
        if kind.count_field is None:
            result[kind.name] = 1
        else:
            offset, code = fmt.header_offset(kind.count_field)
            result[kind.name] = struct.unpack_from("<" + code, data, offset)[0]
    return result


def body_size(fmt: Format, data: bytes) -> int:
    announced = counts(fmt, data)
    return sum(kind.size * announced[kind.name] for kind in fmt.records)


def record_offset(fmt: Format, data: bytes, kind_name: str, index: int) -> int:
    announced = counts(fmt, data)
    offset = fmt.header_size
    for kind in fmt.records:
        if kind.name == kind_name:
            return offset + index * kind.size
        offset += announced[kind.name] * kind.size
    raise KeyError(kind_name)


def mutate(fmt: Format, data: bytes, field: str, value, record: str | None = None,
           index: int = 0) -> bytes:
    """Returns `data` with one field replaced and nothing else changed (not even the hash).

    Without `record` the field is a header field; with it, the field of record `index` of
    that kind, located through the counts currently in the header. `value` is packed with
    the field's own type; for the magic give the whole field's bytes.
    """
    if record is None:
        offset, code = fmt.header_offset(field)
    else:
        kind = fmt.record(record)
        offset = record_offset(fmt, data, record, index)
        for name, code in kind.fields:
            if name == field:
                break
            offset += struct.calcsize("<" + code)
        else:
            raise KeyError(f"{record} has no field {field}")
    packed = _pack(code, value)
    if offset + len(packed) > len(data):
        raise ValueError("field lies beyond the end of the data")
    return data[:offset] + packed + data[offset + len(packed):]


def rehash(fmt: Format, data: bytes) -> bytes:
    """Sets the header's hash to the FNV-1a of the body as the header's counts size it."""
    start = fmt.header_size
    body = data[start:start + body_size(fmt, data)]
    return mutate(fmt, data, "hash", fnv1a32(body))


# Convenience encoders with the argument shapes the callers use most.

def encode_mesh(mesh_id: int, vertices: list, parts: list, trailing: bytes = b"", **header) -> bytes:
    """vertices: [(x, y, z, u, v)], parts: [(first_vertex, vertex_count, material_id)]."""
    vertex_kind, part_kind = MESH.records
    records = {
        "vertex": [dict(zip((n for n, _ in vertex_kind.fields), v)) for v in vertices],
        "part": [dict(zip((n for n, _ in part_kind.fields), p)) for p in parts],
    }
    return encode(MESH, dict(mesh_id=mesh_id, **header), records, trailing)


def encode_prefab(prefab_id: int, parts: list, trailing: bytes = b"", **header) -> bytes:
    """parts: [(asset_type, asset_id, asset_hash, (x, y, z), (qx, qy, qz, qw))]."""
    records = {"part": [
        dict(asset_type=t, asset_id=i, asset_hash=h, x=p[0], y=p[1], z=p[2],
             qx=q[0], qy=q[1], qz=q[2], qw=q[3])
        for t, i, h, p, q in parts]}
    return encode(PREFAB, dict(prefab_id=prefab_id, **header), records, trailing)


def encode_material(material_id: int, color: tuple, trailing: bytes = b"", **header) -> bytes:
    r, g, b, a = color
    return encode(MATERIAL, dict(material_id=material_id, **header),
                  {"color": dict(r=r, g=g, b=b, a=a)}, trailing)


def encode_chunk(prefab_refs: list, entities: list, trailing: bytes = b"", **header) -> bytes:
    """prefab_refs: [(prefab_id, prefab_hash)]; entities: [dict of the entity's fields]."""
    header.setdefault("reserved", 0)
    records = {"prefab_ref": [dict(prefab_id=i, prefab_hash=h) for i, h in prefab_refs],
               "entity": [dict(dict(rotation_x=0, rotation_y=0, rotation_z=0, position_x=0,
                                    position_y=0, position_z=0, scale=1000), **e)
                          for e in entities]}
    return encode(CHUNK, header, records, trailing)


def encode_index(entries: list, trailing: bytes = b"", **header) -> bytes:
    """entries: [(asset_type, id, hash)]."""
    records = {"entry": [dict(asset_type=t, id=i, hash=h) for t, i, h in entries]}
    return encode(INDEX, header, records, trailing)


class FormatError(ValueError):
    """A file that a reader must refuse; the message is the client's error name."""


@lru_cache(maxsize=None)
def record_type(kind: RecordKind):
    """A named tuple of the kind's fields, in file order (indexable like the old tuples)."""
    return namedtuple(kind.name.title().replace("_", ""), [name for name, _ in kind.fields])


def decode(fmt: Format, data: bytes) -> tuple[dict, dict]:
    """The header fields and the records of one file of `fmt`: ({field: value},
    {record kind name: [record_type(kind), ...]}); bytes after the body are ignored.

    Raises FormatError("TruncatedBody" | "InvalidMagic" | "UnsupportedFormatVersion" or
    "UnsupportedVersion" (GIDX) | "HashMismatch").
    """
    if len(data) < fmt.header_size:
        raise FormatError("TruncatedBody")
    header = {}
    offset = 0
    for name, code in fmt.header:
        header[name] = struct.unpack_from("<" + code, data, offset)[0]
        offset += struct.calcsize("<" + code)
    if header["magic"] != fmt.magic:
        raise FormatError("InvalidMagic")
    version_field = _version_field(fmt)
    if header[version_field] != fmt.version:
        raise FormatError("UnsupportedFormatVersion" if version_field == "format_version"
                          else "UnsupportedVersion")
    size = body_size(fmt, data)
    if len(data) < fmt.header_size + size:
        raise FormatError("TruncatedBody")
    if fmt.has_hash and fnv1a32(data[fmt.header_size:fmt.header_size + size]) != header["hash"]:
        raise FormatError("HashMismatch")
    announced = counts(fmt, data)
    records = {}
    at = fmt.header_size
    for kind in fmt.records:
        layout = "<" + "".join(code for _, code in kind.fields)
        make = record_type(kind)
        records[kind.name] = [make(*struct.unpack_from(layout, data, at + kind.size * i))
                              for i in range(announced[kind.name])]
        at += kind.size * announced[kind.name]
    return header, records


def asset_hash(fmt: Format, data: bytes) -> int:
    """The hash that an index entry or a reference expects: every byte after the header."""
    return fnv1a32(data[fmt.header_size:])


def f32_bits(value: float) -> int:
    """The IEEE-754 single-precision bit pattern that `value` is stored as."""
    return struct.unpack("<I", struct.pack("<f", value))[0]
