#!/usr/bin/python3
"""Reads a key-exchange message and checks every entry.

Usage: keymsg_check.py MESSAGE NAME=CERT.pem ...

Prints the key text's length, then one line per entry: role, organisation,
the NAME of the certificate whose SHA-1 it carries, and "ok" when openssl
verifies the signature over the key text with that certificate's key.
Anything left over or out of bounds prints "BAD" and exits 1.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile


def der(pem):
    return subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"],
                          check=True, capture_output=True).stdout


def main():
    data = open(sys.argv[1], "rb").read()
    certs = {}
    for arg in sys.argv[2:]:
        name, pem = arg.split("=", 1)
        certs[hashlib.sha1(der(pem)).digest()] = (name, pem)
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            print("BAD truncated")
            sys.exit(1)
        pos += n
        return data[pos - n:pos]

    def take_len():
        return struct.unpack(">I", take(4))[0]

    key = take(take_len())
    print("key", len(key))
    with tempfile.TemporaryDirectory() as tmp:
        keyfile = os.path.join(tmp, "key")
        open(keyfile, "wb").write(key)
        while pos < len(data):
            role = take(1).decode()
            org = take(take_len()).decode()
            digest = take(20)
            sig = take(take_len())
            name, pem = certs.get(digest, ("unknown", None))
            verdict = "nocert"
            if pem:
                pub = os.path.join(tmp, "pub")
                subprocess.run(["openssl", "x509", "-in", pem, "-pubkey", "-noout",
                                "-out", pub], check=True)
                sigfile = os.path.join(tmp, "sig")
                open(sigfile, "wb").write(sig)
                r = subprocess.run(["openssl", "dgst", "-sha512", "-verify", pub,
                                    "-signature", sigfile, keyfile],
                                   capture_output=True)
                verdict = "ok" if r.returncode == 0 else "badsig"
            print(role, org, name, verdict, len(sig))


main()
