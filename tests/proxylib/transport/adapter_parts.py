"""CGI script of the adapter tests: parses a multipart query with python's
email package and reports its parts, one line each:

    type <the request's Content-Type>
    soapaction <SOAPAction header>
    part <content type> <Content-ID> <payload length>
    ...
    intact | damaged   (the attachment against the test's byte pattern)
"""
import email.parser
import email.policy
import os
import sys

ctype = os.environ.get("CONTENT_TYPE", "")
body = sys.stdin.buffer.read(int(os.environ.get("CONTENT_LENGTH", "0")))
doc = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
lines = ["type " + ctype, "soapaction " + os.environ.get("HTTP_SOAPACTION", "")]
attachment = b""
for part in doc.iter_parts():
    payload = part.get_payload(decode=True)
    lines.append("part %s %s %d" % (part.get_content_type(), part["Content-ID"],
                                    len(payload)))
    if part.get_content_type() == "application/octet-stream":
        attachment = payload
expected = bytes(i % 251 for i in range(len(attachment)))
lines.append("intact" if attachment and attachment == expected else "damaged")
sys.stdout.write("Content-Type: text/plain\r\n\r\n" + "\n".join(lines) + "\n")
