#!/usr/bin/python3
"""A client of the running game client's debug port: sends commands, prints the replies,
and saves screenshots as PNG files.

The port takes one command per read and answers each with one line, a header line and a
known number of lines ("objects count=N", "matrix ... count=4", ...), or a header line
"frame=F color=WxH N" / "frame=F depth=WxH N" followed by N raw bytes. Lines beginning
"push " are subscription pushes; they may come at any time and are kept apart.

Colour screenshots arrive as the swapchain's BGRA bytes, rows from the top, and are saved as
8-bit RGB PNG files; depth screenshots arrive as grey bytes (nearest white) and are saved as
8-bit grey PNG files. The PNG writer uses zlib and CRC-32 from the standard library.

  /usr/bin/python3 tools/peers/obd_client.py [--port 1962] [--out-dir DIR] COMMAND...

Each COMMAND is one command line ("query camera", "input key w down", "query renderer
screenshot color"); "wait SECONDS" pauses here without sending anything, and "pushes
SECONDS" prints the pushes that arrive in that time. A screenshot command that finds no
finished capture yet is retried a few times. Only loopback addresses; every wait is bounded.
"""

import argparse
import ipaddress
import os
import re
import socket
import struct
import sys
import time
import zlib

DEFAULT_PORT = 1962
COUNTED_REPLIES = {"objects", "instances", "matrix", "vertices", "mvp", "draws"}
SCREENSHOT_HEADER = re.compile(rb"^frame=(\d+) (color|depth)=(\d+)x(\d+) (\d+)$")
MAX_SCREENSHOT_BYTES = 4 * 8192 * 8192


class ObdError(Exception):
    """The port did not answer as expected (closed, timed out, malformed header)."""


class Reply:
    def __init__(self, lines, screenshot=None):
        self.lines = lines            # text lines without the newline
        self.screenshot = screenshot  # None, or dict(frame, kind, width, height, data)

    @property
    def ok(self):
        return bool(self.lines) and not self.lines[0].startswith("error ")


class ObdClient:
    def __init__(self, port=DEFAULT_PORT, host="127.0.0.1", timeout=10.0):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("the debug port is reached on loopback only")
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.pushes = []

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise ObdError("timed out waiting for the debug port")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout as error:
            raise ObdError("timed out waiting for the debug port") from error
        if not data:
            raise ObdError("the debug port closed the connection")
        self.buffer += data

    def _raw_line(self, deadline):
        while b"\n" not in self.buffer:
            self._fill(deadline)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def _line(self, deadline):
        """The next reply line; pushes met on the way are kept in `pushes`."""
        while True:
            line = self._raw_line(deadline)
            if line.startswith(b"push "):
                self.pushes.append(line[5:].decode("latin-1"))
                continue
            return line

    def _bytes(self, size, deadline):
        while len(self.buffer) < size:
            self._fill(deadline)
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def command(self, text, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        self.sock.sendall(text.encode("latin-1") + b"\n")
        first = self._line(deadline)
        match = SCREENSHOT_HEADER.match(first)
        if match:
            frame, kind, width, height, size = match.groups()
            size = int(size)
            if size > MAX_SCREENSHOT_BYTES:
                raise ObdError("screenshot of %d bytes refused" % size)
            data = self._bytes(size, deadline)
            shot = dict(frame=int(frame), kind=kind.decode(), width=int(width), height=int(height),
                        data=data)
            return Reply([first.decode("latin-1")], shot)
        lines = [first.decode("latin-1")]
        words = lines[0].split(" ")
        counted = re.search(r" count=(\d+)$", lines[0])
        if words[0] in COUNTED_REPLIES and counted:
            lines += [self._line(deadline).decode("latin-1") for _ in range(int(counted.group(1)))]
        return Reply(lines)

    def wait_pushes(self, seconds):
        """Collects the pushes that arrive within `seconds`; returns the new ones."""
        start = len(self.pushes)
        deadline = time.monotonic() + seconds
        while True:
            while b"\n" in self.buffer:
                line = self._raw_line(deadline + 1)
                if line.startswith(b"push "):
                    self.pushes.append(line[5:].decode("latin-1"))
            try:
                self._fill(deadline)
            except ObdError:
                break
        return self.pushes[start:]

    def screenshot(self, kind="color", attempts=20, pause=0.05):
        """The last drawn frame's capture, retried while none has finished yet."""
        for _ in range(attempts):
            reply = self.command("query renderer screenshot " + kind)
            if reply.screenshot is not None:
                return reply.screenshot
            if reply.lines[0] != "error no screenshot available":
                raise ObdError(reply.lines[0])
            time.sleep(pause)
        raise ObdError("no screenshot available after %d attempts" % attempts)


# --- PNG --------------------------------------------------------------------------------

def _chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_bytes(width, height, pixels, channels):
    """An 8-bit PNG of `channels` 1 (grey) or 3 (RGB); pixels row by row from the top."""
    if len(pixels) != width * height * channels:
        raise ValueError("pixel data does not match %dx%dx%d" % (width, height, channels))
    colour_type = {1: 0, 3: 2}[channels]
    stride = width * channels
    raw = b"".join(b"\x00" + pixels[row * stride:(row + 1) * stride] for row in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw, 6))
            + _chunk(b"IEND", b""))


