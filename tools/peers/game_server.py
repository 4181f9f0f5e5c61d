#!/usr/bin/python3
"""The demo game server: the TCP session and the UDP state stream of the game protocol,
for the demo world that tools/demo/demo_world.py wrote.

TCP, one session per connection: reads the client hello (type 1, 131 bytes, version 4,
both lengths at most 64, and the access key when --access-key is given), answers with the
server welcome (a fresh non-zero 64-bit session token, this server's UDP port, the world's
spawn pose, the content URL, the avatar prefab id and hash, the player's colour), one
appearance per coloured dynamic entity and one horizon manifest that loads the world's
3 x 3 chunks with their body hashes; then keeps the connection until the client closes it.

UDP: every datagram is checked as a client input: 107 bytes, magic, type 2, the token of a
session, and ticks: the newest state's tick one above that of the session's previous
datagram, the other three states the three ticks before it (or still empty at the start). The sender's address
learnt from a session's inputs receives state deltas (--delta-rate per second) that move the
world's dynamic entities, positioned against the player's 3 x 3 horizon; the player's
position is followed from the inputs' keys and look (flat walking, 6 m/s, 1/60 s a tick).

Counts and the records of the input datagrams are written as JSON to --stats-file (rewritten
while running and at exit) and printed as one line "stats {...}" on standard output at
exit or on SIGUSR1.

Failure runs: --close-after-welcome closes the connection right after the welcome;
--wrong-chunk-hash SLUG announces that chunk with a wrong hash (repeatable);
--close-after S closes a running session S seconds after its world was sent;
--impossible-frame LENGTH sends a frame header announcing LENGTH payload bytes (more than
the client's receive buffer holds) and a few of them, in place of the world right after the
welcome, or S seconds after the world with --impossible-frame-after S;
--late-manifest S sends, S seconds after the session's first input datagram (the client's
frame loop runs, so its start-up fetches are done), a manifest that loads three chunks the
world does not have (slugs 20_0_20, 21_0_20, 22_0_20);
--extra-entity PREFAB adds a dynamic entity with that prefab id beside the spawn
(repeatable) and --crowd N adds N more with prefab 0, in the free slots after the world's;
--reload-manifest SECONDS sends, that long after the session's first input datagram (or at
once on SIGUSR2), one horizon manifest that unloads the spawn chunk 0_0_0 (which holds the
room) and loads it again, so the client fetches its content once more;
--withhold-chunk SLUG leaves that chunk of the world out of the session's first manifest
(repeatable); the reload manifest then loads the withheld chunks instead, so the client
first hears of them mid-session;
--unload-everything-after SECONDS sends, that long after a session's first input datagram
(the client's frame loop runs), one horizon manifest that unloads every chunk of the world
and loads none, leaving the client with nothing to draw; with --close-after-unload the
connection closes right after it, so the session is lost while no chunk is loaded;
--spawn X,Y,Z puts the player there instead of at the world's spawn (the welcome's position,
the position the session follows from, and the place of --extra-entity's row); the first
manifest still loads the world's own 3 x 3 chunks, so a spawn in another chunk (such as
32,1.65,-32 in the empty chunk 0_0_-1) starts the player at the edge of the loaded world.

Loopback only. --lifetime bounds the run; SIGTERM and SIGINT end it.

  /usr/bin/python3 tools/peers/game_server.py --world DIR --content-url http://127.0.0.1:PORT
prints "listening tcp=PORT udp=PORT" once both sockets are bound.
"""

import argparse
import ipaddress
import json
import math
import os
import secrets
import select
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo import demo_world  # noqa: E402
from oracles import world_raster  # noqa: E402
from gameformats import protocol as p  # noqa: E402

HELLO_TIMEOUT_SECONDS = 10.0
SERVER_TICK_START = 1000
MOVE_SPEED = 6.0
TICK_SECONDS = 1.0 / 60.0
CHUNK_SIZE = demo_world.CHUNK_SIZE
MAX_RECORDS = 20000
SPAWN_EVERY = 30  # every 30th delta re-sends whole entities (a lost spawn heals)
LATE_CHUNKS = ((20, 0, 20), (21, 0, 20), (22, 0, 20))
MAX_ENTITY_SLOTS = 16


