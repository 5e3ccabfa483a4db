#!/usr/bin/env python3
"""SOAP-with-attachments documents made, and rebuilt files read back, with
python's email package.

  swa_fixtures.py make OUT SOAPFILE
      For each case NAME writes OUT/NAME.ct (the Content-Type value),
      OUT/NAME.body (the document body as an HTTP peer sends it) and
      OUT/NAME.att (one line per attachment: sha1 hex, sha512 hex,
      sha1 hex of CR LF + content, of the decoded content).
  swa_fixtures.py parse FILE
      Reads a rebuilt file (head lines, empty line, body) and prints one
      line per part: content type, then the sha512 hex of its decoded
      content (for the SOAP part the text itself).
"""
import email
import email.policy
import hashlib
import random
import sys
from email.encoders import encode_noop
from email.generator import BytesGenerator
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
import io

rng = random.Random(18)


def soap_part(xml, encoding):
    part = MIMEText(xml, "xml", "utf-8")
    if encoding == "8bit":
        part.replace_header("Content-Transfer-Encoding", "8bit")
        part.set_payload(xml.encode())
    part["Content-ID"] = "<soap@kavo>"
    return part


def text_bytes(n):
    # Line-structured bytes (CRLF line ends) that a binary part carries as
    # they are.
    out = bytearray()
    while len(out) < n:
        line = bytes(rng.randrange(14, 256) for _ in range(rng.randint(0, 1500)))
        out += line + b"\r\n"
    return bytes(out[:n])


def attachment(data, encoding, cid):
    if encoding == "base64":
        part = MIMEApplication(data, "octet-stream")
    else:
        part = MIMEApplication(data, "octet-stream", _encoder=encode_noop)
        part["Content-Transfer-Encoding"] = encoding
    part["Content-ID"] = f"<{cid}@kavo>"
    return part


def document(xml, soap_encoding, attachments, preamble=None, epilogue=None):
    doc = MIMEMultipart("related", type="text/xml", start="<soap@kavo>")
    doc.preamble = preamble
    doc.epilogue = epilogue
    doc.attach(soap_part(xml, soap_encoding))
    for i, (data, encoding) in enumerate(attachments):
        doc.attach(attachment(data, encoding, f"att{i}"))
    out = io.BytesIO()
    policy = email.policy.HTTP.clone(linesep="\r\n")
    BytesGenerator(out, policy=policy).flatten(doc)
    raw = out.getvalue()
    head, body = raw.split(b"\r\n\r\n", 1)
    return doc["Content-Type"], body


def digests(data):
    return " ".join([hashlib.sha1(data).hexdigest(),
                     hashlib.sha512(data).hexdigest(),
                     hashlib.sha1(b"\r\n" + data).hexdigest()])


def make(out, soap_file):
    xml = open(soap_file, encoding="utf-8").read()
    cases = {
        "soap_only": ("8bit", [], None, None),
        "one_base64": ("8bit", [(rng.randbytes(70000), "base64")], None, None),
        "several": ("base64",
                    [(rng.randbytes(1), "base64"),
                     (text_bytes(150000), "binary"),
                     (b"", "base64"),
                     (text_bytes(3000) + b"tail without line end", "binary")],
                    None, None),
        "preamble_epilogue": ("8bit",
                              [(rng.randbytes(5000), "base64"),
                               (text_bytes(4000), "binary")],
                              "This is a multi-part message in MIME format.\r\n"
                              "X-Injected: not a header\r\n"
                              "Just text.",
                              "epilogue text\r\nmore epilogue"),
    }
    for name, (enc, atts, pre, epi) in cases.items():
        ct, body = document(xml, enc, atts, pre, epi)
        with open(f"{out}/{name}.ct", "w") as f:
            f.write(ct)
        with open(f"{out}/{name}.body", "wb") as f:
            f.write(body)
        with open(f"{out}/{name}.att", "w") as f:
            for data, _ in atts:
                f.write(digests(data) + "\n")


def parse(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.HTTP)
    if msg.defects:
        print("defects", msg.defects)
    print(msg.get_content_type())
    for part in msg.iter_parts():
        payload = part.get_payload(decode=True)
        if part.get_content_type() == "text/xml":
            print("text/xml", hashlib.sha512(payload).hexdigest())
        else:
            print(part.get_content_type(), hashlib.sha512(payload).hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        parse(sys.argv[2])