def bgra_to_rgb(data):
    out = bytearray(len(data) // 4 * 3)
    out[0::3] = data[2::4]
    out[1::3] = data[1::4]
    out[2::3] = data[0::4]
    return bytes(out)


def screenshot_png(shot):
    if shot["kind"] == "color":
        if len(shot["data"]) != shot["width"] * shot["height"] * 4:
            raise ValueError("colour capture is not 4 bytes a pixel")
        return png_bytes(shot["width"], shot["height"], bgra_to_rgb(shot["data"]), 3)
    return png_bytes(shot["width"], shot["height"], shot["data"], 1)


def save_screenshot(shot, out_dir):
    path = os.path.join(out_dir, "frame-%d-%s.png" % (shot["frame"], shot["kind"]))
    with open(path, "wb") as handle:
        handle.write(screenshot_png(shot))
    return path


def run(client, commands, out_dir, out=sys.stdout, screenshot_attempts=20):
    for text in commands:
        words = text.split()
        if words and words[0] == "wait" and len(words) == 2:
            time.sleep(min(float(words[1]), 60.0))
            continue
        if words and words[0] == "pushes" and len(words) == 2:
            for push in client.wait_pushes(min(float(words[1]), 60.0)):
                out.write("push " + push + "\n")
            continue
        if words[:3] == ["query", "renderer", "screenshot"] and len(words) == 4 and \
                words[3] in ("color", "depth"):
            shot = client.screenshot(words[3], attempts=screenshot_attempts)
            out.write("frame=%d %s=%dx%d %d\n" % (shot["frame"], shot["kind"], shot["width"],
                                                 shot["height"], len(shot["data"])))
            out.write("saved " + save_screenshot(shot, out_dir) + "\n")
            continue
        reply = client.command(text)
        for push in client.pushes:
            out.write("push " + push + "\n")
        client.pushes.clear()
        out.write("\n".join(reply.lines) + "\n")
        out.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for a reply")
    parser.add_argument("--connect-timeout", type=float, default=10.0,
                        help="seconds to keep trying to connect while the client starts")
    parser.add_argument("--out-dir", default=".", help="where screenshots are saved")
    parser.add_argument("--screenshot-attempts", type=int, default=20,
                        help="tries, 50 ms apart, while no finished capture is there yet")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args(argv)

    deadline = time.monotonic() + args.connect_timeout
    while True:
        try:
            client = ObdClient(args.port, args.host, args.timeout)
            break
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                print("error: debug port %d not reachable" % args.port, file=sys.stderr)
                return 1
            time.sleep(0.1)
    try:
        with client:
            run(client, args.commands, args.out_dir,
                screenshot_attempts=max(1, min(args.screenshot_attempts, 1200)))
    except ObdError as error:
        print("error: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
