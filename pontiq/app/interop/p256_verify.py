"""Checks the helper's client-key signatures with python3-cryptography.

Reads lines "<public key hex> <message hex, or - when empty> <signature hex>" (65-byte uncompressed key, raw r || s)
from the file named first; every signature must verify over SHA-256 and have s <= n / 2.
Prints "verified N" and exits 0, or names the first bad line and exits 1.
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

count = 0
with open(sys.argv[1]) as f:
    for number, line in enumerate(f, 1):
        pub_hex, msg_hex, sig_hex = line.split()
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(pub_hex))
        sig = bytes.fromhex(sig_hex)
        r, s = int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")
        if len(sig) != 64 or s > N // 2:
            print(f"line {number}: not a low-S raw signature")
            sys.exit(1)
        try:
            pub.verify(encode_dss_signature(r, s), b"" if msg_hex == "-" else bytes.fromhex(msg_hex), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            print(f"line {number}: does not verify")
            sys.exit(1)
        count += 1
print(f"verified {count}")
