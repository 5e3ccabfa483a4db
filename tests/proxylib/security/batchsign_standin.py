#!/usr/bin/python3
"""Stand-in for the local batch-signing service: one exchange per
connection on a Unix stream socket, integers in host byte order.

    batchsign_standin.py SOCKET MODE KEY RECORD

Reads a request (card serial, imprint), writes it to RECORD as JSON, and
answers by MODE.  The batch it signs lists two imprints of its own around
the one received; the signature is PKCS #1 v1.5 with KEY (PEM) under the
digest that the imprint names, made with openssl.  Modes:
  ok        the batch, correctly signed
  refuse    code 1 with a message
  code2     code 2
  close     no answer
  late      ok after 2 seconds
  huge      a signature length past any cap, then nothing
  hugebatch a combined length past any cap, then nothing
  short     the combined message cut short, then close
  unlisted  a correctly signed batch without the received imprint
  badsig    the batch with a signature over other bytes
  garbage   a combined message that is not DER
Prints "ready" once listening; runs until killed.
"""
import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support"))
from unix_standin import listen, read_exact, serve  # noqa: E402

# Digest OIDs (DER contents) to openssl digest names.
DIGESTS = {
    bytes.fromhex("2b0e03021a"): "sha1",
    bytes.fromhex("608648016503040201"): "sha256",
    bytes.fromhex("608648016503040203"): "sha512",
}


def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def digest_name(imprint):
    # SEQUENCE { SEQUENCE { OID ... } ... }: the first OID in the imprint.
    at = imprint.index(b"\x06")
    oid = imprint[at + 2:at + 2 + imprint[at + 1]]
    return DIGESTS[oid]


def sign(key, name, data):
    return subprocess.run(["openssl", "dgst", "-" + name, "-sign", key],
                          input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def other_imprint(name, label):
    oid = [k for k, v in DIGESTS.items() if v == name][0]
    size = {"sha1": 20, "sha256": 32, "sha512": 64}[name]
    algorithm = der(0x30, der(0x06, oid))
    return der(0x30, algorithm + der(0x04, (label * size)[:size]))


def answer(mode, key, imprint):
    name = digest_name(imprint)
    listed = [other_imprint(name, b"A"), imprint, other_imprint(name, b"B")]
    if mode == "unlisted":
        listed = listed[:1] + listed[2:]
    combined = der(0x30, der(0x30, b"".join(listed)))
    if mode == "garbage":
        combined = b"\x30\x03not der"
    signature = sign(key, name, combined if mode != "badsig" else b"other")
    if mode == "late":
        time.sleep(2)
    if mode == "huge":
        return struct.pack("=HI", 0, 0xffffffff)
    if mode == "hugebatch":
        return struct.pack("=HI", 0, len(signature)) + signature + \
            struct.pack("=I", 0xffffffff)
    if mode == "short":
        return struct.pack("=HI", 0, len(signature)) + signature + \
            struct.pack("=I", len(combined)) + combined[:5]
    return (struct.pack("=HI", 0, len(signature)) + signature +
            struct.pack("=I", len(combined)) + combined)


def main():
    path, mode, key, record = sys.argv[1:5]
    listener = listen(path, 8)
    os.write(1, b"ready\n")

    def exchange(conn):
        (serial_len,) = struct.unpack("=H", read_exact(conn, 2))
        serial = read_exact(conn, serial_len)
        (imprint_len,) = struct.unpack("=I", read_exact(conn, 4))
        imprint = read_exact(conn, imprint_len)
        with open(record, "w") as out:
            json.dump({"serial": serial.decode(), "serial_len": serial_len,
                       "imprint": imprint.hex()}, out)
        if mode == "refuse":
            text = b"card not present"
            conn.sendall(struct.pack("=HI", 1, len(text)) + text)
        elif mode == "code2":
            conn.sendall(struct.pack("=HI", 2, 0))
        elif mode != "close":
            conn.sendall(answer(mode, key, imprint))

    serve(listener, exchange)


if __name__ == "__main__":
    main()
