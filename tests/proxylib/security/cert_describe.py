#!/usr/bin/python3
"""Describes a DER certificate, one "key=value" line per fact, as an
independent reader (python3-cryptography) sees it.

    cert_describe.py CERT.der
"""
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def name_of(name):
    return "|".join("%s:%s:%s" % (a.oid.dotted_string, a._type.name, a.value)
                    for a in name)


def general_names(names):
    out = []
    for n in names:
        if isinstance(n, x509.DNSName):
            out.append("DNS:" + n.value)
        elif isinstance(n, x509.IPAddress):
            out.append("IP:" + str(n.value))
        else:
            out.append(repr(n))
    return ",".join(out)


def describe_value(cert, value):
    if isinstance(value, x509.SubjectKeyIdentifier):
        own = x509.SubjectKeyIdentifier.from_public_key(cert.public_key())
        return "frompubkey" if value.digest == own.digest else \
            value.digest.hex()
    if isinstance(value, x509.AuthorityKeyIdentifier):
        return "keyid=%s issuer=%s serial=%s" % (
            value.key_identifier.hex(), value.authority_cert_issuer,
            value.authority_cert_serial_number)
    if isinstance(value, (x509.SubjectAlternativeName,
                          x509.IssuerAlternativeName)):
        return general_names(value)
    if isinstance(value, x509.KeyUsage):
        names = ["digital_signature", "content_commitment", "key_encipherment",
                 "data_encipherment", "key_agreement", "key_cert_sign",
                 "crl_sign"]
        return ",".join(n for n in names if getattr(value, n))
    if isinstance(value, x509.BasicConstraints):
        return "ca=%s" % value.ca
    if isinstance(value, x509.UnrecognizedExtension):
        return value.value.hex()
    return repr(value)


def main():
    with open(sys.argv[1], "rb") as f:
        cert = x509.load_der_x509_certificate(f.read())
    print("version=%s" % cert.version.name)
    print("subject=%s" % name_of(cert.subject))
    print("issuer=%s" % name_of(cert.issuer))
    print("serial=%d" % cert.serial_number)
    print("validity=%s..%s" % (cert.not_valid_before.isoformat(),
                               cert.not_valid_after.isoformat()))
    print("digest=%s" % cert.signature_hash_algorithm.name)
    for ext in cert.extensions:
        print("ext=%s:%d:%s" % (ext.oid.dotted_string, ext.critical,
                                describe_value(cert, ext.value)))
    spki = cert.public_key().public_bytes(
        serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)
    print("spki=%s" % spki.hex())


if __name__ == "__main__":
    main()
