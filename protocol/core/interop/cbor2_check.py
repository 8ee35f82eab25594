"""Reads hex-encoded protocol objects, one per line, and checks each with cbor2, an independent
CBOR implementation: it must decode as exactly one item, and cbor2's canonical encoder must give
back the same bytes. Prints one line per object ("ok" or the fault) and exits 1 on any fault."""
import sys

import cbor2


def check(raw):
    obj = cbor2.loads(raw)
    again = cbor2.dumps(obj, canonical=True)
    if again != raw:
        return "not canonical: cbor2 gives " + again.hex()
    if not isinstance(obj, (dict, cbor2.CBORTag)):
        return "not a map or tag"
    return "ok"


def main():
    faults = 0
    for line in open(sys.argv[1]):
        line = line.strip()
        if not line:
            continue
        try:
            verdict = check(bytes.fromhex(line))
        except Exception as e:  # a decode failure is a fault of ours
            verdict = "cbor2 refused: %s" % e
        if verdict != "ok":
            faults += 1
        print(verdict)
    sys.exit(1 if faults else 0)


main()
