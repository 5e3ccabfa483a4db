#!/usr/bin/python3
"""Independent reader of a partner-encrypted packet.

Usage: pairseal_ref.py SECRET_HEX SENDER_PUB_HEX RECIPIENT_PUB_HEX PACKET_HEX

Checks the packet with hashlib/hmac and the openssl command (3DES and
AES-256-CBC without padding, HMAC-SHA512), rebuilds it byte for byte from
the decrypted payload, and prints the payload in hexadecimal.  Any
mismatch exits with status 1 and a line naming it.
"""
import hashlib
import hmac
import subprocess
import sys


def fail(what):
    print("MISMATCH " + what)
    sys.exit(1)


def openssl_enc(cipher, key, iv, data, decrypt):
    args = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-iv", iv.hex(),
            "-nopad"] + (["-d"] if decrypt else [])
    return subprocess.run(args, input=data, check=True,
                          capture_output=True).stdout


def openssl_hmac(key, data):
    out = subprocess.run(["openssl", "dgst", "-sha512", "-mac", "HMAC",
                          "-macopt", "hexkey:" + key.hex(), "-binary"],
                         input=data, check=True, capture_output=True).stdout
    return out


def odd_parity(b):
    ones = bin(b >> 1).count("1")
    return (b & 0xFE) | (0 if ones % 2 else 1)


def main():
    secret, spub, rpub, packet = (bytes.fromhex(a) for a in sys.argv[1:5])
    secret = secret.lstrip(b"\0")
    hdr, esp = packet[:180], packet[180:]
    if hdr[0:4] != bytes([0x10, 8, 8, 50]) or hdr[8:12] != bytes([2, 250, 250, 0]):
        fail("fixed bytes")
    counter = hdr[4:8]
    if hdr[36:100] != hashlib.sha512(spub).digest():
        fail("source id")
    if hdr[100:116] != hashlib.md5(spub).digest():
        fail("source md5")
    if hdr[116:180] != hashlib.sha512(rpub).digest():
        fail("destination id")
    base = secret[:128] + counter
    hour_key = hashlib.sha512(base + b"\1").digest() + hashlib.sha512(base + b"\0").digest()
    kp = openssl_enc("des-ede3-cbc", hour_key[:24], bytes(8), hdr[12:36], True)

    def derive(first, second):
        return (hashlib.sha512(kp + bytes([250, first])).digest() +
                hashlib.sha512(kp + bytes([250, second])).digest())
    e = bytearray(derive(2, 0))
    for i in range(24):
        e[i] = odd_parity(e[i])
    a = derive(3, 1)

    if esp[0:4] != b"\0\0\0\1":
        fail("spi")
    icv = esp[-64:]
    mine = hmac.new(a[:64], esp[:-64], hashlib.sha512).digest()
    if mine != icv or openssl_hmac(a[:64], esp[:-64]) != icv:
        fail("icv")
    iv = esp[8:24]
    plain = openssl_enc("aes-256-cbc", bytes(e[:32]), iv, esp[24:-64], True)
    p = plain[-2]
    if plain[-2 - p:-2] != bytes(range(1, p + 1)) or plain[-1] != 0:
        fail("padding")
    payload = plain[:-2 - p]
    if p != 15 - ((len(payload) + 1) % 16):
        fail("padding length")

    # Rebuild the whole packet from what was read.
    rebuilt_kp = openssl_enc("des-ede3-cbc", hour_key[:24], bytes(8), kp, False)
    ct = openssl_enc("aes-256-cbc", bytes(e[:32]), iv, plain, False)
    body = esp[0:8] + iv + ct
    rebuilt = (bytes([0x10, 8, 8, 50]) + counter + bytes([2, 250, 250, 0]) +
               rebuilt_kp + hashlib.sha512(spub).digest() +
               hashlib.md5(spub).digest() + hashlib.sha512(rpub).digest() +
               body + hmac.new(a[:64], body, hashlib.sha512).digest())
    if rebuilt != packet:
        fail("rebuilt packet")
    print(payload.hex())


main()
