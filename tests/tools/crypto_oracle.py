#!/usr/bin/python3
"""Independent oracle for the engine's ciphers (python3-cryptography).

  crypto_oracle.py gcm KEY NONCE8 COUNTER LENGTH
      hex cipher text of the tunnel payload cipher over LENGTH pattern bytes
      (byte i = (7*i + 3) mod 256): AES-GCM with the 12-byte IV
      nonce base || counter little-endian, tag dropped.
  crypto_oracle.py text-decrypt KEY TEXT
      hex plain text of a built-in-key text (modified base64 of IV || CBC),
      PKCS#7 padding checked and removed.
  crypto_oracle.py text-encrypt KEY IV PLAIN
      the modified base64 text of IV || AES-128-CBC(PKCS#7(PLAIN)).
  crypto_oracle.py pair-token KEY IV PAIR_ID
      hex AES-128-CBC of MD5(pair id as 4 little-endian bytes).
KEY, IV, NONCE8 and PLAIN are hexadecimal.
"""
import base64
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def pattern(n):
    return bytes((7 * i + 3) % 256 for i in range(n))


def b64m_decode(text):
    std = text.replace("-", "+").replace(".", "/").replace("_", "=")
    return base64.b64decode(std, validate=True)


def b64m_encode(data):
    return base64.b64encode(data).decode().replace("+", "-").replace("/", ".").replace("=", "_")


def main(argv):
    cmd = argv[1]
    if cmd == "gcm":
        key, nonce, counter, length = bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), int(argv[4]), int(argv[5])
        iv = nonce + struct.pack("<I", counter)
        out = AESGCM(key).encrypt(iv, pattern(length), None)[:-16]
        print(out.hex())
    elif cmd == "text-decrypt":
        key, raw = bytes.fromhex(argv[2]), b64m_decode(argv[3])
        dec = Cipher(algorithms.AES(key), modes.CBC(raw[:16])).decryptor()
        plain = dec.update(raw[16:]) + dec.finalize()
        unpad = padding.PKCS7(128).unpadder()
        print((unpad.update(plain) + unpad.finalize()).hex())
    elif cmd == "text-encrypt":
        key, iv, plain = bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), bytes.fromhex(argv[4])
        pad = padding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        print(b64m_encode(iv + enc.update(pad.update(plain) + pad.finalize()) + enc.finalize()))
    elif cmd == "pair-token":
        key, iv, pair_id = bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), int(argv[4])
        digest = hashlib.md5(struct.pack("<i", pair_id)).digest()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        print((enc.update(digest) + enc.finalize()).hex())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
