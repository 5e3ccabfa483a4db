#!/usr/bin/python3
"""Posts one SOAP request to askgate through the web server, as a
consumer's information system would, and prints what came back: the
status line "HTTP <code>", the headers one per line as "name: value", an
empty line and the body (lines end with CR LF).

Usage: cgi_client.py URL BODY_FILE CONTENT_TYPE SOURCE_ADDRESS CA [CERT KEY]

http.client parses the answer, so a header block that a producer managed
to split would show here as extra headers or a broken answer.
"""
import http.client
import ssl
import sys
import urllib.parse


def main():
    url, body_file, content_type, source, ca = sys.argv[1:6]
    cert = sys.argv[6:8]
    with open(body_file, "rb") as f:
        body = f.read()
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=ca)
        ctx.check_hostname = False
        if cert:
            ctx.load_cert_chain(cert[0], cert[1])
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx,
                                           source_address=(source, 0), timeout=60)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port,
                                          source_address=(source, 0), timeout=60)
    conn.request("POST", u.path, body=body,
                 headers={"Content-Type": content_type})
    r = conn.getresponse()
    head = "HTTP %d\r\n" % r.status
    for name, value in r.getheaders():
        head += "%s: %s\r\n" % (name, value)
    sys.stdout.buffer.write(head.encode() + b"\r\n" + r.read())


if __name__ == "__main__":
    main()
