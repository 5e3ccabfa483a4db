#!/usr/bin/python3
"""A web server holding documents for linkfetch's URI mode, meant to run in
a network namespace of its own (linkfetch refuses this machine's own
addresses).

Usage: file_server.py ADDRESS PORT

Paths: /doc.xsd (200, text/xml), /missing (404), /raw (200 without a
Content-Type header), /stall (answers only after 60 s).  Prints "ready"
once it listens; serves until standard input closes.
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/doc.xsd":
            self.answer(200, b"<schema>document</schema>", "text/xml")
        elif self.path == "/raw":
            self.answer(200, b"\x00\x01raw bytes", None)
        elif self.path == "/stall":
            time.sleep(60)
        else:
            self.answer(404, b"no such document", "text/plain")


def main():
    server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])),
                                             Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # One write: a reader may stop reading after the first bytes.
    os.write(sys.stdout.fileno(), b"ready\n")
    sys.stdin.read()
    os._exit(0)


main()
