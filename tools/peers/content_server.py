#!/usr/bin/python3
"""A small HTTP/1.1 content server for tests and the demo world.

Serves files from a directory and bodies held in memory, one response per connection
("Connection: close"), and prints one line per request on standard output. It can
misbehave on demand, for the whole server (--mode) or per request (a "mode=" query
parameter, which is stripped before the path is looked up):

  normal             status 200 with Content-Length
  no-length          no Content-Length; the close ends the body
  close-mid-body     declares the full length, sends half the body, closes
  reset              reads the request, then resets the connection (nothing sent)
  reset-mid-body     declares the full length, sends half the body, then resets
  oversized-headers  200 with about 64 KiB of filler header lines before the body
  x-content-length   an "X-Content-Length: 1" line before the real Content-Length
  stall-<ms>         waits that many milliseconds (at most 30000) before answering
  status-<code>      answers with that status code and the body
  bare-lf            ends the header lines with LF only
  http10             an "HTTP/1.0 200 OK" status line
  keep-open          status 200 with Content-Length, then the connection stays open 15 s
  reset-after-body   status 200 with Content-Length and the whole body, then a reset
  chunked            the body in 1000-byte chunks (Transfer-Encoding: chunked)
  chunked-bad        chunked framing with a size line that is not hexadecimal
  gzip-coding        "Transfer-Encoding: gzip" (a coding the client does not take)
  trickle-<ms>       the response one byte every <ms> milliseconds
  silent             reads the request and never answers (the connection is held until
                     the client closes it, at most 60 s)

With --fault MODE --fault-from PATH the server turns bad mid-session: requests are served
normally until the first one for PATH, and that one and every later one is answered in MODE
(a "mode=" query parameter still wins). With --fault-count N only N requests are answered in
MODE, that one and the N - 1 after it; then the server recovers and serves normally again,
or, with --fault-then MODE2, answers every later request (whatever its path) in MODE2: a
server silent for a while that comes back slow is --fault silent --fault-count 3
--fault-then stall-4000.
With --fault-skip K the first K requests for PATH are served normally and the fault begins
at the next one. With --fault-only only requests for PATH are answered in MODE (and counted
by --fault-count); every other path is served normally throughout. --fault-from may be
given more than once: the fault begins at the first request for any of its paths (--fault-skip
counts requests for all of them), and --fault-only faults each of them.

With --tls-cert and --tls-key (PEM; the certificate file may hold the chain) every
connection is TLS 1.3 through Python's ssl module, and close_notify follows a response.

Only loopback addresses are accepted for --host. Standard library only.

  /usr/bin/python3 tools/peers/content_server.py --port 0 --root DIR \
      --text /hello=world --pattern /big=262144
"""

import argparse
import ipaddress
import os
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

MAX_REQUEST_HEAD = 16384
MAX_STALL_MS = 30000
RESET_AFTER_BODY_WAIT_S = 10
SILENT_HOLD_S = 60

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           304: "Not Modified", 400: "Bad Request", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}


def pattern_bytes(size, seed=0):
    """Deterministic filler: every byte value occurs, nothing repeats with a short period."""
    out = bytearray(size)
    state = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


class ContentStore:
    """Bodies by URL path: in memory first, then files under the root directory."""

    def __init__(self, root=None, memory=None):
        self.root = os.path.realpath(root) if root else None
        self.memory = dict(memory or {})
        self.lock = threading.Lock()

    def put(self, path, body):
        with self.lock:
            self.memory[path] = bytes(body)

    def get(self, path):
        with self.lock:
            if path in self.memory:
                return self.memory[path]
        if self.root is None:
            return None
        relative = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(self.root, relative))
        # Never outside the root, however the path is spelled.
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as handle:
            return handle.read()


def split_mode(target, default_mode):
    parsed = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(parsed.query)
    mode = query.get("mode", [default_mode])[0]
    return parsed.path, mode


