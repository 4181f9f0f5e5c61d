#!/usr/bin/python3
"""Checks of the demo tools: the demo world's files under the content readers' rules and the
client's table limits, its signed index, the reference raster from the spawn, the game
server against a scripted client, the debug-port client against a scripted port, the PNG
writer through an independent decoder, and the demo servers wrapper end to end.

  /usr/bin/python3 tests/tools/demo_tools_test.py [TestClass ...]
"""

import json
import math
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
sys.path.insert(0, TOOLS)

from demo import demo_world  # noqa: E402
from oracles import world_raster  # noqa: E402
from peers import obd_client  # noqa: E402
from gameformats import protocol as p  # noqa: E402
from gameformats import content as c  # noqa: E402
from gameformats.content import ASSET_PREFAB, CHUNK, INDEX, MATERIAL, MESH, PREFAB, FormatError  # noqa: E402

PYTHON = "/usr/bin/python3"


def read_line(stream, deadline):
    """One line from an unbuffered pipe, or "" at its end or at the deadline."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return ""
        byte = stream.read(1)
        if not byte:
            break
        line += byte
    return line.decode("latin-1")

# The client's capacities that the world must stay within.
MAX_INSTANCES, MAX_SUBMITS, MAX_MATERIALS, MAX_OBJECTS = 16, 32, 32, 16
OBJECT_CACHE, MAX_VERTICES, MAX_MESH_PARTS, MAX_PREFAB_PARTS = 8, 4096, 32, 32
MAX_REFS, MAX_ENTITIES, MAX_CHUNK_BYTES, MAX_INDEX_BYTES = 16, 64, 4096, 960
MAX_INDEX_ENTRIES = 1024
PERSISTENT_ARENA = 256 * 1024


# The layouts, lengths, magics, versions and hashes are checked by the one shared reader;
# these add the client's table limits and the references inside a file.

def parse_mesh(data):
    header, records = c.decode(MESH, data)
    if header["vertex_count"] > MAX_VERTICES or header["part_count"] > MAX_MESH_PARTS:
        raise FormatError("BodyTooLarge")
    vertices, parts = records["vertex"], records["part"]
    for first, count, _ in parts:
        if first > len(vertices) or count > len(vertices) - first:
            raise FormatError("part outside the vertices")
    return header["mesh_id"], vertices, parts


def parse_prefab(data):
    header, records = c.decode(PREFAB, data)
    if header["part_count"] > MAX_PREFAB_PARTS:
        raise FormatError("BodyTooLarge")
    parts = records["part"]
    if any(part.asset_type > ASSET_PREFAB for part in parts):
        raise FormatError("asset type")
    return header["prefab_id"], parts


def parse_material(data):
    header, records = c.decode(MATERIAL, data)
    if len(data) != MATERIAL.header_size + c.body_size(MATERIAL, data):
        raise FormatError("material has trailing bytes")
    return header["material_id"], tuple(records["color"][0])


def parse_chunk(data):
    if len(data) > MAX_CHUNK_BYTES:
        raise FormatError("over %d bytes" % MAX_CHUNK_BYTES)
    header, records = c.decode(CHUNK, data)
    if header["prefab_ref_count"] > MAX_REFS or header["entity_count"] > MAX_ENTITIES:
        raise FormatError("BodyTooLarge")
    refs, entities = records["prefab_ref"], records["entity"]
    if any(entity.prefab_ref_index >= len(refs) for entity in entities):
        raise FormatError("reference index")
    return header["hash"], refs, entities


def parse_index(data):
    if len(data) >= INDEX.header_size and c.counts(INDEX, data)["entry"] > MAX_INDEX_ENTRIES:
        raise FormatError("TooManyEntries")
    entries = c.decode(INDEX, data)[1]["entry"]
    if any(entry.asset_type > ASSET_PREFAB for entry in entries):
        raise FormatError("asset type")
    return entries


class WorldDir:
    """A demo world written once per test class into a temporary directory."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.world = demo_world.write_world(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def read(cls, path):
        with open(os.path.join(cls.dir, path), "rb") as handle:
            return handle.read()


