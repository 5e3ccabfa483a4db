#!/usr/bin/python3
"""A scripted adapter server for servgate's tests.  The method of the query
(the part of the service name after the producer and before any version)
picks the answer:

  echo       a SOAP answer carrying the query's header and input
  fault      a SOAP fault with the code Server.Adapter.Broken
  badcode    a SOAP fault whose code holds a line break
  html       an HTML page
  stall      nothing for 30 seconds, then the echo
  multipart  a multipart/related answer: the SOAP part and one attachment
             of ATTACHMENT_SIZE bytes (default 100000) of a fixed pattern
  cut        a multipart answer that ends in the middle of its attachment
  headers    the echo, with the query's HTTP headers listed in the body
  encoded    the echo with an encode header, naming the producer p2

GET requests answer the file name from the path as text/html, "missing.xhtml"
with 404.  Every request is appended to the log file given as the second
argument, one JSON line each.

    sg_adapter.py PORT LOGFILE
"""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
BOUNDARY = "part-boundary-7c1"


def pattern(n):
    return bytes(i % 251 for i in range(n))


def header_of(xml):
    # To the last end tag: a CDATA text in the header may hold one too.
    m = re.search(rb"<([A-Za-z0-9_-]+:)?Header[^>]*>(.*)</([A-Za-z0-9_-]+:)?Header>",
                  xml, re.S)
    return m.group(2) if m else b""


def method_of(xml):
    m = re.search(rb"<(?:[A-Za-z0-9_-]+:)?service[^>]*>([^<]*)<", xml)
    if not m:
        return ""
    parts = m.group(1).decode().split(".")
    return parts[1] if len(parts) > 1 else ""


def namespaces_of(xml):
    """The namespace declarations of the query's Envelope start tag."""
    m = re.search(rb"<(?:[A-Za-z0-9_-]+:)?Envelope([^>]*)>", xml)
    decls = re.findall(rb'xmlns:([A-Za-z0-9_-]+)="([^"]*)"', m.group(1)) if m else []
    return b"".join(b' xmlns:%s="%s"' % (p, u) for p, u in decls
                    if p != b"SOAP-ENV")


def envelope(header, body, namespaces=b""):
    return (b'<?xml version="1.0" encoding="utf-8"?>'
            b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="' + ENV.encode() + b'"' +
            namespaces + b">"
            b"<SOAP-ENV:Header>" + header + b"</SOAP-ENV:Header>"
            b"<SOAP-ENV:Body>" + body + b"</SOAP-ENV:Body></SOAP-ENV:Envelope>")


def echo(xml, extra=b""):
    name = method_of(xml).encode() + b"Response"
    return envelope(header_of(xml),
                    b"<ns1:" + name + b' xmlns:ns1="http://demo.example.org/producer">'
                    b"<response><answer>ok</answer>" + extra +
                    b"</response></ns1:" + name + b">", namespaces_of(xml))


def fault(code):
    return (b'<?xml version="1.0" encoding="utf-8"?>'
            b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="' + ENV.encode() + b'">'
            b"<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>" + code +
            b"</faultcode><faultstring>adapter says no</faultstring>"
            b"</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self, body):
        with self.server.lock, open(self.server.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": dict(self.headers.items()),
                                "body": body.decode("latin-1")}) + "\n")

    def send(self, status, ctype, body, reason=None):
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(b"")
        name = self.path.rsplit("/", 1)[-1]
        if name == "missing.xhtml":
            self.send(404, "text/html", b"gone", "Not Here")
        else:
            self.send(200, "text/html", b"<html>" + name.encode() + b"</html>")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        ctype = self.headers.get("Content-Type", "")
        xml = body
        if ctype.startswith("multipart/"):
            m = re.search(rb"<\?xml.*?Envelope>", body, re.S)
            xml = m.group(0) if m else b""
        method = method_of(xml)
        if method == "fault":
            self.send(500, "text/xml", fault(b"Server.Adapter.Broken"))
        elif method == "badcode":
            self.send(500, "text/xml", fault(b"Server.Bad&#10;Injected: yes"))
        elif method == "html":
            self.send(200, "text/html", b"<html>no</html>")
        elif method == "stall":
            time.sleep(30)
            self.send(200, "text/xml", echo(xml))
        elif method in ("multipart", "cut"):
            size = int(self.server.attachment_size)
            soap = echo(xml)
            doc = (b"--" + BOUNDARY.encode() + b"\r\n"
                   b"Content-Type: text/xml; charset=UTF-8\r\n\r\n" + soap +
                   b"\r\n--" + BOUNDARY.encode() + b"\r\n"
                   b"Content-Type: application/octet-stream\r\n"
                   b"Content-Transfer-Encoding: binary\r\n"
                   b"Content-ID: <att1>\r\n\r\n")
            data = pattern(size)
            if method == "cut":
                doc += data[: size // 2]
            else:
                doc += data + b"\r\n--" + BOUNDARY.encode() + b"--\r\n"
            self.send_response(200)
            self.send_header("Content-Type",
                             'multipart/related; type="text/xml"; boundary="%s"'
                             % BOUNDARY)
            self.end_headers()
            self.wfile.write(doc)
        elif method == "encoded":
            # An answer to be encoded whose header names another producer:
            # only the security server knows whose key applies.
            answer = echo(xml).replace(b">p1<", b">p2<").replace(
                b">p1.encoded<", b">p2.encoded<")
            answer = answer.replace(b"</SOAP-ENV:Header>",
                                    b"<tvn:encode>db1</tvn:encode></SOAP-ENV:Header>")
            self.send(200, "text/xml", answer)
        elif method == "headers":
            listed = "".join("<h>%s</h>" % n for n in self.headers.keys())
            self.send(200, "text/xml", echo(xml, listed.encode()))
        else:
            self.send(200, "text/xml; charset=utf-8", echo(xml))


class Server(ThreadingHTTPServer):
    # Many consumers at once: the default backlog of 5 would reset them.
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # a security server that went away mid-answer


def main():
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.log = sys.argv[2]
    server.lock = threading.Lock()
    server.attachment_size = sys.argv[3] if len(sys.argv) > 3 else "100000"
    # The test holds our standard input: when it closes, we are done.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
