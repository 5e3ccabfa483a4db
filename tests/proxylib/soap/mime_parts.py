#!/usr/bin/env python3
"""Prints how python's email package reads multipart MIME documents.

  mime_parts.py FILE...
      For each FILE: a line "doc FILE", then one line per part, tab-separated:
      content type ("-" when the part has none), transfer encoding ("-"
      when none), the length and the sha256 hex of the raw body (the line
      end before the next delimiter belongs to the delimiter).
"""
import email
import hashlib
import sys


def main(paths):
    for path in paths:
        # From bytes rather than a binary file, whose text wrapper would
        # turn CR LF into LF.
        with open(path, "rb") as f:
            msg = email.message_from_bytes(f.read())
        print("doc", path)
        if not msg.is_multipart():
            continue
        for part in msg.get_payload():
            ctype = part.get_content_type() if "Content-Type" in part else "-"
            cte = part.get("Content-Transfer-Encoding", "-").strip().lower()
            if cte in ("base64", "quoted-printable"):
                # Still encoded, so plain ASCII as it stands.
                raw = part.get_payload().encode("ascii")
            else:
                # Undecoded bytes as received, whatever the charset.
                raw = part.get_payload(decode=True)
            print("\t".join([ctype, cte, str(len(raw)),
                             hashlib.sha256(raw).hexdigest()]))


if __name__ == "__main__":
    main(sys.argv[1:])
