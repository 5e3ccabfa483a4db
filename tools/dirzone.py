#!/usr/bin/python3
"""Writes the zone file of a test directory from a small description.

The description is JSON.  Every key is optional; paths of certificates are
relative to the description file (or absolute), PEM or DER.

{
  "zone": "dir.test",
  "ttl": 60,                                how long resolvers keep answers
  "consumers": {"C1": {"addresses": ["127.0.0.1"], "certs": ["c1.pem"],
                        "sign_certs": ["c1-sign.pem"], "fullname": "One",
                        "contacts": ["a@c1.test"], "phones": ["+1 555"]}},
  "producers": {... the same fields ...},
  "ca": ["ca.pem"],
  "valid": ["c1.pem"],                      certificates marked valid
  "contacts": ["central@dir.test"],         central contacts
  "dhkeys": [{"key": "<Base64 DH public key>", "orgs": ["C1"]}],
  "monitors": [{"key": "<Base64 DH public key>", "address": "127.0.0.9"}],
  "groups": {"G1": {"description": "Group one", "members": ["C1"],
                    "certs": {"C1": [{"keyid": "<hex>", "signature": "<hex>"}]}}},
  "records": [["owner", "TYPE", "rdata as written in a zone file"]]
}

Names follow the directory's layout: organisation lists and full names,
A and CERT records under consumers.<name> and producers.<name>, signing
certificates under sign.<role>.<name>, CA certificates under ca, validity
records under <SHA-1 in upper-case hex>.certs, DH keys and stations under
their MD5 key names, groups under allgroups, groups.<org>, groupdesc.<group>,
orgs-in-group.<group> and groupcertall.<group>.<org>.  "records" are
written as given ("@" is the zone itself); use them for what the layout
does not cover (broken data, CNAMEs, extra types).

Usage: dirzone.py DESCRIPTION.json OUTPUT.zone   (prints the zone's name)
"""

import base64
import hashlib
import json
import os
import ssl
import sys

DEFAULT_ZONE = "dir.test"
PLAIN = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")


def label(text):
    """One or more labels of a name, with zone-file specials escaped."""
    out = []
    for b in text.encode():
        c = chr(b)
        out.append(c if c in PLAIN or c == "." else "\\%03d" % b)
    return "".join(out)


def owner(*parts):
    return ".".join(label(p) for p in parts)


def txt(text):
    """A quoted character-string; bytes outside printable ASCII escaped."""
    data = text.encode() if isinstance(text, str) else bytes(text)
    out = []
    for b in data:
        if b in (0x22, 0x5C) or b < 0x20 or b > 0x7E:
            out.append("\\%03d" % b)
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def b64(data):
    return base64.b64encode(data).decode()


def der_of(path, base):
    path = path if os.path.isabs(path) else os.path.join(base, path)
    with open(path, "rb") as f:
        data = f.read()
    if b"-----BEGIN" in data:
        return ssl.PEM_cert_to_DER_cert(data.decode())
    return data


def cert_rr(der):
    # Certificate type PKIX, key tag 0, algorithm 0, then the DER.
    return "CERT PKIX 0 0 " + b64(der)


def key_name_md5(key_text):
    return hashlib.md5(base64.b64decode("".join(key_text.split()))).hexdigest().upper()


def der_octet_string(data):
    n = len(data)
    if n < 0x80:
        length = bytes([n])
    else:
        size = (n.bit_length() + 7) // 8
        length = bytes([0x80 | size]) + n.to_bytes(size, "big")
    return b"\x04" + length + data


class Zone:
    def __init__(self, name, ttl=60, serial=1):
        self.name = name
        self.ttl = ttl
        self.serial = serial
        self.lines = []

    def add(self, name, rr):
        self.lines.append("%s IN %s" % (name, rr))

    def text(self):
        head = [
            "$ORIGIN %s." % self.name,
            "$TTL %d" % self.ttl,
            # The last field is how long resolvers keep "no such name".
            "@ IN SOA ns.%s. hostmaster.%s. %d 3600 600 86400 %d" % (
                self.name, self.name, self.serial, self.ttl),
            "@ IN NS ns",
            "ns IN A 127.0.0.1",
        ]
        return "\n".join(head + self.lines) + "\n"


def add_organisations(zone, role, orgs, base):
    list_name = "allconsumers" if role == "consumers" else "allproducers"
    for name, org in orgs.items():
        zone.add(list_name, "TXT " + txt(name))
        if "fullname" in org:
            zone.add(owner("fullname", name), "TXT " + txt(b64(org["fullname"].encode())))
        for address in org.get("addresses", []):
            zone.add(owner(role, name), "A " + address)
        for cert in org.get("certs", []):
            zone.add(owner(role, name), cert_rr(der_of(cert, base)))
        for cert in org.get("sign_certs", []):
            zone.add(owner("sign", role, name), cert_rr(der_of(cert, base)))
        for mail in org.get("contacts", []):
            zone.add(owner("contacts", name), "TXT " + txt(mail))
        for phone in org.get("phones", []):
            zone.add(owner("phones", name), "TXT " + txt(phone))


def add_groups(zone, groups):
    for group, info in groups.items():
        zone.add("allgroups", "TXT " + txt(group))
        if "description" in info:
            zone.add(owner("groupdesc", group), "TXT " + txt(b64(info["description"].encode())))
        for member in info.get("members", []):
            zone.add(owner("orgs-in-group", group), "TXT " + txt(member))
            zone.add(owner("groups", member), "TXT " + txt(group))
        for org, certs in info.get("certs", {}).items():
            for cert in certs:
                data = der_octet_string(bytes.fromhex(cert["keyid"])) + bytes.fromhex(cert["signature"])
                zone.add(owner("groupcertall", group, org), "CERT 254 0 0 " + b64(data))


def build(description, base, serial=1):
    zone = Zone(description.get("zone", DEFAULT_ZONE).rstrip("."),
                description.get("ttl", 60), serial)
    for role in ("consumers", "producers"):
        add_organisations(zone, role, description.get(role, {}), base)
    for cert in description.get("ca", []):
        zone.add("ca", cert_rr(der_of(cert, base)))
    for cert in description.get("valid", []):
        fingerprint = hashlib.sha1(der_of(cert, base)).hexdigest().upper()
        zone.add(owner(fingerprint, "certs"), 'TXT "valid"')
    for mail in description.get("contacts", []):
        zone.add("contacts", "TXT " + txt(mail))
    for key in description.get("dhkeys", []):
        name = key_name_md5(key["key"])
        zone.add(owner(name, "dhpublic"), "KEY 0 3 2 " + "".join(key["key"].split()))
        for org in key.get("orgs", []):
            zone.add(owner(name, "dhorg"), "TXT " + txt(org))
    for station in description.get("monitors", []):
        name = key_name_md5(station["key"])
        zone.add("monitors", "TXT " + txt(name))
        zone.add(owner(name, "dhpublic"), "KEY 0 3 2 " + "".join(station["key"].split()))
        if "address" in station:
            zone.add(owner(name, "monitors"), "A " + station["address"])
    add_groups(zone, description.get("groups", {}))
    for name, rtype, rdata in description.get("records", []):
        zone.add(name, "%s %s" % (rtype, rdata))
    return zone


def write_zone(description_path, zone_path, serial=1):
    """Writes the zone file of a description; returns the zone's name."""
    with open(description_path) as f:
        description = json.load(f)
    zone = build(description, os.path.dirname(os.path.abspath(description_path)), serial)
    with open(zone_path, "w") as f:
        f.write(zone.text())
    return zone.name


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    print(write_zone(argv[1], argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
