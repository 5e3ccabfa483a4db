#!/usr/bin/python3
"""Reads the builders' texts with real SOAP stacks, as consumers would.

suds reads the rpc/encoded (kavo:) texts through the legacy fixture WSDL,
with the reply injected in place of an HTTP answer; zeep reads the
document/literal (tvn:) ones with its own parser and fault handling.
Writes one line per text: "name: what the stack saw".

Usage: builder_peer.py FIXTURE_DIR TEXT_DIR OUTPUT
"""
import os
import sys

from suds import WebFault
from suds.client import Client
import zeep.loader
from zeep.exceptions import Fault
from zeep.wsdl.bindings.soap import Soap11Binding


def read(directory, name):
    with open(os.path.join(directory, name + ".xml"), "rb") as f:
        return f.read()


def suds_call(client, method, reply):
    return getattr(client.service, method)("x", __inject={"reply": reply})


def suds_fault(client, reply):
    try:
        suds_call(client, "lookup", reply)
    except WebFault as e:
        f = e.fault
        return "|".join([f.faultcode, f.faultstring, f.faultactor,
                         f.detail.string])
    return "no fault"


class Soap11:
    nsmap = Soap11Binding.nsmap


def zeep_fault(reply):
    try:
        Soap11Binding.process_error(Soap11(), zeep.loader.parse_xml(reply, None),
                                    None)
    except Fault as e:
        detail = "".join(e.detail.itertext())
        return "|".join([e.code, e.message, e.actor, detail])
    return "no fault"


def zeep_response(reply):
    doc = zeep.loader.parse_xml(reply, None)
    body = doc.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
    return body[0].find("response").text


def main(fixtures, texts, output):
    legacy = Client("file://" + os.path.join(fixtures, "legacy.wsdl"),
                    nosend=False, faults=True)
    lines = [
        "legacy_fault: " + suds_fault(legacy, read(texts, "legacy_fault")),
        "newer_fault: " + zeep_fault(read(texts, "newer_fault")),
        "legacy_async: " + str(suds_call(legacy, "lookup",
                                         read(texts, "legacy_async"))),
        "legacy_state: " + str(suds_call(legacy, "lookup",
                                         read(texts, "legacy_state"))),
        "legacy_methods: " + ",".join(
            suds_call(legacy, "legacyBatch", read(texts, "legacy_methods"))),
        "newer_state: " + zeep_response(read(texts, "newer_state")),
    ]
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
