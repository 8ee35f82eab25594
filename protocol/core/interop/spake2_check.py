"""Runs python-spake2 (Ed25519 group) against our client half. Reads a JSON object with the code,
both identities, the entropy for side A (our slot scalar's 64 bytes, reversed: python reads them
big-endian, we read them little-endian), our side-A message and entropy for side B. Prints a JSON
object with python's side-A message, its side-B message and side B's key after our message."""
import json
import sys

from spake2 import SPAKE2_A, SPAKE2_B


def main():
    req = json.load(open(sys.argv[1]))
    code = bytes.fromhex(req["code"])
    id_a = bytes.fromhex(req["id_a"])
    id_b = bytes.fromhex(req["id_b"])
    entropy_a = bytes.fromhex(req["entropy_a"])
    entropy_b = bytes.fromhex(req["entropy_b"])
    a = SPAKE2_A(code, idA=id_a, idB=id_b, entropy_f=lambda n: entropy_a[:n])
    b = SPAKE2_B(code, idA=id_a, idB=id_b, entropy_f=lambda n: entropy_b[:n])
    msg_a = a.start()
    msg_b = b.start()
    key_b = b.finish(bytes.fromhex(req["our_a_message"]))
    print(json.dumps({"a_message": msg_a.hex(), "b_message": msg_b.hex(), "b_key": key_b.hex()}))


main()
