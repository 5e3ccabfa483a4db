#!/usr/bin/python3
"""Reads servgate's meta-service answers with real SOAP stacks.

suds reads the legacy (kavo:) state and method lists through the legacy
fixture WSDL, with the answer injected in place of an HTTP reply; zeep's
parser reads the newer (tvn:) answers and the ACL answers of both
dialects, whose structures no fixture WSDL describes.  Writes one line per
answer: "name: what the stack saw" (lists sorted, ACL entries as
kind:party:service, or kind:party for one service's ACL).

Usage: meta_peer.py FIXTURE_DIR ANSWER_DIR OUTPUT
"""
import os
import sys

from suds.client import Client
import zeep.loader

ENVELOPE = "{http://schemas.xmlsoap.org/soap/envelope/}"


def read(directory, name):
    with open(os.path.join(directory, name + ".xml"), "rb") as f:
        return f.read()


def suds_call(client, method, reply):
    return getattr(client.service, method)("x", __inject={"reply": reply})


def answer_element(reply):
    """The element inside the body's method element ("cargo"/"response")."""
    doc = zeep.loader.parse_xml(reply, None)
    method = doc.find(ENVELOPE + "Body")[0]
    return method[0]


def zeep_value(reply):
    return answer_element(reply).text


def zeep_list(reply):
    return ",".join(sorted(item.text for item in answer_element(reply)))


def zeep_acl(reply, legacy):
    fields = ("category", "agency", "inquiry") if legacy else (
        "type", "party", "service")
    entries = []
    for item in answer_element(reply):
        # A service's ACL names no service in its entries.
        entries.append(":".join(item.find(f).text for f in fields
                                if item.find(f) is not None))
    return ",".join(sorted(entries))


def main(fixtures, answers, output):
    legacy = Client("file://" + os.path.join(fixtures, "legacy.wsdl"),
                    nosend=False, faults=True)
    lines = [
        "legacy_state: " + str(suds_call(legacy, "lookup",
                                         read(answers, "legacy_state"))),
        "newer_state: " + zeep_value(read(answers, "newer_state")),
    ]
    for kind in ("methods", "allowed"):
        lines.append("legacy_%s: " % kind + ",".join(sorted(suds_call(
            legacy, "legacyBatch", read(answers, "legacy_" + kind)))))
        lines.append("newer_%s: " % kind +
                     zeep_list(read(answers, "newer_" + kind)))
    for kind in ("acl", "service_acl"):
        for dialect in ("legacy", "newer"):
            name = dialect + "_" + kind
            lines.append(name + ": " + zeep_acl(read(answers, name),
                                                dialect == "legacy"))
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
