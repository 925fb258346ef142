#!/usr/bin/python3
"""Drives the control device of a running zreth_host over its socket, as an
independent client of the wire protocol, while the kernel's own stack uses
zreth0 in the test's namespace.

Steps: open, CONNECT (carrier goes up), READ until the kernel's ARP request
for the gateway arrives, WRITE the ARP reply, READ the ICMP echo request the
kernel then sends, WRITE the echo reply (the waiting ping succeeds),
DISCONNECT (carrier goes down). Exits non-zero with a reason on any failure.
usage: tap_check.py SOCKET NAMESPACE ADAPTER_MAC
"""
import socket
import struct
import subprocess
import sys

OPEN, REQUEST, CANCEL, COMPLETE, COMPLETE_MANY = 1, 2, 3, 4, 5
READ, WRITE, CONNECT, DISCONNECT = 0x220000, 0x220004, 0x220008, 0x22000C
GW_MAC = bytes.fromhex("00265eeb4730")
GW_IP = socket.inet_aton("10.1.119.100")
CLIENT_IP = socket.inet_aton("10.1.119.101")

sock_path, ns, mac_text = sys.argv[1], sys.argv[2], sys.argv[3]
adapter_mac = bytes.fromhex(mac_text.replace(":", ""))
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(10)
s.connect(sock_path)
kind, status = struct.unpack("<II", s.recv(64)[:8])
assert kind == OPEN and status == 0, ("open", kind, hex(status))
next_id = 1


def request(code, payload=b"", out_len=0):
    global next_id
    rid = next_id
    next_id += 1
    s.send(struct.pack("<IIII", REQUEST, rid, code, out_len) + payload)
    while True:
        msg = s.recv(70000)
        kind, got, status, _ = struct.unpack("<IIII", msg[:16])
        if kind == COMPLETE and got == rid:
            return status, msg[16:]
        if kind == COMPLETE_MANY:  # count, then (id, status) pairs of completions without output
            for k in range(min(got, (len(msg) - 16) // 8)):
                one, st = struct.unpack("<II", msg[16 + 8 * k:24 + 8 * k])
                if one == rid:
                    return st, b""


def carrier():
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/sys/class/net/zreth0/carrier"],
                         capture_output=True, text=True)
    return out.stdout.strip()


def frames(batch):
    at = 0
    while len(batch) - at > 4:
        (n,) = struct.unpack("<I", batch[at:at + 4])
        at += 4
        if n > len(batch) - at:
            break
        yield batch[at:at + n]
        at += n


def read_until(pred, what):
    for _ in range(40):
        status, batch = request(READ, out_len=32768)
        assert status == 0, ("read", hex(status))
        for f in frames(batch):
            if pred(f):
                return f
    sys.exit("never saw " + what)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


status, _ = request(CONNECT, out_len=4)
assert status == 0, ("connect", hex(status))
assert carrier() == "1", "carrier not up after CONNECT: " + carrier()

# The kernel resolves the gateway: its ARP request reaches a READ.
arp = read_until(lambda f: f[12:14] == b"\x08\x06" and f[38:42] == GW_IP, "the ARP request for the gateway")
assert arp[6:12] == adapter_mac, "ARP request not from the adapter's MAC"
reply = (arp[6:12] + GW_MAC + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) +
         GW_MAC + GW_IP + arp[22:28] + arp[28:32])
status, out = request(WRITE, reply)
assert status == 0 and out == b"", ("write arp", hex(status), out)

# Then the echo request comes to the gateway's MAC; answer it.
echo = read_until(lambda f: f[12:14] == b"\x08\x00" and f[23] == 1 and f[30:34] == GW_IP and f[34] == 8,
                  "the ICMP echo request")
assert echo[0:6] == GW_MAC, "echo request not sent to the MAC the ARP reply gave"
ihl = (echo[14] & 0x0F) * 4
ip = bytearray(echo[14:14 + ihl])
icmp = bytearray(echo[14 + ihl:])
ip[12:16], ip[16:20] = GW_IP, CLIENT_IP
ip[10:12] = b"\0\0"
ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
icmp[0] = 0
icmp[2:4] = b"\0\0"
icmp[2:4] = struct.pack("!H", checksum(bytes(icmp)))
status, _ = request(WRITE, adapter_mac + GW_MAC + b"\x08\x00" + bytes(ip) + bytes(icmp))
assert status == 0, ("write echo reply", hex(status))

status, _ = request(DISCONNECT)
assert status == 0, ("disconnect", hex(status))
assert carrier() == "0", "carrier not down after DISCONNECT"
s.close()
print("tap_check: ok")
