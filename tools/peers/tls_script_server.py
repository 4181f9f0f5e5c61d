#!/usr/bin/python3
"""A scripted TLS 1.3 server for tests: TLS_AES_128_GCM_SHA256 on x25519 with an RSA
certificate, written from RFC 8446 with python3-cryptography for the primitives. It serves
one HTTP response per connection and can frame the handshake in ways no real server
produces on demand (--scenario):

  normal            EncryptedExtensions..Finished in one record, response, close_notify
  records-each      each server handshake message in a record of its own
  ccs               a change_cipher_spec record before the ServerHello and another
                    before the encrypted flight (one more than a server may send)
  ccs-once          one change_cipher_spec record after the ServerHello
  ccs-other-byte    one change_cipher_spec record holding 02 instead of 01
  ccs-after-finished  a change_cipher_spec record after the handshake, before the response
  ccs-storm         change_cipher_spec records after the ServerHello, without end
  protected-ccs-storm  protected records of inner type change_cipher_spec in place of the
                    flight, without end
  empty-flight-<n>  n protected handshake records with no content before the flight
  empty-storm       protected handshake records with no content in place of the flight,
                    without end
  silent            reads the ClientHello and then sends nothing for --hold seconds
  silent-after-handshake  completes the handshake, reads the request, then sends nothing
                    for --hold seconds
  ccs-in-flight     a protected record of inner type change_cipher_spec inside the flight
  ccs-between       each flight message in its own record, a plaintext change_cipher_spec
                    record before each
  split-hello       the ServerHello split over two records
  hello-with-next   the ServerHello and another message in one record
  retry             a HelloRetryRequest instead of a ServerHello
  oversize-flight   an EncryptedExtensions so large the flight exceeds 20480 bytes
  zero-share        a key share that gives the all-zero X25519 secret
  bad-finished      the server Finished with one bit flipped
  request-cert      a CertificateRequest between EncryptedExtensions and Certificate
  ticket-after      a NewSessionTicket in the flight's record after the Finished
  other-key         a CertificateVerify made by another RSA key
  pkcs1             a CertificateVerify with rsa_pkcs1_sha256
  bad-tag           the response's second record has a flipped tag
  key-update        a KeyUpdate before the response, which then uses the new keys
  no-close-notify   a response without Content-Length, then a TCP close, no alert
  close-notify      a response without Content-Length ended by close_notify
  ticket-then-data  a NewSessionTicket, then the response
  tickets-<n>       n NewSessionTickets, each in its own record, then the response
  keep-open         a response with Content-Length, then the connection stays open
  chunked           a chunked response, then close_notify
  many-certs        --chain given with more certificates than the client takes
  tiny-records      the flight in records of 7 bytes each, so that message headers and
                    bodies are split across records everywhere
  padded            every protected record the server sends carries 100 zero bytes of
                    padding after its content type
  padding-only      a protected record whose inner plaintext is only zeros, in the flight
  data-before-finished  application data under the handshake keys before the Finished
  alert-in-flight   an encrypted handshake_failure alert before the flight
  empty-data-<n>    n application-data records with no content, then the response
  empty-data-storm  application-data records with no content, without end
  full-records      the response in records of 16384 content bytes, the most allowed
  over-full-record  the response in one record of 16385 content bytes, one too many

The storms stop when the client goes away, or after 45 seconds: longer than a client
should ever keep reading them.

Prints "listening 127.0.0.1 PORT" once ready and "finished-received" when the client's
Finished verified. Loopback only; every socket wait is bounded.

  /usr/bin/python3 tools/peers/tls_script_server.py --chain leaf.der,ca.der --key leaf.pem \\
      --scenario normal --body-size 4096
"""

import argparse
import hashlib
import hmac
import os
import signal
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def hkdf_extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive_secret(secret, label, messages_hash):
    return hkdf_expand_label(secret, label, messages_hash, 32)


EMPTY_HASH = hashlib.sha256(b"").digest()


def handshake_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def record(kind, payload, version=b"\x03\x03"):
    return bytes([kind]) + version + struct.pack(">H", len(payload)) + payload


