"""Checks COSE_Sign1 objects with independent implementations: cbor2 takes the envelope apart
and builds the Sig_structure, python3-cryptography verifies ES256 (P-256) signatures and
python3-nacl verifies Ed25519 ones. Input lines: "es256|ed25519 <public key hex> <object hex>".
Prints one verdict line per object and exits 1 on any fault."""
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
import nacl.exceptions
import nacl.signing

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
ALGS = {"es256": -7, "ed25519": -19}


def check(kind, pub, obj):
    tag = cbor2.loads(obj)
    if not isinstance(tag, cbor2.CBORTag) or tag.tag != 18 or len(tag.value) != 4:
        return "not a tagged COSE_Sign1"
    protected, unprotected, payload, sig = tag.value
    header = cbor2.loads(protected)
    if header.get(1) != ALGS[kind] or unprotected != {}:
        return "unexpected header %r %r" % (header, unprotected)
    to_be_signed = cbor2.dumps(["Signature1", protected, b"", payload])
    if kind == "es256":
        r, s = int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")
        if s > N // 2:
            return "high S"
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
        try:
            key.verify(encode_dss_signature(r, s), to_be_signed, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return "ES256 signature refused"
    else:
        try:
            nacl.signing.VerifyKey(pub).verify(to_be_signed, sig)
        except nacl.exceptions.BadSignatureError:
            return "Ed25519 signature refused"
    return "ok"


def main():
    faults = 0
    for line in open(sys.argv[1]):
        parts = line.split()
        if len(parts) != 3:
            continue
        try:
            verdict = check(parts[0], bytes.fromhex(parts[1]), bytes.fromhex(parts[2]))
        except Exception as e:
            verdict = "error: %s" % e
        faults += verdict != "ok"
        print(verdict)
    sys.exit(1 if faults else 0)


main()