def forward_of(q):
    """The unit look direction: +Z turned by the (normalised) orientation."""
    return world_raster.transform(world_raster.pose_matrix((0.0, 0.0, 0.0), q), (0.0, 0.0, 1.0))


def chunk_of(value):
    return int(math.floor(value / CHUNK_SIZE))


def horizon_for(x, y, z):
    return demo_world.horizon(chunk_of(x), chunk_of(y), chunk_of(z))


def entity_pose(entity, seconds):
    """World (x, z) in metres and yaw in degrees of a dynamic entity at a time."""
    path = entity["path"]
    phase = 2 * math.pi * seconds / path["period"]
    if path["kind"] == "circle":
        cx, cz = path["centre"]
        r = path["radius"]
        x, z = cx + r * math.cos(phase), cz + r * math.sin(phase)
        return x, z, math.degrees(math.atan2(-math.sin(phase), math.cos(phase)))  # along the path
    if path["kind"] == "line":
        (x0, z0), (x1, z1) = path["start"], path["end"]
        t = 0.5 - 0.5 * math.cos(phase)
        return x0 + (x1 - x0) * t, z0 + (z1 - z0) * t, 90.0 if math.sin(phase) >= 0 else -90.0
    cx, cz = path["centre"]
    return cx, cz, math.degrees(phase) % 360.0 - 180.0


def hundredths(degrees):
    return max(-32768, min(32767, int(round(degrees * 100))))


class Session:
    def __init__(self, token, number):
        self.token = token
        self.number = number
        self.address = None
        self.position = None     # the player's followed position (x, y, z)
        self.last_tick = None    # newest input tick applied to the position
        self.deltas = 0
        self.closed = False      # the TCP session ended: no more deltas
        self.newest_input = None # newest tick of the session's previous input datagram
        self.first_input_at = None  # monotonic time of the session's first input datagram


class Stats:
    def __init__(self, expected_first_tick):
        # Re-entrant: the SIGUSR1 print may interrupt the main thread's final write.
        self.lock = threading.RLock()
        self.start = time.monotonic()
        self.expected_first_tick = expected_first_tick
        self.data = {
            "tcp_connections": 0,
            "hellos": [],
            "welcomes": 0,
            "manifests": [],
            "input": {"datagrams": 0, "accepted": 0, "bad_size": 0, "malformed": 0,
                      "bad_token": 0, "consecutive": 0, "repeats": 0, "tick_gaps": 0,
                      "history_faults": 0, "first_tick": None, "last_tick": None,
                      "first_tick_expected": expected_first_tick, "keys_seen": 0},
            "records": [],
            "deltas_sent": 0,
            "spawn_deltas": 0,
            "client_address": None,
            "sessions_closed": 0,
        }
        self.dirty = True

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps(self.data))