class Keys:
    padding = 0  # zero bytes after the content type of every record protected

    def __init__(self, secret):
        self.secret = secret
        self.key = hkdf_expand_label(secret, b"key", b"", 16)
        self.iv = hkdf_expand_label(secret, b"iv", b"", 12)
        self.sequence = 0

    def nonce(self):
        seq = self.sequence.to_bytes(12, "big")
        return bytes(a ^ b for a, b in zip(self.iv, seq))

    def protect(self, inner_type, content, flip_tag=False):
        inner = content + bytes([inner_type]) + bytes(Keys.padding)
        header = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
        sealed = AESGCM(self.key).encrypt(self.nonce(), inner, header)
        self.sequence += 1
        if flip_tag:
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
        return header + sealed

    def unprotect(self, rec):
        inner = AESGCM(self.key).decrypt(self.nonce(), rec[5:], rec[:5])
        self.sequence += 1
        inner = inner.rstrip(b"\x00")
        return inner[-1], inner[:-1]


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_record(self):
        header = self.read_exact(5)
        return header + self.read_exact(struct.unpack(">H", header[3:5])[0])

    def send(self, data):
        self.conn.sendall(data)


def parse_client_hello(message):
    body = message[4:]
    at = 2 + 32
    session_id = body[at + 1: at + 1 + body[at]]
    at += 1 + body[at]
    at += 2 + struct.unpack(">H", body[at:at + 2])[0]
    at += 1 + body[at]
    end = at + 2 + struct.unpack(">H", body[at:at + 2])[0]
    at += 2
    key = None
    while at < end:
        kind, length = struct.unpack(">HH", body[at:at + 4])
        data = body[at + 4: at + 4 + length]
        if kind == 51:
            group, key_length = struct.unpack(">HH", data[2:6])
            if group == 0x1D:
                key = data[6:6 + key_length]
        at += 4 + length
    return session_id, key


def server_hello(session_id, extensions, random=None):
    body = b"\x03\x03" + (random or os.urandom(32)) + bytes([len(session_id)]) + session_id
    body += b"\x13\x01\x00" + struct.pack(">H", len(extensions)) + extensions
    return handshake_message(2, body)


def extension(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def certificate_message(chain):
    entries = b"".join(len(c).to_bytes(3, "big") + c + b"\x00\x00" for c in chain)
    return handshake_message(11, b"\x00" + len(entries).to_bytes(3, "big") + entries)


def certificate_verify(key, transcript_hash, scheme):
    content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + transcript_hash
    if scheme == 0x0804:
        signature = key.sign(content, padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                                                  salt_length=32), hashes.SHA256())
    else:
        signature = key.sign(content, padding.PKCS1v15(), hashes.SHA256())
    return handshake_message(15, struct.pack(">HH", scheme, len(signature)) + signature)


def http_response(body, with_length=True, chunked=False):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    if chunked:
        head += b"Transfer-Encoding: chunked\r\n"
        pieces = [body[i:i + 1000] for i in range(0, len(body), 1000)]
        body = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
    elif with_length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"Connection: close\r\n\r\n" + body


STORM_SECONDS = 45


def storm(c, make):
    """Sends records from make() until the peer goes away or STORM_SECONDS pass."""
    end = time.monotonic() + STORM_SECONDS
    while time.monotonic() < end:
        c.send(b"".join(make() for _ in range(64)))


