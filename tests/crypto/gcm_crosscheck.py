#!/usr/bin/env python3
"""Independent AES-GCM side of the cross-check (python3-cryptography).

  gcm_crosscheck.py KEYHEX open STORED...   prints the hex plain text per line
  gcm_crosscheck.py KEYHEX seal xPLAINHEX... prints a stored form per line

A plain text argument is "x" followed by its hex, so that the empty text
is still an argument.

Exits 77 when the library is missing, so the caller can skip.
"""
import base64
import os
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)


def unpadded_decode(text):
    if "=" in text:
        raise ValueError("padding in stored form")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    key = bytes.fromhex(sys.argv[1])
    aead = AESGCM(key)
    for arg in sys.argv[3:]:
        if sys.argv[2] == "open":
            raw = unpadded_decode(arg)
            print(aead.decrypt(raw[:12], raw[12:], None).hex())
        else:
            nonce = os.urandom(12)
            sealed = nonce + aead.encrypt(nonce, bytes.fromhex(arg[1:]), None)
            print(base64.urlsafe_b64encode(sealed).decode().rstrip("="))


main()
