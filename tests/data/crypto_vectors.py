#!/usr/bin/env python3
"""Writes crypto_vectors.json: reference vectors of the software payload protection and of
managed credentials, computed with Python's hashlib and hmac alone so that they check the C++ code
against an independent implementation of the same construction (and serve other implementations).

Software protection under a 32-byte key K and key id I (u32 little-endian):
  keystream block b = HMAC-SHA256(K, STREAM | I | nonce | aad | b as u64 little-endian)
  ciphertext        = plaintext XOR keystream (last block cut to length)
  tag               = HMAC-SHA256(K, TAG | I | nonce | aad | ciphertext)[:16]
Managed credential: 48 bytes "VRELCR1\\0" | a u64 | b u32 | c u64 | not_before u64 | not_after u64
| d u32, followed by HMAC-SHA256(key, CREDENTIAL | those 48 bytes), where key is the master when it
is 32 bytes long and its SHA-256 otherwise. Slices are concatenated without any length framing.
"""
import hashlib
import hmac
import json
import struct
from pathlib import Path

STREAM = b"VRELMOX-STREAM01"
TAG = b"VRELMOX-TAG01"
CREDENTIAL = b"VRELMOX-CREDENTIAL-V01"


def mac(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def seal(key, key_id, nonce, aad, plaintext):
    kid = struct.pack("<I", key_id)
    stream = b"".join(
        mac(key, STREAM, kid, nonce, aad, struct.pack("<Q", b))
        for b in range((len(plaintext) + 31) // 32))
    ciphertext = bytes(p ^ s for p, s in zip(plaintext, stream))
    return ciphertext, mac(key, TAG, kid, nonce, aad, ciphertext)[:16]


def credential(master, a, b, c, not_before, not_after, d):
    key = master if len(master) == 32 else hashlib.sha256(master).digest()
    body = b"VRELCR1\0" + struct.pack("<QIQQQI", a, b, c, not_before, not_after, d)
    return body + mac(key, CREDENTIAL, body)


def main():
    # A wire-format nonce: type id u32, low 48 bits of the timestamp, packet id u16.
    wire_nonce = struct.pack("<I", 42) + (1_700_000_000_123).to_bytes(6, "little") + \
        struct.pack("<H", 0x1235)
    cases = [
        (bytes(range(32)), 1, wire_nonce, bytes.fromhex("0802"), b""),
        (bytes(range(32)), 1, wire_nonce, bytes.fromhex("0802") + bytes(10), b"telemetry"),
        (bytes([0xA5] * 32), 0xDEADBEEF, bytes(range(12)), b"header bytes",
         bytes(range(33))),
        (hashlib.sha256(b"key material of 40 bytes, hashed first").digest(), 7, b"\x01",
         b"", bytes((i * 7) & 0xFF for i in range(100))),
    ]
    seal_vectors = []
    for key, key_id, nonce, aad, plaintext in cases:
        ciphertext, tag = seal(key, key_id, nonce, aad, plaintext)
        seal_vectors.append({
            "key": key.hex(), "key_id": key_id, "nonce": nonce.hex(), "aad": aad.hex(),
            "plaintext": plaintext.hex(), "ciphertext": ciphertext.hex(), "tag": tag.hex()})
    cred_cases = [
        (bytes(range(100, 132)), 0x0102030405060708, 9, 2**64 - 1, 100, 200, 0xFFFFFFFF),
        (b"a forty byte master secret for testing!!", 1, 2, 3, 0, 2**64 - 1, 4),
    ]
    credentials = []
    for master, a, b, c, nb, na, d in cred_cases:
        credentials.append({
            "master": master.hex(), "field_a": a, "field_b": b, "field_c": c, "not_before": nb,
            "not_after": na, "field_d": d, "record": credential(master, a, b, c, nb, na, d).hex()})
    out = Path(__file__).with_suffix(".json")
    out.write_text(json.dumps({"seal": seal_vectors, "credentials": credentials}, indent=1) + "\n")


if __name__ == "__main__":
    main()