def serve(conn, args, chain, key, other_key, log):
    scenario = args.scenario
    if scenario == "padded":
        Keys.padding = 100
    c = Connection(conn)
    first = c.read_record()
    client_hello = first[5:]
    session_id, client_share = parse_client_hello(client_hello)
    transcript = hashlib.sha256(client_hello)

    if scenario == "silent":
        time.sleep(args.hold)
        return
    if scenario == "retry":
        ext = extension(43, b"\x03\x04") + extension(51, b"\x00\x1d")
        c.send(record(22, server_hello(session_id, ext, HRR_RANDOM)))
        return
    private = x25519.X25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
    if scenario == "zero-share":
        public = bytes(32)  # the point 0: every scalar gives the all-zero secret
        shared = bytes(32)
    else:
        shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(client_share))
    ext = extension(43, b"\x03\x04") + extension(51, b"\x00\x1d\x00\x20" + public)
    hello = server_hello(session_id, ext)
    transcript.update(hello)
    if scenario == "ccs":
        c.send(record(20, b"\x01"))
    if scenario == "split-hello":
        c.send(record(22, hello[:20]) + record(22, hello[20:]))
    elif scenario == "hello-with-next":
        c.send(record(22, hello + handshake_message(8, b"\x00\x00")))
    else:
        c.send(record(22, hello))
    if scenario in ("ccs", "ccs-once"):
        c.send(record(20, b"\x01"))
    elif scenario == "ccs-other-byte":
        c.send(record(20, b"\x02"))
    elif scenario == "ccs-storm":
        storm(c, lambda: record(20, b"\x01"))
        return

    early = hkdf_extract(b"", bytes(32))
    handshake_secret = hkdf_extract(derive_secret(early, b"derived", EMPTY_HASH), shared)
    hello_hash = transcript.copy().digest()
    client_hs = Keys(derive_secret(handshake_secret, b"c hs traffic", hello_hash))
    server_hs = Keys(derive_secret(handshake_secret, b"s hs traffic", hello_hash))

    messages = []

    def add(message):
        transcript.update(message)
        messages.append(message)

    ee_body = b"\x00\x00"
    if scenario == "oversize-flight":
        filler = b"\x00" * 21000
        ee_body = struct.pack(">H", len(filler) + 4) + extension(0xFFAA, filler)
    add(handshake_message(8, ee_body))
    if scenario == "request-cert":
        add(handshake_message(13, b"\x00" + struct.pack(">H", 8) + extension(13, b"\x00\x02\x08\x04")))
    add(certificate_message(chain))
    signer = key
    if scenario == "other-key":
        signer = other_key
    scheme = 0x0401 if scenario == "pkcs1" else 0x0804
    add(certificate_verify(signer, transcript.copy().digest(), scheme))
    finished_key = hkdf_expand_label(server_hs.secret, b"finished", b"", 32)
    verify = hmac.new(finished_key, transcript.copy().digest(), hashlib.sha256).digest()
    if scenario == "bad-finished":
        verify = bytes([verify[0] ^ 0x01]) + verify[1:]
    add(handshake_message(20, verify))
    server_finished_hash = transcript.copy().digest()

    flight = b"".join(messages)
    if scenario == "ticket-after":
        flight += handshake_message(4, struct.pack(">IIB", 300, 1, 0) + b"\x00\x04tick\x00\x00")
    if scenario.startswith("empty-flight-"):
        c.send(b"".join(server_hs.protect(22, b"") for _ in range(int(scenario[13:]))))
    if scenario == "records-each":
        out = b"".join(server_hs.protect(22, m) for m in messages)
    elif scenario == "ccs-between":
        out = b"".join(record(20, b"\x01") + server_hs.protect(22, m) for m in messages)
    elif scenario == "tiny-records":
        out = b"".join(server_hs.protect(22, flight[i:i + 7]) for i in range(0, len(flight), 7))
    elif scenario == "data-before-finished":
        out = server_hs.protect(22, b"".join(messages[:-1])) + server_hs.protect(23, b"early") + \
            server_hs.protect(22, messages[-1])
    elif scenario == "alert-in-flight":
        out = server_hs.protect(21, b"\x02\x28") + server_hs.protect(22, flight)
    elif scenario == "padding-only":
        half = len(flight) // 2
        # protect(0, b"") seals the one byte 00: no content type survives the padding.
        out = server_hs.protect(22, flight[:half]) + server_hs.protect(0, b"") + \
            server_hs.protect(22, flight[half:])
    elif scenario == "ccs-in-flight":
        half = len(flight) // 2
        out = server_hs.protect(22, flight[:half]) + server_hs.protect(20, b"\x01") + \
            server_hs.protect(22, flight[half:])
    else:
        out = b"".join(server_hs.protect(22, flight[i:i + 16384])
                       for i in range(0, len(flight), 16384))
    if scenario == "empty-storm":
        storm(c, lambda: server_hs.protect(22, b""))
        return
    elif scenario == "protected-ccs-storm":
        storm(c, lambda: server_hs.protect(20, b"\x01"))
        return
    c.send(out)

    master = hkdf_extract(derive_secret(handshake_secret, b"derived", EMPTY_HASH), bytes(32))
    client_ap = Keys(derive_secret(master, b"c ap traffic", server_finished_hash))
    server_ap = Keys(derive_secret(master, b"s ap traffic", server_finished_hash))

    rec = c.read_record()
    while rec[0] == 20:
        rec = c.read_record()
    kind, content = client_hs.unprotect(rec)
    client_finished_key = hkdf_expand_label(client_hs.secret, b"finished", b"", 32)
    expected = hmac.new(client_finished_key, server_finished_hash, hashlib.sha256).digest()
    if kind != 22 or content != handshake_message(20, expected):
        log("client-finished-bad")
        return
    log("finished-received")

    kind, request = client_ap.unprotect(c.read_record())
    log("request %s" % request.split(b"\r\n", 1)[0].decode("latin-1"))
    body = bytes((i * 7 + 3) & 0xFF for i in range(args.body_size))
    if scenario == "silent-after-handshake":
        time.sleep(args.hold)
        return
    if scenario == "ccs-after-finished":
        c.send(record(20, b"\x01"))
    if scenario == "empty-data-storm":
        storm(c, lambda: server_ap.protect(23, b""))
        return

    def send_response(response, flip_second=False, piece_size=4096):
        pieces = [response[i:i + piece_size] for i in range(0, len(response), piece_size)]
        c.send(b"".join(server_ap.protect(23, p, flip_tag=(flip_second and n == 1))
                        for n, p in enumerate(pieces)))

    if scenario == "key-update":
        c.send(server_ap.protect(22, handshake_message(24, b"\x00")))
        server_ap = Keys(hkdf_expand_label(server_ap.secret, b"traffic upd", b"", 32))
        send_response(http_response(body))
        c.send(server_ap.protect(21, b"\x01\x00"))
        return
    tickets = 1 if scenario == "ticket-then-data" else 0
    if scenario.startswith("tickets-"):
        tickets = int(scenario[8:])
    for _ in range(tickets):
        c.send(server_ap.protect(22, handshake_message(4, struct.pack(">IIB", 300, 1, 0) +
                                                       b"\x00\x04tick\x00\x00")))
    if scenario.startswith("empty-data-"):
        for _ in range(int(scenario[11:])):
            c.send(server_ap.protect(23, b""))
    if scenario == "full-records":
        send_response(http_response(body), piece_size=16384)
        c.send(server_ap.protect(21, b"\x01\x00"))
        return
    if scenario == "over-full-record":
        send_response(http_response(body), piece_size=16385)
        c.send(server_ap.protect(21, b"\x01\x00"))
        return
    if scenario == "bad-tag":
        send_response(http_response(body), flip_second=True)
        return
    if scenario == "no-close-notify":
        send_response(http_response(body, with_length=False))
        return
    if scenario == "close-notify":
        send_response(http_response(body, with_length=False))
        c.send(server_ap.protect(21, b"\x01\x00"))
        return
    if scenario == "chunked":
        send_response(http_response(body, chunked=True))
        c.send(server_ap.protect(21, b"\x01\x00"))
        return
    send_response(http_response(body))
    if scenario == "keep-open":
        time.sleep(args.hold)
        return
    c.send(server_ap.protect(21, b"\x01\x00"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--chain", required=True, help="comma-separated DER files, leaf first")
    parser.add_argument("--key", required=True, help="the leaf's RSA private key (PEM)")
    parser.add_argument("--scenario", default="normal")
    parser.add_argument("--body-size", type=int, default=4096)
    parser.add_argument("--hold", type=float, default=15.0,
                        help="seconds keep-open and the silent scenarios hold the connection")
    args = parser.parse_args(argv)

    chain = [open(p, "rb").read() for p in args.chain.split(",")]
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    # Made before listening: on a busy machine making a key takes longer than a client
    # waits for the server's flight.
    other_key = None
    if args.scenario == "other-key":
        other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    lock = threading.Lock()

    def log(text):
        with lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def handle(conn):
        conn.settimeout(20)
        try:
            serve(conn, args, chain, key, other_key, log)
        except (OSError, EOFError, ValueError, IndexError, struct.error) as error:
            log("connection-error %s" % type(error).__name__)
        except Exception as error:  # the tag check of a bad client record, among others
            log("connection-error %s" % type(error).__name__)
        finally:
            conn.close()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    log("listening 127.0.0.1 %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