class DemoWorldFiles(WorldDir, unittest.TestCase):
    def test_every_file_parses_and_every_reference_holds(self):
        meshes = {mid: parse_mesh(self.read("mesh/" + name)) for mid, name in demo_world.MESH_NAMES.items()}
        for mid, (file_id, vertices, parts) in meshes.items():
            self.assertEqual(file_id, mid)
            self.assertEqual(parts[0][0], 0, "a mesh's first part starts at its first vertex")
            self.assertTrue(all(count % 3 == 0 and count > 0 for _, count, _ in parts))
            for _, _, material_id in parts:
                self.assertIn(material_id, demo_world.MATERIAL_NAMES)
        for mid, name in demo_world.MATERIAL_NAMES.items():
            file_id, color = parse_material(self.read("material/" + name))
            self.assertEqual(file_id, mid)
            self.assertTrue(all(0.0 <= v <= 1.0 for v in color) and color[3] == 1.0)
        prefab_hashes = {}
        for pid, name in demo_world.PREFAB_NAMES.items():
            data = self.read("prefab/" + name)
            file_id, parts = parse_prefab(data)
            self.assertEqual(file_id, pid)
            prefab_hashes[pid] = c.asset_hash(PREFAB, data)
            for asset_type, asset_id, asset_hash, *_ in parts:
                self.assertEqual(asset_type, 0)
                self.assertEqual(asset_hash, c.asset_hash(MESH, self.read("mesh/" + demo_world.MESH_NAMES[asset_id])))
        self.assertEqual(self.world["avatar_prefab"]["hash"], prefab_hashes[self.world["avatar_prefab"]["id"]])

        slugs = {chunk["slug"]: chunk for chunk in self.world["chunks"]}
        self.assertEqual(sorted(slugs), sorted("%d_0_%d" % (x, z) for x in (-1, 0, 1) for z in (-1, 0, 1)),
                         "the 3 x 3 horizon around the spawn's chunk")
        filled = 0
        for slug, chunk in slugs.items():
            data = self.read("chunk/" + slug)
            h, refs, entities = parse_chunk(data)
            self.assertEqual(chunk["hash"], h)
            self.assertEqual(chunk["size"], len(data))
            for prefab_id, prefab_hash in refs:
                self.assertEqual(prefab_hash, prefab_hashes[prefab_id])
            filled += bool(entities)
        self.assertGreaterEqual(filled, 3)

    def test_the_index_lists_every_asset_and_its_signature_verifies(self):
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

        index = self.read("content/index")
        self.assertLessEqual(len(index), MAX_INDEX_BYTES)
        entries = parse_index(index)
        expected = set()
        for names, kind, fmt in ((demo_world.MESH_NAMES, 0, MESH), (demo_world.MATERIAL_NAMES, 1, MATERIAL),
                                 (demo_world.PREFAB_NAMES, 2, PREFAB)):
            for asset_id, name in names.items():
                expected.add((kind, asset_id, c.asset_hash(fmt, self.read(fmt.name + "/" + name))))
        self.assertEqual(set(entries), expected)
        self.assertEqual(len(entries), len(expected), "no asset listed twice")

        key_hex = self.world["public_key"]
        self.assertRegex(key_hex, r"^[0-9a-f]{64}$")
        self.assertEqual(self.read("index_public_key.hex").decode().strip(), key_hex)
        signature = self.read("content/index.sig")
        self.assertEqual(len(signature), 64)
        public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(key_hex))
        public.verify(signature, index)
        with self.assertRaises(InvalidSignature):
            public.verify(signature, index[:-1] + bytes([index[-1] ^ 1]))

        with tempfile.TemporaryDirectory() as other:
            world = demo_world.write_world(other, other_signing_key=True)
            with open(os.path.join(other, "content/index.sig"), "rb") as handle:
                other_signature = handle.read()
            with open(os.path.join(other, "content/index"), "rb") as handle:
                other_index = handle.read()
            with self.assertRaises(InvalidSignature):
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(world["public_key"])).verify(
                    other_signature, other_index)
        self.assertNotEqual(world["public_key"], key_hex, "a fresh key pair every run")

    def test_the_scene_fits_the_client_tables(self):
        meshes = {mid: parse_mesh(self.read("mesh/" + name)) for mid, name in demo_world.MESH_NAMES.items()}
        prefabs = {pid: parse_prefab(self.read("prefab/" + name))[1]
                   for pid, name in demo_world.PREFAB_NAMES.items()}
        instances, submits, used_meshes = 0, 0, set()
        for chunk in self.world["chunks"]:
            _, refs, entities = parse_chunk(self.read("chunk/" + chunk["slug"]))
            chunk_instances = 0
            for entity in entities:
                for part in prefabs[refs[entity[0]][0]]:
                    chunk_instances += 1
                    submits += len(meshes[part[1]][2])
                    used_meshes.add(part[1])
            self.assertLessEqual(chunk_instances, 16)
            instances += chunk_instances
        avatar_mesh = prefabs[self.world["avatar_prefab"]["id"]][0][1]
        instances += 1
        submits += len(meshes[avatar_mesh][2])
        used_meshes.add(avatar_mesh)
        colours = {self.world["color_index"]}
        for entity in self.world["entities"]:
            instances += 1
            mesh_id = entity["prefab_id"] or 3
            submits += len(meshes[mesh_id][2])
            used_meshes.add(mesh_id)
            if entity["color_index"] is not None:
                colours.add(entity["color_index"])
            self.assertLess(entity["slot"], 16)
        # Every cached mesh adds one material per part; every palette colour one more.
        materials = sum(len(meshes[m][2]) for m in used_meshes) + len(colours)
        self.assertLessEqual(instances, MAX_INSTANCES)
        self.assertLessEqual(submits, MAX_SUBMITS)
        self.assertLessEqual(materials, MAX_MATERIALS)
        self.assertLessEqual(len(used_meshes), OBJECT_CACHE)
        # Each new object repacks every vertex so far: a generous bound of the arena used.
        total, repacked = 0, 0
        for m in sorted(used_meshes):
            total += len(meshes[m][1])
            repacked += 20 * (total + len(meshes[m][1]))
        self.assertLess(repacked, PERSISTENT_ARENA // 4)


class DemoWorldView(WorldDir, unittest.TestCase):
    """What the camera at the spawn sees (1280 x 720 sampled on a 160 x 90 grid)."""

    def test_ground_sky_and_coloured_objects_in_view(self):
        spawn = self.world["spawn"]
        rows = world_raster.raster(self.dir, spawn["position"], spawn["orientation"], 160, 90)
        self.assertIsNone(rows[0][80], "sky at the top")
        self.assertEqual(rows[89][80], 1, "ground under the eye")
        self.assertEqual(rows[89][0], 1)
        seen = {}
        for row in rows:
            for material in row:
                seen[material] = seen.get(material, 0) + 1
        for material in (1, 2, 3, 5, 6, 7, 8):
            self.assertGreater(seen.get(material, 0), 20, "material %d in view" % material)
        self.assertGreater(seen[None], 160 * 90 // 4)

    def test_every_solid_is_wound_to_be_seen_from_outside(self):
        # Seen from far outside each face's plane, every triangle is clockwise on screen;
        # so from the inside of a closed solid nothing is left after culling.
        for mid, name in demo_world.MESH_NAMES.items():
            _, vertices, parts = parse_mesh(self.read("mesh/" + name))
            if mid == 1:
                continue  # the room's ground is open below; its solids are checked through views
            for first, count, _ in parts:  # every part is one closed convex solid
                points = [v[:3] for v in vertices[first:first + count]]
                centre = tuple(sum(pt[k] for pt in points) / len(points) for k in range(3))
                for t in range(0, len(points), 3):
                    a, b, c = points[t:t + 3]
                    normal = demo_world.triangle_normal(a, b, c)
                    middle = tuple((a[k] + b[k] + c[k]) / 3 for k in range(3))
                    outward = tuple(middle[k] - centre[k] for k in range(3))
                    self.assertGreater(sum(normal[k] * outward[k] for k in range(3)), 0, (name, first, t))
        triangles = [(tri, 0) for tri in self._avatar_triangles()]
        eye = (5.0, 1.65, 5.0)
        for q in ((0, 0, 0, 1), (0, 0.7071068, 0, 0.7071068), (0.3826834, 0, 0, 0.9238795)):
            rows = world_raster.raster(self.dir, eye, q, 32, 18, triangles)
            self.assertTrue(all(m is None for row in rows for m in row), "own body culled")

    def test_looking_straight_up_or_down_sees_what_the_identity_view_sees(self):
        # The camera keeps the identity view when the look-at has no side axis; the raster
        # must do the same rather than divide by zero.
        triangles = world_raster.load_scene(self.dir)
        identity = world_raster.raster(self.dir, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0), 32, 18, triangles)
        half = math.sqrt(0.5)
        for q in ((half, 0.0, 0.0, half), (-half, 0.0, 0.0, half)):
            rows = world_raster.raster(self.dir, (32.0, 1.65, 24.0), q, 32, 18, triangles)
            self.assertEqual(rows, identity, q)
        self.assertTrue(any(m is not None for row in identity for m in row), "the view is not empty")

    def _avatar_triangles(self):
        _, vertices, _ = parse_mesh(self.read("mesh/avatar"))
        centre_y = 1.65 - 0.825
        pts = [(5.0 + v[0], centre_y + v[1], 5.0 + v[2]) for v in vertices]
        return [pts[i:i + 3] for i in range(0, len(pts), 3)]


class GameServerProcess:
    def __init__(self, world_dir, *extra, stats=None):
        argv = [PYTHON, os.path.join(TOOLS, "peers", "game_server.py"), "--world", world_dir,
                "--content-url", "http://127.0.0.1:8123", "--lifetime", "60", "--delta-rate", "50"]
        if stats:
            argv += ["--stats-file", stats]
        self.process = subprocess.Popen(argv + list(extra), stdout=subprocess.PIPE, bufsize=0)
        words = read_line(self.process.stdout, time.monotonic() + 15).split()
        if not words or words[0] != "listening":
            self.stop()
            raise AssertionError("game server did not start: %s" % words)
        self.tcp_port = int(words[1].split("=")[1])
        self.udp_port = int(words[2].split("=")[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        rest = self.process.stdout.read()
        self.process.stdout.close()
        return rest.decode("latin-1")


def read_frames(sock, count, timeout=10.0):
    frames, buffer = [], b""
    deadline = time.monotonic() + timeout
    while len(frames) < count:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        buffer += data
        while True:
            try:
                message_type, payload, buffer = p.split_frame(buffer)
            except p.ProtocolError:
                break
            frames.append((message_type, payload))
    return frames


def wait_for_datagrams(stats_path, count, timeout=20.0):
    """Waits (bounded) until the server's stats file has counted `count` datagrams."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(stats_path) as handle:
                if json.load(handle)["input"]["datagrams"] >= count:
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.05)


def input_datagram(token, newest, keys=0, first=None):
    first = newest if first is None else first
    history = [p.InputState(newest - i, keys) if newest - i >= first else p.InputState(0, 0)
               for i in range(4)]
    return p.encode_input_datagram(p.ClientInput(token, history))


class GameServerSession(WorldDir, unittest.TestCase):
    def hello(self, server, **fields):
        sock = socket.create_connection(("127.0.0.1", server.tcp_port), timeout=10)
        sock.sendall(p.encode_hello_frame(p.ClientHello(**dict(dict(username=b"tester",
                                                                    access_key=b"k" * 18), **fields))))
        return sock

    def test_welcome_appearances_manifest_deltas_and_input_counts(self):
        stats_path = os.path.join(self.dir, "stats.json")
        server = GameServerProcess(self.dir, stats=stats_path)
        try:
            sock = self.hello(server)
            frames = read_frames(sock, 4)
            self.assertEqual([t for t, _ in frames], [2, 3, 3, 5])
            self.assertEqual(len(frames[0][1]), p.WELCOME_LONG_SIZE)
            welcome = p.decode_welcome_payload(frames[0][1])
            self.assertNotEqual(welcome.session_token, 0)
            self.assertEqual(welcome.udp_port, server.udp_port)
            self.assertEqual(welcome.player_entity_id, self.world["player_entity_id"])
            self.assertEqual(welcome.position, tuple(p.f32(v) for v in self.world["spawn"]["position"]))
            self.assertEqual(welcome.orientation, tuple(self.world["spawn"]["orientation"]))
            self.assertEqual(welcome.cdn_url[:welcome.cdn_url_length], b"http://127.0.0.1:8123")
            self.assertEqual((welcome.avatar_prefab_id, welcome.avatar_prefab_hash),
                             (3, c.asset_hash(PREFAB, self.read("prefab/avatar"))))
            self.assertEqual(welcome.color_index, self.world["color_index"])
            appearances = [p.decode_appearance_payload(payload) for t, payload in frames[1:3]]
            self.assertEqual({(a.entity_id, a.color_index) for a in appearances},
                             {(e["entity_id"], e["color_index"]) for e in self.world["entities"]
                              if e["color_index"] is not None})
            manifest = p.decode_horizon_payload(frames[3][1])
            self.assertEqual(manifest.unloads, [])
            for chunk, announced in manifest.loads:
                data = self.read("chunk/%d_%d_%d" % (chunk.x, chunk.y, chunk.z))
                self.assertEqual(announced, parse_chunk(data)[0])
            self.assertEqual(len(manifest.loads), 9)

            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            udp.settimeout(5)
            token, first = welcome.session_token, welcome.server_tick_id + 1
            sent = [input_datagram(token, first + i, p.INPUT_FORWARD, first) for i in range(20)]
            sent.insert(5, input_datagram(token ^ 1, first + 4))           # another session's token
            sent.insert(9, input_datagram(token, first + 7)[:106])        # one byte short
            sent.append(input_datagram(token, first + 25))                # ticks 20 to 24 missing
            for datagram in sent:
                udp.sendto(datagram, ("127.0.0.1", welcome.udp_port))
                time.sleep(0.005)
            delta = p.decode_state_delta(udp.recv(600))
            self.assertEqual(delta.session_token, token)
            self.assertEqual(delta.interest_mask, 0b111)
            self.assertEqual(sorted(r.slot_index for r in delta.changes), [0, 1, 2])
            for record in delta.changes:
                self.assertIn(record.change_mask, (p.CHANGE_SPAWN, p.CHANGE_POSE | p.CHANGE_CHUNK_OWNER))
                self.assertEqual(record.body.chunk_owner_id, 4, "all near the spawn: the player's chunk")
            sock.close()
            wait_for_datagrams(stats_path, len(sent))
            server.process.send_signal(signal.SIGUSR1)  # counts on request, before the exit's
            time.sleep(0.2)
        finally:
            out = server.stop()
        printed = [json.loads(line[6:]) for line in out.splitlines() if line.startswith("stats ")]
        self.assertEqual(len(printed), 2)
        self.assertEqual(printed[0]["input"], printed[1]["input"])
        stats = printed[1]
        with open(stats_path) as handle:
            self.assertEqual(json.load(handle)["input"], stats["input"])
        counts = stats["input"]
        self.assertEqual((counts["datagrams"], counts["accepted"], counts["bad_token"], counts["bad_size"]),
                         (23, 21, 1, 1))
        self.assertEqual((counts["consecutive"], counts["tick_gaps"], counts["repeats"], counts["history_faults"]),
                         (19, 1, 0, 0))
        self.assertEqual((counts["first_tick"], counts["last_tick"]), (first, first + 25))
        self.assertEqual(counts["first_tick_expected"], first)
        self.assertEqual([r["tick"] for r in stats["records"]], list(range(first, first + 20)) + [first + 25])
        self.assertEqual(stats["hellos"][0]["username"], "tester")

    def test_two_sessions_get_their_own_tokens_and_count_their_ticks_apart(self):
        stats_path = os.path.join(self.dir, "two.json")
        server = GameServerProcess(self.dir, stats=stats_path)
        try:
            socks, welcomes = [], []
            for name in (b"one", b"two"):  # one after the other: sessions are numbered in order
                socks.append(self.hello(server, username=name))
                welcomes.append(p.decode_welcome_payload(read_frames(socks[-1], 4)[0][1]))
            self.assertNotEqual(welcomes[0].session_token, welcomes[1].session_token)
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            for welcome, start in zip(welcomes, (1001, 5000)):
                for tick in range(start, start + 5):
                    udp.sendto(input_datagram(welcome.session_token, tick, 0, start), ("127.0.0.1", server.udp_port))
                    time.sleep(0.005)
            udp.close()
            for sock in socks:
                sock.close()
            wait_for_datagrams(stats_path, 10)
        finally:
            out = server.stop()
        stats = json.loads(out.split("stats ", 1)[1].splitlines()[0])
        counts = stats["input"]
        self.assertEqual((counts["accepted"], counts["consecutive"], counts["tick_gaps"]), (10, 8, 0))
        self.assertEqual([r["session"] for r in stats["records"]], [1] * 5 + [2] * 5)
        self.assertEqual(stats["tcp_connections"], 2)

    def test_failure_options_and_refused_hellos(self):
        cases = [
            ("version 3", ["--access-key", "k" * 18], dict(protocol_version=3), []),
            ("wrong access key", ["--access-key", "secret"], {}, []),
            ("close after welcome", ["--close-after-welcome"], {}, [2]),
            ("wrong chunk hash", ["--wrong-chunk-hash", "0_0_1"], {}, [2, 3, 3, 5]),
        ]
        for name, options, hello, expected in cases:
            with self.subTest(name):
                server = GameServerProcess(self.dir, *options)
                try:
                    sock = self.hello(server, **hello)
                    frames = read_frames(sock, 5, timeout=3)
                    self.assertEqual([t for t, _ in frames], expected)
                    if expected == [2]:
                        sock.settimeout(3)
                        self.assertEqual(sock.recv(1), b"", "closed after the welcome")
                    if len(expected) == 4:
                        for chunk, announced in p.decode_horizon_payload(frames[3][1]).loads:
                            real = parse_chunk(self.read("chunk/%d_%d_%d" % (chunk.x, chunk.y, chunk.z)))[0]
                            self.assertEqual(announced != real, (chunk.x, chunk.y, chunk.z) == (0, 0, 1))
                    sock.close()
                finally:
                    server.stop()


class GameServerWorldModel(WorldDir, unittest.TestCase):
    """The server's view of the player and the entities' chunk owners, without sockets."""

    def test_walking_follows_the_look_and_owners_follow_the_player(self):
        from peers import game_server
        server = game_server.GameServer.__new__(game_server.GameServer)
        server.world = self.world
        session = game_server.Session(token=7, number=1)
        session.position = tuple(self.world["spawn"]["position"])
        quarter_turn = (0.0, 0.70710678, 0.0, 0.70710678)  # yaw 90 degrees: forward is +X
        for tick in range(1001, 1061):
            history = [p.InputState(tick - i, p.INPUT_FORWARD, quarter_turn) if tick - i >= 1001
                       else p.InputState() for i in range(4)]
            server.follow_player(session, history)
        x, _, z = session.position
        self.assertAlmostEqual(x, 32.0 + 6.0, places=4)  # 60 ticks of 1/60 s at 6 m/s
        self.assertAlmostEqual(z, 24.0, places=4)

        def owners(position):
            session.position = position
            delta = p.decode_state_delta(server.state_delta(session, 1.0, 1060))
            return delta.interest_mask, {r.slot_index: r.body.chunk_owner_id for r in delta.changes}

        self.assertEqual(owners((32.0, 1.65, 24.0)), (0b111, {0: 4, 1: 4, 2: 4}))
        self.assertEqual(owners((70.0, 1.65, 24.0)), (0b111, {0: 3, 1: 3, 2: 3}))  # one chunk east
        self.assertEqual(owners((200.0, 1.65, 24.0)), (0, {}))  # out of reach: no interest


class PngWriter(unittest.TestCase):
    @staticmethod
    def decode(data):
        """An independent PNG reader for 8-bit grey or RGB, filter type 0 rows only."""
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        at, chunks = 8, []
        while at < len(data):
            (length,) = struct.unpack_from(">I", data, at)
            kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
            (crc,) = struct.unpack_from(">I", data, at + 8 + length)
            assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
            chunks.append((kind, body))
            at += 12 + length
        assert [k for k, _ in chunks][0] == b"IHDR" and chunks[-1] == (b"IEND", b"")
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
        assert depth == 8 and interlace == 0
        channels = {0: 1, 2: 3}[colour]
        raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
        stride = width * channels + 1
        assert len(raw) == stride * height
        assert all(raw[row * stride] == 0 for row in range(height))
        return width, height, channels, b"".join(raw[row * stride + 1:(row + 1) * stride] for row in range(height))

    def test_colour_and_depth_screenshots_decode_to_their_pixels(self):
        width, height = 7, 3
        bgra = b"".join(bytes((x * 30 + y, y * 70, 255 - x, 255)) for y in range(height) for x in range(width))
        shot = dict(frame=3, kind="color", width=width, height=height, data=bgra)
        w, h, channels, pixels = self.decode(obd_client.screenshot_png(shot))
        self.assertEqual((w, h, channels), (width, height, 3))
        for i in range(width * height):
            self.assertEqual(pixels[3 * i:3 * i + 3], bytes((bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i])))
        grey = bytes(range(0, 240, 10))[:4 * 6]
        w, h, channels, pixels = self.decode(obd_client.screenshot_png(
            dict(frame=3, kind="depth", width=6, height=4, data=grey)))
        self.assertEqual((w, h, channels, pixels), (6, 4, 1, grey))
        with self.assertRaises(ValueError):
            obd_client.screenshot_png(dict(frame=1, kind="color", width=2, height=2, data=b"\0" * 15))


class FakeDebugPort:
    """A scripted debug port: answers each command with the scripted bytes, one per read."""

    def __init__(self, answers):
        self.answers = answers
        self.received = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(10)
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        with conn:
            for answer in self.answers:
                command = conn.recv(2048)
                if not command:
                    return
                self.received.append(command)
                for piece in answer:  # in pieces, as the port's separate writes may arrive
                    conn.sendall(piece)
                    time.sleep(0.002)


class DebugPortClient(unittest.TestCase):
    def test_replies_pushes_and_screenshots_over_a_scripted_port(self):
        pixels = bytes(range(256)) * 3  # 2 x 96 pixels of 4 bytes
        depth = bytes(range(12))
        port = FakeDebugPort([
            [b"push camera pos_x=1 frame=2", b"\n", b"ok", b"\n"],
            [b"objects count=2", b"\n", b"object index=0 draw_count=6 vertex_count=186\n",
             b"push input mouse_delta_x=0", b"\nobject index=1 draw_count=2 vertex_count=72\n"],
            [b"error no screenshot available", b"\n"],
            [b"frame=9 color=96x2 768\n", pixels[:100], pixels[100:]],
            [b"frame=10 depth=4x3 12\n" + depth],
            [b"error unknown command", b"\n"],
        ])
        with tempfile.TemporaryDirectory() as out_dir, obd_client.ObdClient(port.port, timeout=5) as client:
            self.assertEqual(client.command("subscribe camera").lines, ["ok"])
            reply = client.command("query scene objects")
            self.assertEqual(reply.lines[0], "objects count=2")
            self.assertEqual(len(reply.lines), 3)
            self.assertEqual(client.pushes, ["camera pos_x=1 frame=2", "input mouse_delta_x=0"])
            shot = client.screenshot("color", attempts=2, pause=0.01)
            self.assertEqual((shot["frame"], shot["width"], shot["height"], shot["data"]), (9, 96, 2, pixels))
            path = obd_client.save_screenshot(shot, out_dir)
            with open(path, "rb") as handle:
                self.assertEqual(PngWriter.decode(handle.read())[:3], (96, 2, 3))
            grey = client.screenshot("depth")
            self.assertEqual((grey["kind"], grey["data"]), ("depth", depth))
            self.assertFalse(client.command("bogus").ok)
        self.assertEqual(port.received[0], b"subscribe camera\n")
        self.assertEqual(port.received[2:4], [b"query renderer screenshot color\n"] * 2)


class DemoServers(unittest.TestCase):
    def run_servers(self, *extra):
        process = subprocess.Popen([PYTHON, os.path.join(TOOLS, "demo", "demo_servers.py"), "--lifetime", "30", *extra],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
        env, deadline = {}, time.monotonic() + 60
        while True:
            line = read_line(process.stdout, deadline)
            if not line:
                process.kill()
                process.wait(10)
                self.fail("demo servers did not become ready")
            if line.strip() == "ready":
                return process, env
            if "=" in line and not line.startswith(("content:", "game:")):
                name, value = line.strip().split("=", 1)
                env[name] = value

    def stop(self, process):
        process.terminate()
        process.wait(20)
        process.stdout.close()

    def fetch_and_verify(self, env, context=None):
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        url = env["CONTENT_URL"]
        index = urllib.request.urlopen(url + "/content/index", timeout=10, context=context).read()
        signature = urllib.request.urlopen(url + "/content/index.sig", timeout=10, context=context).read()
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(env["CLIENT_INDEX_PUBLIC_KEY"])).verify(signature, index)
        chunk = urllib.request.urlopen(url + "/chunk/0_0_0", timeout=10, context=context).read()
        self.assertEqual(chunk[:12], b"GAME_CHUNK\0\0")

    def test_plain_content_and_a_game_session(self):
        process, env = self.run_servers()
        try:
            self.assertTrue(env["CONTENT_URL"].startswith("http://127.0.0.1:"))
            self.assertNotIn("CLIENT_TRUST_ANCHOR", env)
            self.fetch_and_verify(env)
            host, port = env["GAME_SERVER"].split(":")
            self.assertEqual(host, "127.0.0.1")
            with socket.create_connection((host, int(port)), timeout=10) as sock:
                sock.sendall(p.encode_hello_frame(p.ClientHello(b"u", b"k")))
                welcome = p.decode_welcome_payload(read_frames(sock, 1)[0][1])
                self.assertEqual(welcome.cdn_url[:welcome.cdn_url_length].decode(), env["CONTENT_URL"])
                self.assertEqual(str(welcome.udp_port), env["GAME_UDP_PORT"])
        finally:
            self.stop(process)

    def test_https_content_under_a_test_ca(self):
        with open(os.path.join(TOOLS, "peers", "content_server.py")) as handle:
            if "--tls-cert" not in handle.read():
                self.skipTest("this content server has no TLS option")
        process, env = self.run_servers("--https")
        try:
            self.assertTrue(env["CONTENT_URL"].startswith("https://localhost:"))
            anchor = env["CLIENT_TRUST_ANCHOR"]
            out = subprocess.run(["openssl", "x509", "-in", anchor, "-noout", "-text"], capture_output=True,
                                 text=True, timeout=30).stdout
            self.assertIn("CA:TRUE", out)
            self.fetch_and_verify(env, ssl.create_default_context(cafile=anchor))
        finally:
            self.stop(process)


if __name__ == "__main__":
    unittest.main()
