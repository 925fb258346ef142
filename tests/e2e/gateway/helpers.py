#!/usr/bin/python3
"""Helpers of the gateway's TUN test, each run inside one of its namespaces.

  dns ADDR NAME=IP...   a tiny DNS resolver on ADDR:53 (A answers for the
                        given names, an empty answer for other types of
                        those names, NXDOMAIN for everything else)
  serve ADDR PORT       per connection: reads an 8-byte seed and 4-byte
                        lengths n and up, answers with n bytes of the seed's
                        stream, then reads up bytes of the reversed seed's
                        stream and answers "ok" or "bad"
  flood ADDR PORT       per connection: sends without end
  many ADDR PORT N SIZE UP  N parallel connections of the serve protocol;
                        prints "many ok" when every one verified
  stall ADDR PORT SECS  connects to flood and reads nothing for SECS
  sink ADDR PORT        accepts connections and closes each at once
  connrate ADDR PORT SECS PROCS  PROCS processes open and reset connections
                        to a sink for SECS; prints "connrate <per second>"
"""
import asyncio
import multiprocessing
import random
import socket
import struct
import sys
import time


def stream(seed, n):
    # Pseudo-random bytes determined by the seed (cheap: 500 streams of 1 MB).
    return random.Random(seed).randbytes(n)


def dns(addr, entries):
    table = {}
    for e in entries:
        name, ip = e.split("=")
        table[name.lower().rstrip(".")] = socket.inet_aton(ip)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        data, peer = s.recvfrom(2048)
        if len(data) < 12:
            continue
        i = 12
        labels = []
        while i < len(data) and data[i] != 0:
            ln = data[i]
            labels.append(data[i + 1:i + 1 + ln].decode("ascii", "replace"))
            i += 1 + ln
        i += 1
        qtype, qclass = struct.unpack("!HH", data[i:i + 4])
        question = data[12:i + 4]
        name = ".".join(labels).lower()
        flags = 0x8180 | (data[2] & 1) << 8
        if name in table and qtype == 1:
            ans = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + table[name]
            hdr = data[:2] + struct.pack("!HHHHH", flags, 1, 1, 0, 0)
            s.sendto(hdr + question + ans, peer)
        elif name in table:
            s.sendto(data[:2] + struct.pack("!HHHHH", flags, 1, 0, 0, 0) + question, peer)
        else:
            s.sendto(data[:2] + struct.pack("!HHHHH", flags | 3, 1, 0, 0, 0) + question, peer)


async def serve_one(reader, writer):
    try:
        head = await reader.readexactly(16)
        seed, n, up = head[:8], struct.unpack("!I", head[8:12])[0], struct.unpack("!I", head[12:])[0]
        writer.write(stream(seed, n))
        await writer.drain()
        back = await reader.readexactly(up)
        writer.write(b"ok" if back == stream(seed[::-1], up) else b"bad")
        await writer.drain()
    except Exception:
        pass
    writer.close()


async def flood_one(reader, writer):
    chunk = b"z" * 65536
    try:
        while True:
            writer.write(chunk)
            await writer.drain()
    except Exception:
        pass


async def server(addr, port, handler):
    srv = await asyncio.start_server(handler, addr, port, backlog=1024)
    async with srv:
        await srv.serve_forever()


async def many(addr, port, count, size, up):
    async def one(i):
        seed = i.to_bytes(8, "big")
        reader, writer = await asyncio.open_connection(addr, port)
        writer.write(seed + struct.pack("!II", size, up))
        await writer.drain()
        got = await reader.readexactly(size)
        if got != stream(seed, size):
            return False
        writer.write(stream(seed[::-1], up))
        await writer.drain()
        verdict = await reader.readexactly(2)
        writer.close()
        return verdict == b"ok"

    async def bounded(i):
        return await asyncio.wait_for(one(i), 60)

    results = await asyncio.gather(*(bounded(i) for i in range(count)), return_exceptions=True)
    good = sum(1 for r in results if r is True)
    errors = [r for r in results if r is not True][:3]
    print("many ok" if good == count else "many %d/%d %r" % (good, count, errors))


def sink(addr, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(4096)
    while True:
        c, _ = s.accept()
        c.close()


def connect_loop(addr, port, secs, out):
    # Each connection is reset at its close (linger 0): no TIME_WAIT left
    # behind to run the ports out.
    n, end = 0, time.time() + secs
    linger = struct.pack("ii", 1, 0)
    while time.time() < end:
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        c.settimeout(5)
        try:
            c.connect((addr, port))
            n += 1
        except OSError:
            pass
        c.close()
    out.put(n)


def connrate(addr, port, secs, procs):
    out = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=connect_loop, args=(addr, port, secs, out)) for _ in range(procs)]
    t0 = time.time()
    for p in ps:
        p.start()
    total = sum(out.get() for _ in ps)
    for p in ps:
        p.join()
    print("connrate %.0f" % (total / (time.time() - t0)))


def main():
    cmd = sys.argv[1]
    if cmd == "dns":
        dns(sys.argv[2], sys.argv[3:])
    elif cmd == "serve":
        asyncio.run(server(sys.argv[2], int(sys.argv[3]), serve_one))
    elif cmd == "flood":
        asyncio.run(server(sys.argv[2], int(sys.argv[3]), flood_one))
    elif cmd == "many":
        asyncio.run(many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])))
    elif cmd == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    elif cmd == "connrate":
        connrate(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "stall":
        s = socket.create_connection((sys.argv[2], int(sys.argv[3])))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        time.sleep(float(sys.argv[4]))
        print("stall done")
        s.close()


if __name__ == "__main__":
    main()
