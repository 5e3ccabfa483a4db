#!/usr/bin/env python3
"""Writes MIME fixtures made with python's email package into a directory.

For each document NAME: NAME.mime (the document, CRLF line ends) and
NAME.parts: one line per part, tab-separated: content type, transfer
encoding, content id, and the file holding the decoded content.
Decoder fixtures: b64-N.in/out and qp-N.in/out (encoded text, decoded
bytes) checked against python's base64 and quopri.
"""
import base64
import email
import email.policy
import quopri
import random
import sys
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out = sys.argv[1]
rng = random.Random(7)
SOAP = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV='
        '"http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
        '<q>1</q></SOAP-ENV:Body></SOAP-ENV:Envelope>\n')


def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)


def text_lines(n):
    words = ["alpha", "beta", "gamma", "--not-a-boundary", "tab\there",
             "trailing  ", "=equals=", "caf\u00e9"]
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randint(0, 30)))
                   + "\n" for _ in range(n))


def related(name, preamble, epilogue):
    doc = MIMEMultipart("related", type="text/xml", start="<soap@kavo>")
    doc.preamble = preamble
    doc.epilogue = epilogue
    soap = MIMEText(SOAP, "xml", "utf-8")
    soap.replace_header("Content-Transfer-Encoding", "8bit")
    soap.set_payload(SOAP.encode())
    soap["Content-ID"] = "<soap@kavo>"
    doc.attach(soap)
    blob = MIMEApplication(rng.randbytes(20000),
                           "octet-stream")
    blob["Content-ID"] = "<blob@kavo>"
    # A long parameter makes the generator fold the header line.
    blob.set_param("name", "attachment-" + "x" * 90 + ".bin")
    doc.attach(blob)
    qp = MIMEText(text_lines(60), "plain", "utf-8")
    del qp["Content-Transfer-Encoding"]
    qp.set_payload(quopri.encodestring(text_lines(60).encode()).decode())
    qp["Content-Transfer-Encoding"] = "quoted-printable"
    qp["Content-ID"] = "<qp@kavo>"
    doc.attach(qp)
    eight = MIMEText(text_lines(40), "plain", "utf-8")
    eight.replace_header("Content-Transfer-Encoding", "8bit")
    eight.set_payload(text_lines(40).encode())
    eight["Content-ID"] = "<8bit@kavo>"
    doc.attach(eight)
    data = doc.as_bytes(policy=email.policy.SMTP)
    write(name + ".mime", data)
    # Expected contents come from parsing the bytes again, so that line ends
    # are those of the document.
    parsed = email.message_from_bytes(data, policy=email.policy.SMTP)
    rows = []
    for i, part in enumerate(parsed.iter_parts()):
        body = part.get_payload(decode=True)
        if part["Content-Transfer-Encoding"] == "quoted-printable":
            # quopri works on "\n" lines: decode the raw text the same way.
            raw = part.get_payload(decode=False).encode()
            body = quopri.decodestring(raw.replace(b"\r\n", b"\n")).replace(
                b"\n", b"\r\n")
        write(f"{name}.{i}", body)
        rows.append("\t".join([part.get_content_type(),
                               part["Content-Transfer-Encoding"],
                               part["Content-ID"], f"{name}.{i}"]))
    write(name + ".parts", ("\n".join(rows) + "\n").encode())


related("related", None, None)
related("preamble", "This is a preamble.\nIt has two lines.", "Epilogue text.\n")

for i, size in enumerate([0, 1, 2, 3, 57, 58, 1000, 6000]):
    data = rng.randbytes(size)
    lines = base64.encodebytes(data).replace(b"\n", b"\r\n")
    write(f"b64-{i}.in", lines + b"\r\n")
    write(f"b64-{i}.out", data)
write("b64-8.in", base64.b64encode(bytes(range(256)) * 24) + b"\r\n")
write("b64-8.out", bytes(range(256)) * 24)

qp_inputs = [text_lines(30).encode(),
             rng.randbytes(3000).replace(b"\r", b"")
             + b"\n",
             ("x" * 200 + "\n" + "y= \t\n").encode()]
for i, data in enumerate(qp_inputs):
    encoded = quopri.encodestring(data, quotetabs=(i == 1))
    write(f"qp-{i}.in", encoded.replace(b"\n", b"\r\n") + b"\r\n")
    write(f"qp-{i}.out", quopri.decodestring(encoded).replace(b"\n", b"\r\n"))
