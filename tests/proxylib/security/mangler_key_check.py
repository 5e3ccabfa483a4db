#!/usr/bin/python3
"""Reads an exported mangler key (DER of ASN1SignedEncryptedManglerKey) as
an independent reader: checks the SHA-512 RSA signature with the sender's
certificate, decrypts the key with the receiver's private key (RSAES-OAEP,
SHA-1, MGF1) and compares both certificate imprints.

    mangler_key_check.py KEY.der SENDER.pem RECEIVER.pem RECEIVER_KEY.pem

Prints one "key=value" line per fact.
"""
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

OIDS = {
    bytes.fromhex("2a864886f70d01010d"): "sha512WithRSAEncryption",
    bytes.fromhex("2a864886f70d010101"): "rsaEncryption",
    bytes.fromhex("608648016503040203"): "sha512",
}


def tlv(data, at):
    """(tag, whole element, content, next offset) of the element at at."""
    tag, n = data[at], data[at + 1]
    head = 2
    if n & 0x80:
        count = n & 0x7f
        n = int.from_bytes(data[at + 2:at + 2 + count], "big")
        head += count
    end = at + head + n
    return tag, data[at:end], data[at + head:end], end


def children(content):
    out, at = [], 0
    while at < len(content):
        tag, whole, inner, at = tlv(content, at)
        out.append((tag, whole, inner))
    return out


def oid_of(algorithm):
    first = children(algorithm)[0]
    return OIDS.get(first[2], first[2].hex())


def imprint(element):
    algorithm, digest = children(element)
    return oid_of(algorithm[2]), digest[2]


def main():
    der_path, sender_path, receiver_path, key_path = sys.argv[1:5]
    with open(der_path, "rb") as f:
        der = f.read()
    sender = x509.load_pem_x509_certificate(open(sender_path, "rb").read())
    receiver = x509.load_pem_x509_certificate(open(receiver_path, "rb").read())
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), None)

    tag, whole, content, end = tlv(der, 0)
    assert tag == 0x30 and end == len(der)
    tbs, key_alg, key_cert, sig_alg, cert, signature = children(content)
    encrypted, db_id = children(tbs[2])
    print("db=%s" % db_id[2].decode())
    print("keyalg=%s" % oid_of(key_alg[2]))
    print("sigalg=%s params=%d" % (oid_of(sig_alg[2]),
                                   len(children(sig_alg[2])) - 1))
    der_of = lambda c: c.public_bytes(serialization.Encoding.DER)
    name, digest = imprint(key_cert[2])
    print("keycert=%s %s" % (name,
                             digest == hashlib.sha512(der_of(receiver)).digest()))
    name, digest = imprint(cert[2])
    print("signer=%s %s" % (name,
                            digest == hashlib.sha512(der_of(sender)).digest()))
    try:
        sender.public_key().verify(signature[2], tbs[1], padding.PKCS1v15(),
                                   hashes.SHA512())
        print("signature=valid")
    except Exception:
        print("signature=invalid")
    plain = key.decrypt(encrypted[2], padding.OAEP(
        mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(),
        label=None))
    print("key=%s" % plain.hex())


if __name__ == "__main__":
    main()
