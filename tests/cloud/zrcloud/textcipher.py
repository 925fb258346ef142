"""The built-in-key text cipher of the request API, written from its
description and not from the program's code.

A text is the modified base64 ("+" "/" "=" written "-" "." "_") of a 16-byte
IV followed by AES-128-CBC, under the built-in key and that IV, of the plain
bytes with PKCS#7 padding.
"""
import base64
import os

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def b64m_encode(data):
    return base64.b64encode(data).decode("ascii").replace("+", "-").replace("/", ".").replace("=", "_")


def b64m_decode(text):
    std = text.replace("-", "+").replace(".", "/").replace("_", "=")
    return base64.b64decode(std, validate=True)


def b64m_encode_text(text):
    return b64m_encode(text.encode("utf-8")) if text else ""


def b64m_decode_text(text):
    return b64m_decode(text).decode("utf-8", "replace") if text else ""


def encrypt_text(key, plain, iv=None):
    """plain: bytes or str -> modified base64 text."""
    if isinstance(plain, str):
        plain = plain.encode("utf-8")
    iv = iv if iv is not None else os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return b64m_encode(iv + enc.update(data) + enc.finalize())


class CipherError(Exception):
    pass


def decrypt_text(key, text):
    """Modified base64 text -> plain bytes; CipherError when it is not one."""
    try:
        raw = b64m_decode(text)
    except Exception as e:  # binascii.Error, ValueError
        raise CipherError("not base64: %s" % e)
    if len(raw) < 32 or len(raw) % 16:
        raise CipherError("bad length %d" % len(raw))
    dec = Cipher(algorithms.AES(key), modes.CBC(raw[:16])).decryptor()
    data = dec.update(raw[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(data) + unpadder.finalize()
    except ValueError:
        raise CipherError("bad padding")


def short_hash_id(text):
    """The program's 7-character id: modified base64 of MD5(text), first 7."""
    import hashlib
    if not text:
        return ""
    return b64m_encode(hashlib.md5(text.encode("utf-8")).digest())[:7]
