# A TCP listener that must stay silent: prints "ready", then "connection
# from ADDRESS" for every connection it accepts. usage: listener.py ADDRESS PORT
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("ready", flush=True)
while True:
    c, src = s.accept()
    print("connection from", src[0], flush=True)
    c.close()
