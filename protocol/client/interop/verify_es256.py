#!/usr/bin/python3
"""Checks P-256 signatures with python3-cryptography: each stdin line is "public-key message signature" in hex
(uncompressed key, the signed bytes, r || s); prints "ok" or "bad" per line."""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

for line in sys.stdin:
    pub, msg, sig = (bytes.fromhex(x) for x in line.split())
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, msg, ec.ECDSA(hashes.SHA256()))
        print("ok")
    except InvalidSignature:
        print("bad")