def status_line(code, version="HTTP/1.1"):
    return "%s %d %s\r\n" % (version, code, REASONS.get(code, "Status"))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        if self.server.ssl_context is not None:
            try:
                conn = self.server.ssl_context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError) as error:
                self.server.log("tls-failed %s" % type(error).__name__)
                return
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < MAX_REQUEST_HEAD:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                head += chunk
        except OSError:
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.server.log("request %s" % line)
        parts = line.split(" ")
        if len(parts) != 3 or parts[0] != "GET" or b"\r\n\r\n" not in head:
            self.send(conn, status_line(400).encode() + b"Content-Length: 0\r\n"
                      b"Connection: close\r\n\r\n")
            return
        path, mode = split_mode(parts[1], None)
        mode = self.server.mode_for(path) if mode is None else mode
        body = self.server.store.get(path)
        code = 200
        if body is None:
            code, body = 404, b"not found\n"
        try:
            self.respond(conn, mode, code, body)
        except OSError:
            pass

    @staticmethod
    def send(conn, data):
        try:
            conn.sendall(data)
        except OSError:
            pass

    @staticmethod
    def reset(conn):
        # Linger with a zero time-out: the close sends a reset instead of a FIN.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def respond(self, conn, mode, code, body):
        version = "HTTP/1.1"
        eol = "\r\n"
        extra = ""
        with_length = True
        if mode.startswith("stall-"):
            time.sleep(min(int(mode[6:]), MAX_STALL_MS) / 1000.0)
        elif mode.startswith("status-") and code == 200:
            code = int(mode[7:])
        elif mode == "reset":
            self.reset(conn)
            return
        elif mode == "no-length":
            with_length = False
        elif mode == "oversized-headers":
            extra = "".join("X-Filler-%04d: %s\r\n" % (i, "f" * 48) for i in range(1100))
        elif mode == "x-content-length":
            extra = "X-Content-Length: 1\r\n"
        elif mode == "bare-lf":
            eol = "\n"
        elif mode == "http10":
            version = "HTTP/1.0"
        elif mode in ("chunked", "chunked-bad"):
            with_length = False
            extra = "Transfer-Encoding: chunked\r\n"
            pieces = [body[i:i + 1000] for i in range(0, len(body), 1000)]
            body = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
            if mode == "chunked-bad":
                body = b"zz\r\n" + body
        elif mode == "gzip-coding":
            extra = "Transfer-Encoding: gzip\r\n"
            with_length = False
        elif mode.startswith("trickle-"):
            pass
        elif mode == "silent":
            select.select([conn], [], [], SILENT_HOLD_S)
            return
        elif mode not in ("normal", "close-mid-body", "reset-mid-body", "keep-open",
                          "reset-after-body"):
            code, body = 400, b"unknown mode\n"
        head = status_line(code, version).replace("\r\n", eol)
        head += extra.replace("\r\n", eol)
        head += "Content-Type: application/octet-stream" + eol
        if with_length:
            head += "Content-Length: %d%s" % (len(body), eol)
        head += "Connection: close" + eol + eol
        if mode in ("close-mid-body", "reset-mid-body"):
            conn.sendall(head.encode("latin-1") + body[: len(body) // 2])
            if mode == "reset-mid-body":
                time.sleep(0.05)
                self.reset(conn)
            return
        if mode.startswith("trickle-"):
            for byte in head.encode("latin-1") + body:
                conn.sendall(bytes([byte]))
                time.sleep(min(int(mode[8:]), MAX_STALL_MS) / 1000.0)
            return
        conn.sendall(head.encode("latin-1") + body)
        if mode == "keep-open":
            time.sleep(15)
            return
        if mode == "reset-after-body":
            # Reset only once the client has closed (or after a bound): a reset that overtakes
            # unread data makes the kernel discard it, which would turn a complete response
            # into a lost one at random.
            select.select([conn], [], [], RESET_AFTER_BODY_WAIT_S)
            self.reset(conn)
            return
        try:
            if isinstance(conn, ssl.SSLSocket):
                conn.unwrap()
            else:
                conn.shutdown(socket.SHUT_WR)
        except (OSError, ValueError):
            pass


class ContentServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host, port, store, default_mode="normal", log_stream=None,
                 ssl_context=None, fault_mode=None, fault_from=None, fault_count=None,
                 fault_skip=0, fault_only=False, fault_then=None):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("content server binds loopback addresses only")
        self.store = store
        self.ssl_context = ssl_context
        self.default_mode = default_mode
        self.fault_mode = fault_mode
        # The paths that start the fault (and, with fault_only, the only ones faulted).
        self.fault_from = set([fault_from] if isinstance(fault_from, str) else fault_from or ())
        self.faulted = False
        self.faults_left = fault_count  # None: no end
        self.fault_skip = fault_skip  # requests for the fault path still served normally
        self.fault_only = fault_only
        self.fault_then = fault_then  # every request's mode once the counted faults are spent
        self.fault_lock = threading.Lock()
        self.log_stream = log_stream or sys.stdout
        self.log_lock = threading.Lock()
        super().__init__((host, port), Handler)

    def log(self, text):
        with self.log_lock:
            self.log_stream.write(text + "\n")
            self.log_stream.flush()

    def mode_for(self, path):
        """The mode of a request without its own: the fault mode once the fault path has
        been asked for (while faults are left), the default mode before, and after them the
        --fault-then mode if there is one, else the default."""
        if self.fault_mode is None:
            return self.default_mode
        with self.fault_lock:
            if path in self.fault_from and not self.faulted:
                if self.fault_skip > 0:
                    self.fault_skip -= 1
                    return self.default_mode
                self.faulted = True
                self.log("fault %s from %s" % (self.fault_mode, path))
            if not self.faulted:
                return self.default_mode
            if self.faults_left == 0:
                return self.fault_then or self.default_mode
            if self.fault_only and path not in self.fault_from:
                return self.default_mode
            if self.faults_left is not None:
                self.faults_left -= 1
                if self.faults_left == 0:
                    self.log("fault ends after %s" % path)
            return self.fault_mode

    @property
    def port(self):
        return self.server_address[1]


def parse_memory(items, make):
    out = {}
    for item in items or []:
        path, _, value = item.partition("=")
        if not path.startswith("/"):
            raise SystemExit("path must start with '/': %s" % item)
        out[path] = make(value)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--root", help="directory whose files are served")
    parser.add_argument("--text", action="append", metavar="PATH=TEXT",
                        help="serve TEXT (UTF-8) at PATH")
    parser.add_argument("--pattern", action="append", metavar="PATH=SIZE",
                        help="serve SIZE deterministic pattern bytes at PATH")
    parser.add_argument("--mode", default="normal", help="default behaviour of every response")
    parser.add_argument("--fault", metavar="MODE", help="the mode of every response from --fault-from on")
    parser.add_argument("--fault-from", metavar="PATH", action="append",
                        help="the first request answered in the fault mode (repeatable)")
    parser.add_argument("--fault-count", type=int, metavar="N",
                        help="answer only N requests in the fault mode, then recover")
    parser.add_argument("--fault-skip", type=int, default=0, metavar="K",
                        help="serve the first K requests for --fault-from normally")
    parser.add_argument("--fault-only", action="store_true",
                        help="fault only the requests for --fault-from, serve every other path")
    parser.add_argument("--fault-then", metavar="MODE",
                        help="with --fault-count: every response's mode once the faults are spent")
    parser.add_argument("--tls-cert", help="PEM certificate chain, leaf first: serve TLS")
    parser.add_argument("--tls-key", help="PEM private key of the leaf")
    args = parser.parse_args(argv)
    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(args.tls_cert, args.tls_key)

    memory = parse_memory(args.text, lambda v: v.encode("utf-8"))
    memory.update(parse_memory(args.pattern, lambda v: pattern_bytes(int(v))))
    if (args.fault is None) != (args.fault_from is None):
        parser.error("--fault and --fault-from go together")
    if args.fault_count is not None and (args.fault is None or args.fault_count < 1):
        parser.error("--fault-count takes a positive count and goes with --fault")
    if (args.fault_skip != 0 or args.fault_only) and (args.fault is None or args.fault_skip < 0):
        parser.error("--fault-skip takes a count of at least 0; both go with --fault")
    if args.fault_then is not None and args.fault_count is None:
        parser.error("--fault-then goes with --fault-count")
    server = ContentServer(args.host, args.port, ContentStore(args.root, memory), args.mode,
                           ssl_context=context, fault_mode=args.fault, fault_from=args.fault_from,
                           fault_count=args.fault_count, fault_skip=args.fault_skip,
                           fault_only=args.fault_only, fault_then=args.fault_then)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.log("listening %s %d" % (args.host, server.port))
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
