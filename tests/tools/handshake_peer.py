#!/usr/bin/python3
"""An independent tunnel peer for the protocol tests.

It speaks the server side of the tunnel handshake and a few tunnel records
over a loopback TCP connection, written from the wire format alone with
python3-cryptography, so the C++ encoding is checked by code that shares
nothing with it. It connects to 127.0.0.1:PORT (the test listens there and
plays the client), checks every byte it receives, and exits 0 only when all
checks held; the reason of a failure goes to stderr.

Modes:
  accept          accept the client, exchange records, end with a type-17 record
  wrong-password  expect a wrong password proof and answer with status 0xABCD
"""

import argparse
import base64
import hashlib
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class PeerError(Exception):
    pass


def check(cond, what):
    if not cond:
        raise PeerError(what)


def b64m_decode(text):
    std = text.replace("-", "+").replace(".", "/").replace("_", "=")
    return base64.b64decode(std)


def cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


class PayloadContext:
    """AES-256 counter mode over nonce base || packet counter (LE) || 00 00 00 01,
    the keystream starting at the block after it; the counter starts at 1."""

    def __init__(self, key, nonce_base):
        self.key = key
        self.nonce_base = nonce_base
        self.counter = 1

    def crypt(self, data):
        start = self.nonce_base + struct.pack("<I", self.counter) + b"\x00\x00\x00\x02"
        c = Cipher(algorithms.AES(self.key), modes.CTR(start)).encryptor()
        self.counter += 1
        return c.update(data) + c.finalize()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise PeerError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def server_record(rtype, payload=b"", arg1=0, arg2=0):
    """A server-to-client record: length at 20, arguments at 24 and 28."""
    h = bytearray(os.urandom(32))
    h[0:3] = b"\x17\x03\x01"
    h[3:5] = struct.pack(">H", (len(payload) + 27) & 0xFFFF)
    struct.pack_into("<I", h, 8, rtype)
    if rtype == 17:
        struct.pack_into("<I", h, 16, 0)
    struct.pack_into("<iII", h, 20, len(payload), arg1, arg2)
    return bytes(h) + payload


def read_client_record(sock):
    """A client-to-server record: sequence at 12, length at 16."""
    h = recv_exact(sock, 32)
    check(h[0:3] == b"\x17\x03\x01", "record prefix %r" % h[0:3])
    rtype, seq, length = struct.unpack_from("<IIi", h, 8)
    check(0 <= length <= 8192, "record length %d" % length)
    (tls_len,) = struct.unpack_from(">H", h, 3)
    check(tls_len == (length + 27) & 0xFFFF, "TLS length %d for payload %d" % (tls_len, length))
    return rtype, seq, recv_exact(sock, length)


def pattern(n, seed):
    return bytes((i * 11 + seed) & 0xFF for i in range(n))


def ipv4(text):
    return socket.inet_aton(text)


def run(args):
    marker = int(args.marker, 0)
    key = b64m_decode(args.key)
    check(len(key) == 16, "pairing key of %d bytes" % len(key))
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)

    # ServerInitRecord: zeros, nonce, challenge (only with a password), zeros.
    nonce = os.urandom(16)
    challenge = os.urandom(16) if args.password else bytes(16)
    sock.sendall(bytes(16) + nonce + challenge + bytes(80))

    # ClientInfoRecord.
    info = cbc(key, nonce, recv_exact(sock, 128), encrypt=False)
    got_marker, version, word2, flags = struct.unpack_from("<IIII", info, 0)
    check(got_marker == marker, "marker %#x, wanted %#x" % (got_marker, marker))
    check(version == 1831 and word2 == 0x10000, "version words %d %#x" % (version, word2))
    check(flags == 0, "client flags %#x" % flags)
    device = info[16:24].split(b"\x00", 1)[0].decode("ascii")
    check(device == args.client_device, "client device id %r" % device)
    check(info[40:] == bytes(88), "bytes 40..127 not zero")
    proof = info[24:40]

    if args.mode == "wrong-password":
        expected = cbc(hashlib.md5(args.password.encode()).digest(), challenge, nonce, encrypt=True)
        check(proof != expected, "the proof matched")
        sock.sendall(cbc(key, nonce, struct.pack("<I", 0xABCD) + bytes(124), encrypt=True))
        sock.close()
        return

    if args.password:
        expected = cbc(hashlib.md5(args.password.encode()).digest(), challenge, nonce, encrypt=True)
        check(proof == expected, "password proof differs")
    else:
        check(proof == bytes(16), "proof without a password")

    # ServerInfoRecord: accepted, cellular flag, 192.168.119.0/16, permission 5.
    session_key = os.urandom(32)
    answer = struct.pack("<IIII", marker, 1831, 0x10000, 4)
    answer += ipv4("192.168.119.101") + ipv4("192.168.119.100") + ipv4("255.255.0.0")
    answer += bytes([5, 0, 0, 0]) + b"PyPeer1\x00" + bytes(24) + session_key + bytes(32)
    check(len(answer) == 128, "answer size")
    sock.sendall(cbc(key, nonce, answer, encrypt=True))

    send_ctx = PayloadContext(session_key, nonce[:8])
    recv_ctx = PayloadContext(session_key, nonce[:8])

    # Our records first: data of several sizes, a keep-alive, a speed-test end.
    out = b""
    for n, seed in ((1, 1), (100, 2), (1400, 3), (8192, 4)):
        out += server_record(64, send_ctx.crypt(pattern(n, seed)))
    out += server_record(23)
    out += server_record(33, bytes(1024), 128, 4242)
    sock.sendall(out)

    # The client's data records: sequence 0, 1, 2; echoed back reversed.
    echoes = b""
    for i in range(3):
        rtype, seq, payload = read_client_record(sock)
        check(rtype == 64, "client record type %d" % rtype)
        check(seq == i, "client sequence %d, wanted %d" % (seq, i))
        clear = recv_ctx.crypt(payload)
        check(clear == pattern(len(clear), 50 + i), "client payload %d differs" % i)
        echoes += server_record(64, send_ctx.crypt(clear[::-1]))
    sock.sendall(echoes + server_record(17, b"", 2))
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(5)
    while sock.recv(4096):
        pass
    sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key", required=True, help="pairing key, modified base64")
    p.add_argument("--marker", required=True)
    p.add_argument("--password", default="")
    p.add_argument("--client-device", default="")
    p.add_argument("--mode", choices=("accept", "wrong-password"), default="accept")
    args = p.parse_args()
    try:
        run(args)
    except (PeerError, OSError) as e:
        print("handshake_peer: %s" % e, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