class GameServer:
    def __init__(self, args, world):
        for host in (args.host,):
            if not ipaddress.ip_address(host).is_loopback:
                raise SystemExit("game server binds loopback addresses only")
        self.args = args
        self.world = world
        self.stop = threading.Event()
        self.reload_now = threading.Event()  # SIGUSR2: send the reload manifest now
        self.stats = Stats(SERVER_TICK_START + 1)
        self.sessions = {}
        self.sessions_lock = threading.Lock()
        self.out_lock = threading.RLock()
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((args.host, args.port))
        self.tcp.listen(8)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.host, args.udp_port))
        self.tcp_port = self.tcp.getsockname()[1]
        self.udp_port = self.udp.getsockname()[1]

    def log(self, text):
        with self.out_lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    # --- TCP ----------------------------------------------------------------------------

    def serve_tcp(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.tcp], [], [], 0.1)
            if not ready:
                continue
            try:
                conn, peer = self.tcp.accept()
            except OSError:
                continue
            with self.stats.lock:
                self.stats.data["tcp_connections"] += 1
                self.stats.dirty = True
            threading.Thread(target=self.session, args=(conn, peer), daemon=True).start()

    def read_exact(self, conn, size, deadline):
        data = b""
        while len(data) < size:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.stop.is_set():
                return None
            conn.settimeout(min(remaining, 0.2))
            try:
                chunk = conn.recv(size - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def check_hello(self, head, payload):
        message_type, length = struct.unpack(">BH", head)
        if message_type != p.TYPE_CLIENT_HELLO:
            return None, "type %d" % message_type
        if length != p.HELLO_PAYLOAD_SIZE or payload is None:
            return None, "length %d" % length
        hello = p.decode_hello_payload(payload)
        if hello.protocol_version != p.PROTOCOL_VERSION:
            return hello, "version %d" % hello.protocol_version
        if hello.username_length > p.TEXT_FIELD_SIZE or hello.access_key_length > p.TEXT_FIELD_SIZE:
            return hello, "length field over 64"
        key = hello.access_key[:hello.access_key_length]
        if self.args.access_key is not None and key != self.args.access_key.encode():
            return hello, "access key"
        return hello, None

    def session(self, conn, peer):
        deadline = time.monotonic() + HELLO_TIMEOUT_SECONDS
        try:
            head = self.read_exact(conn, p.FRAME_HEADER_SIZE, deadline)
            if head is None:
                self.log("hello missing from %s:%d" % peer)
                return
            length = struct.unpack(">H", head[1:3])[0]
            payload = self.read_exact(conn, length, deadline) if length <= p.HELLO_PAYLOAD_SIZE else None
            hello, refusal = self.check_hello(head, payload)
            record = {"accepted": refusal is None, "refusal": refusal}
            if hello is not None:
                record.update(protocol_version=hello.protocol_version,
                              username=hello.username[:min(hello.username_length, 64)].decode("latin-1"),
                              username_length=hello.username_length,
                              access_key_length=hello.access_key_length)
            with self.stats.lock:
                self.stats.data["hellos"].append(record)
                self.stats.dirty = True
            if refusal is not None:
                self.log("hello refused: " + refusal)
                return
            self.log("hello accepted username=%s" % record["username"])
            try:
                session = self.welcome_and_world(conn)
            except OSError as error:
                self.log("client gone before the world was sent: %s" % error)
                return
            if self.args.close_after_welcome:
                self.log("closing after the welcome")
                return
            if self.args.impossible_frame is not None and self.args.impossible_frame_after is None:
                return self.keep(conn, session)
            # Keep the session until the client leaves or the server stops, with the timed
            # faults asked for.
            started = time.monotonic()
            faults = []
            if self.args.impossible_frame is not None:
                faults.append((self.args.impossible_frame_after, self.send_impossible_frame))
            if self.args.close_after is not None:
                faults.append((self.args.close_after, None))
            faults.sort(key=lambda fault: fault[0])
            conn.settimeout(0.2)
            unloaded = False
            late_sent = False
            reload_sent = False
            while not self.stop.is_set():
                if not unloaded and self.since_first_input(session, self.args.unload_everything_after):
                    unloaded = True
                    self.unload_everything(conn)
                    if self.args.close_after_unload:
                        # Closed without reading what the client sent last: it sees a reset.
                        self.log("closing after the unload")
                        self.end_session(session)
                        return
                if not late_sent and self.since_first_input(session, self.args.late_manifest):
                    late_sent = True
                    self.send_late_manifest(conn)
                if not reload_sent and (self.reload_now.is_set() or
                                        self.since_first_input(session, self.args.reload_manifest)):
                    reload_sent = True
                    self.send_reload_manifest(conn)
                while faults and time.monotonic() - started >= faults[0][0]:
                    _, action = faults.pop(0)
                    if action is None:
                        self.log("closing the running session")
                        self.end_session(session)
                        return
                    action(conn)
                if not self.client_stays(conn):
                    break
            self.log("client closed")
            self.end_session(session)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def keep(self, conn, session):
        """Holds a session whose world was not sent until the client leaves."""
        conn.settimeout(0.2)
        while not self.stop.is_set() and self.client_stays(conn):
            pass
        self.log("client closed")
        self.end_session(session)

    def end_session(self, session):
        """No more deltas for the session; the stats file counts it once it is rewritten."""
        session.closed = True
        with self.stats.lock:
            self.stats.data["sessions_closed"] += 1
            self.stats.dirty = True

    @staticmethod
    def client_stays(conn):
        """One read of what the client sends (discarded), bounded by the socket's time-out:
        false once the client has closed or the connection failed."""
        try:
            return bool(conn.recv(4096))
        except socket.timeout:
            return True
        except OSError:
            return False

    def send_impossible_frame(self, conn):
        length = self.args.impossible_frame
        conn.sendall(struct.pack(">BH", p.TYPE_HORIZON, length) + bytes(min(length, 16)))
        self.log("impossible frame length=%d" % length)

    def send_late_manifest(self, conn):
        loads = [(p.ChunkId(*chunk), 0x0BADF00D) for chunk in LATE_CHUNKS]
        conn.sendall(p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(loads=loads))))
        with self.stats.lock:
            self.stats.data["manifests"].append({"loads": len(loads), "wrong": []})
            self.stats.dirty = True
        self.log("late manifest loads=%d" % len(loads))

    def send_reload_manifest(self, conn):
        withheld = self.withheld_chunks()
        if withheld:
            manifest = p.HorizonManifest(
                loads=[(p.ChunkId(*chunk["id"]), chunk["hash"]) for chunk in withheld])
        else:
            spawn = next(chunk for chunk in self.world["chunks"] if tuple(chunk["id"]) == (0, 0, 0))
            chunk = p.ChunkId(*spawn["id"])
            manifest = p.HorizonManifest(loads=[(chunk, spawn["hash"])], unloads=[chunk])
        conn.sendall(p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(manifest)))
        with self.stats.lock:
            self.stats.data["manifests"].append({"loads": len(manifest.loads),
                                                 "unloads": len(manifest.unloads)})
            self.stats.dirty = True
        self.log("reload manifest loads=%d" % len(manifest.loads))

    def withheld_chunks(self):
        """The world's chunks that --withhold-chunk keeps out of the first manifest."""
        slugs = set(self.args.withhold_chunk or [])
        return [chunk for chunk in self.world["chunks"] if chunk["slug"] in slugs]

    def welcome_and_world(self, conn):
        token = secrets.randbits(64) | 1
        with self.sessions_lock:
            number = len(self.sessions) + 1
            session = Session(token, number)
            session.position = tuple(self.world["spawn"]["position"])
            self.sessions[token] = session
        world = self.world
        welcome = p.ServerWelcome(
            session_token=token, udp_port=self.udp_port, server_tick_id=SERVER_TICK_START,
            player_entity_id=world["player_entity_id"],
            position=tuple(world["spawn"]["position"]),
            orientation=tuple(world["spawn"]["orientation"]),
            cdn_url=self.args.content_url.encode(),
            avatar_prefab_id=world["avatar_prefab"]["id"],
            avatar_prefab_hash=world["avatar_prefab"]["hash"],
            color_index=world["color_index"])
        conn.sendall(p.encode_frame(p.TYPE_SERVER_WELCOME, p.encode_welcome_payload(welcome)))
        with self.stats.lock:
            self.stats.data["welcomes"] += 1
            self.stats.dirty = True
        self.log("welcome token=%016x udp=%d" % (token, self.udp_port))
        if self.args.close_after_welcome:
            self.end_session(session)
            return session
        if self.args.impossible_frame is not None and self.args.impossible_frame_after is None:
            self.send_impossible_frame(conn)
            return session
        out = b""
        for entity in world["entities"]:
            if entity["color_index"] is not None:
                out += p.encode_frame(p.TYPE_APPEARANCE, p.encode_appearance_payload(
                    p.Appearance(entity["entity_id"], entity["color_index"])))
        wrong = set(self.args.wrong_chunk_hash or [])
        withheld = self.withheld_chunks()
        loads = []
        for chunk in world["chunks"]:
            if chunk in withheld:
                continue
            h = chunk["hash"] ^ 0x5A5A5A5A if chunk["slug"] in wrong else chunk["hash"]
            loads.append((p.ChunkId(*chunk["id"]), h))
        out += p.encode_frame(p.TYPE_HORIZON, p.encode_horizon_payload(p.HorizonManifest(loads=loads)))
        conn.sendall(out)
        with self.stats.lock:
            self.stats.data["manifests"].append({"loads": len(loads), "wrong": sorted(wrong)})
            self.stats.dirty = True
        self.log("manifest loads=%d" % len(loads))
        return session

    @staticmethod
    def since_first_input(session, after):
        """True once `after` seconds (None: never) have passed since the session's first input."""
        first = session.first_input_at
        return after is not None and first is not None and time.monotonic() - first >= after

    def unload_everything(self, conn):
        unloads = [p.ChunkId(*chunk["id"]) for chunk in self.world["chunks"]]
        conn.sendall(p.encode_frame(p.TYPE_HORIZON,
                                    p.encode_horizon_payload(p.HorizonManifest(unloads=unloads))))
        with self.stats.lock:
            self.stats.data["manifests"].append({"loads": 0, "unloads": len(unloads)})
            self.stats.dirty = True
        self.log("manifest unloads=%d" % len(unloads))

    # --- UDP ----------------------------------------------------------------------------

    def check_input(self, data, address):
        inputs = self.stats.data["input"]
        inputs["datagrams"] += 1
        self.stats.dirty = True
        if len(data) != p.INPUT_DATAGRAM_SIZE:
            inputs["bad_size"] += 1
            return
        try:
            message = p.decode_input_datagram(data)
        except p.ProtocolError:
            inputs["malformed"] += 1
            return
        with self.sessions_lock:
            session = self.sessions.get(message.session_token)
        if session is None:
            inputs["bad_token"] += 1
            return
        inputs["accepted"] += 1
        session.address = address
        if session.first_input_at is None:
            session.first_input_at = time.monotonic()
        self.stats.data["client_address"] = "%s:%d" % address
        newest = message.history[0].tick_id
        previous = session.newest_input
        session.newest_input = newest
        if inputs["first_tick"] is None:
            inputs["first_tick"] = newest
        if previous is None:
            pass  # a session's first datagram
        elif newest == (previous + 1) & 0xFFFFFFFF:
            inputs["consecutive"] += 1
        elif newest == previous:
            inputs["repeats"] += 1
        else:
            inputs["tick_gaps"] += 1
        inputs["last_tick"] = newest
        for i, state in enumerate(message.history[1:], start=1):
            empty = state.tick_id == 0 and state.keys == 0
            if state.tick_id != (newest - i) & 0xFFFFFFFF and not empty:
                inputs["history_faults"] += 1
        inputs["keys_seen"] |= message.history[0].keys
        if len(self.stats.data["records"]) < MAX_RECORDS:
            self.stats.data["records"].append({
                "t": round(time.monotonic() - self.stats.start, 4), "tick": newest,
                "keys": message.history[0].keys, "session": session.number})
        self.follow_player(session, message.history)

    def follow_player(self, session, history):
        """Steps the followed position through every state newer than the last applied."""
        fresh = [s for s in history if session.last_tick is None or s.tick_id > session.last_tick]
        for state in sorted(fresh, key=lambda s: s.tick_id):
            if state.tick_id == 0 and state.keys == 0:
                continue
            mz = (1 if state.keys & p.INPUT_FORWARD else 0) - (1 if state.keys & p.INPUT_BACK else 0)
            mx = (1 if state.keys & p.INPUT_RIGHT else 0) - (1 if state.keys & p.INPUT_LEFT else 0)
            if mx or mz:
                fx, _, fz = forward_of(state.orientation)
                yaw = math.atan2(fx, fz)
                scale = MOVE_SPEED * TICK_SECONDS / math.hypot(mx, mz)
                x, y, z = session.position
                x += (math.sin(yaw) * mz + math.cos(yaw) * mx) * scale
                z += (math.cos(yaw) * mz - math.sin(yaw) * mx) * scale
                session.position = (x, y, z)
            session.last_tick = state.tick_id

    def state_delta(self, session, seconds, tick):
        horizon = horizon_for(*session.position)
        changes, interest = [], 0
        spawn = session.deltas % SPAWN_EVERY == 0
        for entity in self.world["entities"]:
            x, z, yaw = entity_pose(entity, seconds)
            owner = (chunk_of(x), horizon[4][1], chunk_of(z))
            if owner not in horizon:
                continue  # outside the player's horizon: not of interest
            index = horizon.index(owner)
            interest |= 1 << entity["slot"]
            body = p.DynamicEntity(
                entity_id=entity["entity_id"], prefab_id=entity["prefab_id"], chunk_owner_id=index,
                position=(int(round((x - owner[0] * CHUNK_SIZE) * 1000)),
                          entity["eye_mm"] - int(owner[1] * CHUNK_SIZE * 1000),
                          int(round((z - owner[2] * CHUNK_SIZE) * 1000))),
                rotation=(0, hundredths(yaw), 0))
            mask = p.CHANGE_SPAWN if spawn else p.CHANGE_POSE | p.CHANGE_CHUNK_OWNER
            changes.append(p.ChangeRecord(entity["slot"], mask, body))
        session.deltas += 1
        return p.encode_state_delta(p.StateDelta(session_token=session.token, tick_id=tick,
                                                 interest_mask=interest, changes=changes))

    def serve_udp(self):
        interval = 1.0 / self.args.delta_rate if self.args.delta_rate > 0 else None
        next_delta = time.monotonic()
        last_write = 0.0
        while not self.stop.is_set():
            now = time.monotonic()
            timeout = 0.1 if interval is None else max(0.0, min(0.1, next_delta - now))
            ready, _, _ = select.select([self.udp], [], [], timeout)
            if ready:
                try:
                    data, address = self.udp.recvfrom(2048)
                except OSError:
                    data = None
                if data is not None:
                    with self.stats.lock:
                        self.check_input(data, address)
            now = time.monotonic()
            if interval is not None and now >= next_delta:
                next_delta = max(next_delta + interval, now)
                seconds = now - self.stats.start
                tick = SERVER_TICK_START + int(seconds * 60)
                with self.sessions_lock:
                    live = [s for s in self.sessions.values() if s.address is not None and not s.closed]
                for session in live:
                    try:
                        spawn = session.deltas % SPAWN_EVERY == 0
                        self.udp.sendto(self.state_delta(session, seconds, tick), session.address)
                        with self.stats.lock:
                            self.stats.data["deltas_sent"] += 1
                            self.stats.data["spawn_deltas"] += 1 if spawn else 0
                    except OSError:
                        pass
            if self.args.stats_file and now - last_write >= 0.25:
                last_write = now
                self.write_stats()

    def write_stats(self):
        with self.stats.lock:
            if not self.stats.dirty:
                return
            self.stats.dirty = False
            text = json.dumps(self.stats.data)
        temporary = self.args.stats_file + ".tmp"
        with open(temporary, "w") as handle:
            handle.write(text)
        os.replace(temporary, self.args.stats_file)

    def print_stats(self):
        self.log("stats " + json.dumps(self.stats.snapshot()))

    def run(self):
        self.log("listening tcp=%d udp=%d" % (self.tcp_port, self.udp_port))
        threads = [threading.Thread(target=self.serve_tcp, daemon=True),
                   threading.Thread(target=self.serve_udp, daemon=True)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + self.args.lifetime if self.args.lifetime > 0 else None
        while not self.stop.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                self.log("lifetime over")
                break
            self.stop.wait(0.1)
        self.stop.set()
        for thread in threads:
            thread.join(timeout=2.0)
        if self.args.stats_file:
            with self.stats.lock:
                self.stats.dirty = True
            self.write_stats()
        self.print_stats()
        self.tcp.close()
        self.udp.close()


def extra_entities(world, prefabs, crowd):
    """Entities that stand (turning slowly) in a row two metres ahead of the spawn, in the
    slots after the world's own, entity ids from 900."""
    x, y, z = world["spawn"]["position"]
    first_slot = max((e["slot"] for e in world["entities"]), default=-1) + 1
    out = []
    for i, prefab in enumerate(list(prefabs) + [0] * crowd):
        out.append(dict(slot=first_slot + i, entity_id=900 + i, prefab_id=prefab, color_index=None,
                        eye_mm=int(round(y * 1000)),
                        path=dict(kind="spin", centre=(x - 4.0 + 0.6 * i, z + 2.0), period=20.0)))
    return out


def spawn_position(text):
    """X,Y,Z in metres, each finite."""
    try:
        values = tuple(float(value) for value in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 3 or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError("X,Y,Z in metres expected: %r" % text)
    return values


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world", required=True, help="directory written by demo_world.py")
    parser.add_argument("--content-url", required=True,
                        help="the content server's URL for the welcome (at most 128 bytes)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one")
    parser.add_argument("--udp-port", type=int, default=0, help="UDP port; 0 picks a free one")
    parser.add_argument("--access-key", help="refuse hellos whose access key differs")
    parser.add_argument("--close-after-welcome", action="store_true")
    parser.add_argument("--wrong-chunk-hash", action="append", metavar="SLUG",
                        help="announce chunk SLUG (such as 0_0_1) with a wrong hash")
    parser.add_argument("--unload-everything-after", type=float, metavar="SECONDS",
                        help="unload every chunk this long after the session's first input")
    parser.add_argument("--close-after-unload", action="store_true",
                        help="close the session right after --unload-everything-after's unload")
    parser.add_argument("--close-after", type=float, metavar="SECONDS",
                        help="close a running session this long after its world was sent")
    parser.add_argument("--impossible-frame", type=int, metavar="LENGTH",
                        help="send a frame header announcing LENGTH payload bytes (at most 65535)")
    parser.add_argument("--impossible-frame-after", type=float, metavar="SECONDS",
                        help="send it this long after the world instead of in its place")
    parser.add_argument("--late-manifest", type=float, metavar="SECONDS",
                        help="load three chunks the world lacks this long after the world")
    parser.add_argument("--reload-manifest", type=float, metavar="SECONDS",
                        help="unload and load again the spawn chunk this long after the first input")
    parser.add_argument("--withhold-chunk", action="append", metavar="SLUG",
                        help="leave chunk SLUG out of the first manifest; the reload loads it")
    parser.add_argument("--spawn", type=spawn_position, metavar="X,Y,Z",
                        help="the player's start position in metres, in place of the world's")
    parser.add_argument("--extra-entity", type=int, action="append", metavar="PREFAB",
                        help="a dynamic entity with this prefab id beside the spawn (repeatable)")
    parser.add_argument("--crowd", type=int, default=0, metavar="N",
                        help="N more dynamic entities with prefab 0 beside the spawn")
    parser.add_argument("--delta-rate", type=float, default=30.0, help="state deltas per second")
    parser.add_argument("--lifetime", type=float, default=0.0, help="seconds to run; 0: until stopped")
    parser.add_argument("--stats-file", help="JSON counts and records of the input datagrams")
    args = parser.parse_args(argv)
    if len(args.content_url.encode()) > p.CDN_URL_FIELD_SIZE:
        parser.error("content URL longer than 128 bytes")
    if args.close_after_unload and args.unload_everything_after is None:
        parser.error("--close-after-unload goes with --unload-everything-after")
    if args.impossible_frame is not None and not 0 <= args.impossible_frame <= 0xFFFF:
        parser.error("--impossible-frame takes 0 to 65535")
    with open(os.path.join(args.world, "world.json")) as handle:
        world = json.load(handle)
    if args.spawn is not None:
        world["spawn"]["position"] = list(args.spawn)
    world["entities"] = world["entities"] + extra_entities(world, args.extra_entity or [], args.crowd)
    if len(world["entities"]) > MAX_ENTITY_SLOTS:
        parser.error("more than %d dynamic entities" % MAX_ENTITY_SLOTS)

    server = GameServer(args, world)
    signal.signal(signal.SIGTERM, lambda *_: server.stop.set())
    signal.signal(signal.SIGINT, lambda *_: server.stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: server.print_stats())
    signal.signal(signal.SIGUSR2, lambda *_: server.reload_now.set())
    server.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
