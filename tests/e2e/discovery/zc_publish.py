# Publishes one "_smb._tcp" service with python3-zeroconf on one address
# until killed. usage: zc_publish.py ADDRESS INSTANCE
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

address, instance = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
info = ServiceInfo("_smb._tcp.local.", instance + "._smb._tcp.local.", addresses=[socket.inet_aton(address)],
                   port=445, server=instance.lower() + ".local.")
zc.register_service(info)
print("ready", flush=True)
try:
    while True:
        time.sleep(1)
finally:
    zc.unregister_service(info)
    zc.close()
