# A hostile LAN neighbour for the discovery test, in its own namespace.
#   mDNS: answers every query (from ADDR_LOOP) with a PTR record whose data
#         is a compression pointer to itself, and one whose two pointers
#         point at each other.
#   WS-Discovery: answers every Probe three times, each from an address of
#         its own:
#     ADDR_LOCAL  with XAddrs naming 127.0.0.1:PORT_LOCAL (the client itself)
#     ADDR_OTHER  with XAddrs naming OTHER_HOST:PORT_OTHER (another host)
#     ADDR_HUGE   with XAddrs naming ADDR_HUGE:PORT_HUGE, where an HTTP
#                 server sends a metadata answer of several megabytes.
# Prints "ready", then one line per thing it did.
# usage: hostile.py ADDR_LOOP ADDR_LOCAL ADDR_OTHER ADDR_HUGE PORT_LOCAL OTHER_HOST PORT_OTHER PORT_HUGE
import re
import socket
import struct
import sys
import threading

(addr_loop, addr_local, addr_other, addr_huge, port_local, other_host, port_other, port_huge) = sys.argv[1:9]


def log(*a):
    print(*a, flush=True)


def group_socket(group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(addr_loop))
    return s


def sender(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    return s


def mdns():
    s = group_socket("224.0.0.251", 5353)
    out = sender(addr_loop)
    while True:
        q, src = s.recvfrom(2048)
        if len(q) < 33 or src[1] == 5353:
            continue
        head = q[0:2] + struct.pack(">HHHHH", 0x8400, 1, 2, 0, 0)
        question = q[12:33]
        # Record 1 at offset 33: name -> 12, data at 45 is a pointer to 45.
        r1 = b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 120, 2) + b"\xc0\x2d"
        # Record 2 at offset 47: data at 59 points to 61, which points to 59.
        r2 = b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 120, 4) + b"\xc0\x3d\xc0\x3b"
        out.sendto(head + question + r1 + r2, src)
        log("mdns loop answer to", src[0])


def probe_match(relates, xaddrs):
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
            'xmlns:soap="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
            'xmlns:pub="http://schemas.microsoft.com/windows/pub/2005/07"><soap:Header>'
            '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>'
            '<wsa:RelatesTo>' + relates + '</wsa:RelatesTo></soap:Header><soap:Body><wsd:ProbeMatches>'
            '<wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:bad</wsa:Address>'
            '</wsa:EndpointReference><wsd:Types>wsdp:Device pub:Computer</wsd:Types>'
            '<wsd:XAddrs>' + xaddrs + '</wsd:XAddrs></wsd:ProbeMatch></wsd:ProbeMatches></soap:Body>'
            '</soap:Envelope>').encode()


def wsd():
    s = group_socket("239.255.255.250", 3702)
    local, other, huge = sender(addr_local), sender(addr_other), sender(addr_huge)
    while True:
        p, src = s.recvfrom(65536)
        m = re.search(rb"<wsa:MessageID>([^<]+)</wsa:MessageID>", p)
        if not m or b"/discovery/Probe<" not in p:
            continue
        relates = m.group(1).decode()
        local.sendto(probe_match(relates, "http://127.0.0.1:%s/x" % port_local), src)
        other.sendto(probe_match(relates, "http://%s:%s/x" % (other_host, port_other)), src)
        huge.sendto(probe_match(relates, "http://%s:%s/x" % (addr_huge, port_huge)), src)
        log("probe answers to", src[0])


def huge_http():
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr_huge, int(port_huge)))
    ls.listen(8)
    while True:
        c, src = ls.accept()
        log("metadata request from", src[0])
        try:
            c.recv(65536)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n<a:Envelope><Body>")
            for _ in range(400):
                c.sendall(b"x" * 10000)
            c.sendall(b"</Body></a:Envelope>")
        except OSError as e:
            log("metadata answer cut:", e)
        c.close()


for f in (mdns, wsd, huge_http):
    threading.Thread(target=f, daemon=True).start()
log("ready")
threading.Event().wait()
