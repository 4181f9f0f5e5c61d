#!/usr/bin/python3
"""Starts the demo world's two servers on loopback: the content server
(tools/peers/content_server.py) serving a world written by tools/demo/demo_world.py, and the
game server (tools/peers/game_server.py) whose welcome points at it; prints what the client needs, then waits.

Printed once both are up, one "NAME=VALUE" line each (also written to --env-file):
    CLIENT_INDEX_PUBLIC_KEY  the index signing key's public half, 64 hex digits
    CLIENT_TRUST_ANCHOR      with --https: the test root certificate (PEM)
    GAME_SERVER              127.0.0.1:PORT, for the client's --server-url
    GAME_UDP_PORT, CONTENT_URL
then the line "ready". The children's own lines follow, prefixed "content: " and "game: ".

With --https the content is served over TLS 1.3 under a test CA made now with the openssl
CLI: an RSA root and intermediate (CA:TRUE) and a leaf for localhost (SAN DNS:localhost and
IP:127.0.0.1); the content URL is then https://localhost:PORT.

SIGINT and SIGTERM stop both children by process id (then remove what this run made);
so does either child ending, and --lifetime.

  /usr/bin/python3 tools/demo/demo_servers.py [--https] [--world DIR] [--lifetime S]
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
START_TIMEOUT_SECONDS = 15.0
STOP_TIMEOUT_SECONDS = 5.0

sys.path.insert(0, TOOLS)

from demo import demo_world  # noqa: E402


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(directory):
    """Root, intermediate and localhost leaf; returns (root.pem, chain.pem, leaf.key)."""
    extensions = os.path.join(directory, "extensions.cnf")
    with open(extensions, "w") as handle:
        handle.write(
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[intermediate]\nbasicConstraints=critical,CA:TRUE,pathlen:0\n"
            "keyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[leaf]\nbasicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    for name in ("root", "intermediate", "leaf"):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", name + ".key", cwd=directory)
    openssl("req", "-new", "-x509", "-key", "root.key", "-sha256", "-days", "30",
            "-subj", "/CN=Demo Test Root", "-extensions", "ca", "-config", extensions,
            "-out", "root.pem", cwd=directory)
    for name, issuer, subject, section in (("intermediate", "root", "/CN=Demo Test Intermediate",
                                            "intermediate"),
                                           ("leaf", "intermediate", "/CN=localhost", "leaf")):
        openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr",
                cwd=directory)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
                "-CAkey", issuer + ".key", "-CAcreateserial", "-sha256", "-days", "30",
                "-extfile", extensions, "-extensions", section, "-out", name + ".pem",
                cwd=directory)
    chain = os.path.join(directory, "chain.pem")
    with open(chain, "w") as out:
        for name in ("leaf", "intermediate"):
            with open(os.path.join(directory, name + ".pem")) as handle:
                out.write(handle.read())
    return os.path.join(directory, "root.pem"), chain, os.path.join(directory, "leaf.key")


class Child:
    """A child process whose first line announces it is ready; later lines are relayed."""

    def __init__(self, name, argv, out_lock):
        self.name = name
        self.out_lock = out_lock
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, bufsize=0)

    def first_line(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("%s server did not start in %.0f s" % (self.name, timeout))
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if ready:
                byte = self.process.stdout.read(1)
                if not byte:
                    raise RuntimeError("%s server ended before it was ready: %s"
                                       % (self.name, line.decode("latin-1", "replace")))
                line += byte
        return line.decode("latin-1").strip()

    def relay(self):
        for line in iter(self.process.stdout.readline, b""):
            with self.out_lock:
                sys.stdout.write("%s: %s" % (self.name, line.decode("latin-1", "replace")))
                sys.stdout.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT_SECONDS)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world", help="world directory to write (default: a temporary one)")
    parser.add_argument("--https", action="store_true", help="serve the content over TLS")
    parser.add_argument("--content-port", type=int, default=0)
    parser.add_argument("--game-port", type=int, default=0)
    parser.add_argument("--other-signing-key", action="store_true",
                        help="sign the index with a key other than the announced one")
    parser.add_argument("--close-after-welcome", action="store_true")
    parser.add_argument("--wrong-chunk-hash", action="append", metavar="SLUG")
    parser.add_argument("--access-key")
    parser.add_argument("--stats-file", help="the game server's input datagram counts (JSON)")
    parser.add_argument("--lifetime", type=float, default=0.0, help="seconds; 0: until stopped")
    parser.add_argument("--env-file", help="also write the NAME=VALUE lines here")
    parser.add_argument("--content-server", default=os.path.join(TOOLS, "peers", "content_server.py"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    scratch = tempfile.mkdtemp(prefix="demo-servers-")
    children = []
    out_lock = threading.Lock()
    try:
        world_dir = args.world or os.path.join(scratch, "world")
        os.makedirs(world_dir, exist_ok=True)
        world = demo_world.write_world(world_dir, args.other_signing_key)

        content_argv = [PYTHON, args.content_server, "--host", "127.0.0.1",
                        "--port", str(args.content_port), "--root", world_dir]
        trust_anchor = None
        if args.https:
            trust_anchor, chain, key = make_test_ca(scratch)
            content_argv += ["--tls-cert", chain, "--tls-key", key]
        content = Child("content", content_argv, out_lock)
        children.append(content)
        line = content.first_line(START_TIMEOUT_SECONDS)
        words = line.split()
        if len(words) != 3 or words[0] != "listening":
            raise RuntimeError("content server: unexpected first line: " + line)
        content_port = int(words[2])
        content_url = ("https://localhost:%d" if args.https else "http://127.0.0.1:%d") % content_port

        game_argv = [PYTHON, os.path.join(TOOLS, "peers", "game_server.py"), "--world", world_dir,
                     "--content-url", content_url, "--port", str(args.game_port)]
        if args.close_after_welcome:
            game_argv.append("--close-after-welcome")
        for slug in args.wrong_chunk_hash or []:
            game_argv += ["--wrong-chunk-hash", slug]
        if args.access_key is not None:
            game_argv += ["--access-key", args.access_key]
        if args.stats_file:
            game_argv += ["--stats-file", args.stats_file]
        if args.lifetime > 0:
            game_argv += ["--lifetime", str(args.lifetime)]
        game = Child("game", game_argv, out_lock)
        children.append(game)
        line = game.first_line(START_TIMEOUT_SECONDS)
        if not line.startswith("listening tcp="):
            raise RuntimeError("game server: unexpected first line: " + line)
        ports = dict(word.split("=") for word in line.split()[1:])

        env = [("CLIENT_INDEX_PUBLIC_KEY", world["public_key"])]
        if trust_anchor:
            env.append(("CLIENT_TRUST_ANCHOR", trust_anchor))
        env += [("GAME_SERVER", "127.0.0.1:%s" % ports["tcp"]), ("GAME_UDP_PORT", ports["udp"]),
                ("CONTENT_URL", content_url)]
        text = "".join("%s=%s\n" % pair for pair in env)
        if args.env_file:
            with open(args.env_file, "w") as handle:
                handle.write(text)
        with out_lock:
            sys.stdout.write(text + "ready\n")
            sys.stdout.flush()
        for child in children:
            threading.Thread(target=child.relay, daemon=True).start()

        deadline = time.monotonic() + args.lifetime + 2.0 if args.lifetime > 0 else None
        while not stop.is_set():
            if any(child.process.poll() is not None for child in children):
                break
            if deadline is not None and time.monotonic() >= deadline:
                break
            stop.wait(0.1)
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        print("error: %s" % error, file=sys.stderr)
        return 1
    finally:
        for child in reversed(children):
            child.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
