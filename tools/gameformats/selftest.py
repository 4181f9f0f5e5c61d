"""Checks of the writer itself: the hash against published values, the record sizes
against the formats, and the fixture set against the rules it is meant to keep or break;
and of the reader: every valid fixture read back as written, each broken copy refused."""

import struct

from . import content as c
from . import fixtures
from .fnv import fnv1a32

# Published 32-bit FNV-1a test values.
FNV_VECTORS = [(b"", 0x811C9DC5), (b"a", 0xE40C292C), (b"foobar", 0xBF9CF968)]

SIZES = {  # format: (header bytes, {record kind: bytes})
    "mesh": (26, {"vertex": 20, "part": 10}),
    "prefab": (22, {"part": 35}),
    "material": (20, {"color": 16}),
    "chunk": (22, {"prefab_ref": 6, "entity": 21}),
    "index": (10, {"entry": 7}),
}


def _check(condition: bool, what: str, failures: list):
    if not condition:
        failures.append(what)


def run() -> int:
    failures: list[str] = []
    for data, expected in FNV_VECTORS:
        _check(fnv1a32(data) == expected, f"fnv1a32({data!r})", failures)

    for name, (header, records) in SIZES.items():
        fmt = c.FORMATS[name]
        _check(fmt.header_size == header, f"{name} header size", failures)
        for kind, size in records.items():
            _check(fmt.record(kind).size == size, f"{name} {kind} size", failures)

    empty_chunk = c.encode_chunk([], [])
    _check(len(empty_chunk) == 22 and struct.unpack_from("<I", empty_chunk, 14)[0] == 0x811C9DC5,
           "empty chunk", failures)
    _check(len(c.encode_material(1, (0.0, 0.0, 0.0, 0.0))) == 36, "material length", failures)

    # mutate touches exactly the field's bytes; rehash repairs the hash after it.
    mesh = c.encode_mesh(1, [(1.0, 2.0, 3.0, 4.0, 5.0)] * 2, [(0, 2, 9)])
    changed = c.mutate(c.MESH, mesh, "material_id", 0x0102, record="part", index=0)
    diff = [i for i in range(len(mesh)) if mesh[i] != changed[i]]
    _check(diff == [26 + 40 + 8, 26 + 40 + 9], "mutate offset", failures)
    _check(c.rehash(c.MESH, c.mutate(c.MESH, mesh, "hash", 0)) == mesh, "rehash", failures)

    fs = fixtures.build()
    for name, data in fs.files.items():
        fmt = c.FORMATS[name.split("/")[0]] if not name.startswith("cross/") else None
        if fmt is not None and fmt.max_bytes is not None:
            _check(len(data) <= fmt.max_bytes, f"{name} within the reader's maximum", failures)
    for name, entry in fs.manifest.items():
        fmt = c.FORMATS[entry["format"]]
        data = fs.files[name]
        _check(len(data) == entry["size"], f"{name} size", failures)
        if fmt.has_hash:
            body = data[fmt.header_size:fmt.header_size + c.body_size(fmt, data)]
            _check(entry["header"]["hash"] == fnv1a32(body), f"{name} hash", failures)

    _check_reader(fs, failures)

    for failure in failures:
        print("selftest failed:", failure)
    print("selftest:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


def _bits(kind, record) -> dict:
    return {name: (c.f32_bits(value) if code == "f" else value)
            for (name, code), value in zip(kind.fields, record)}


def _check_reader(fs, failures: list):
    """`decode` gives back every valid fixture as the manifest describes it, and refuses
    each broken copy below with the error a reader must give."""
    for name, entry in fs.manifest.items():
        fmt = c.FORMATS[entry["format"]]
        try:
            header, records = c.decode(fmt, fs.files[name])
        except c.FormatError as error:
            failures.append(f"decode {name}: {error}")
            continue
        _check({k: v for k, v in header.items() if k != "magic"} == entry["header"],
               f"decode {name} header", failures)
        for kind in fmt.records:
            _check([_bits(kind, r) for r in records[kind.name]] == entry["records"][kind.name],
                   f"decode {name} {kind.name} records", failures)

    mesh = c.encode_mesh(1, [(1.0, 2.0, 3.0, 4.0, 5.0)] * 3, [(0, 3, 9)])
    index = c.encode_index([(c.ASSET_MESH, 1, 2)])
    broken = [  # (what, format, bytes, expected error or None for accepted)
        ("trailing bytes", c.MESH, mesh + b"\1\2", None),
        ("header cut short", c.MESH, mesh[:c.MESH.header_size - 1], "TruncatedBody"),
        ("last byte of the body missing", c.MESH, mesh[:-1], "TruncatedBody"),
        ("one more part announced", c.MESH, c.rehash(c.MESH, c.mutate(c.MESH, mesh, "part_count", 2)),
         "TruncatedBody"),
        ("magic", c.MESH, c.mutate(c.MESH, mesh, "magic", b"GAME_MESX".ljust(12, b"\0")), "InvalidMagic"),
        ("version", c.MESH, c.mutate(c.MESH, mesh, "format_version", 2), "UnsupportedFormatVersion"),
        ("hash", c.MESH, c.mutate(c.MESH, mesh, "hash", 0), "HashMismatch"),
        ("index version", c.INDEX, c.mutate(c.INDEX, index, "version", 2), "UnsupportedVersion"),
        ("index entries cut short", c.INDEX, index[:-1], "TruncatedBody"),
    ]
    for what, fmt, data, expected in broken:
        try:
            c.decode(fmt, data)
            got = None
        except c.FormatError as error:
            got = str(error)
        _check(got == expected, f"decode refuses {what}: got {got}, want {expected}", failures)
