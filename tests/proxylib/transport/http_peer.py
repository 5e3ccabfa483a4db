#!/usr/bin/env python3
"""A scripted web server for the HTTP client's tests: well-formed answers of
every framing and the broken ones no real server sends.  The request path
picks the answer.

    http_peer.py [CERT KEY [PORT]]

Listens on 127.0.0.1 (PORT, or a free port; printed on standard output
once listening), with TLS when a certificate and key are given.  Runs until
killed.
"""
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from urllib.parse import urlsplit, parse_qs

XML = b'<?xml version="1.0"?><answer>ok</answer>'


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ")
    headers = []
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.append([name, value.strip()])
    length = sum(int(v) for n, v in headers if n.lower() == "content-length")
    body = bytearray(rest)  # grows in place: large bodies take linear time
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return {"method": method, "target": target, "version": version,
            "headers": headers, "body": bytes(body)}


def answer(status, headers, body):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    return head.encode() + b"\r\n" + body


def with_length(body, ctype="text/xml"):
    return answer("200 OK", [("Content-Type", ctype),
                             ("Content-Length", len(body))], body)


def pattern(n):
    return bytes(i % 251 for i in range(n))


def handle(conn, req):
    url = urlsplit(req["target"])
    path, query = url.path, parse_qs(url.query)
    n = int(query.get("n", ["0"])[0])
    if path == "/cl":
        conn.sendall(with_length(XML))
    elif path == "/big":
        conn.sendall(with_length(pattern(n), "application/octet-stream"))
    elif path == "/empty-reason":
        conn.sendall(b"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n")
    elif path == "/chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n"
                     b"5;ext=1\r\n" + XML[:5] + b"\r\n"
                     b"%x\r\n" % (len(XML) - 5) + XML[5:] + b"\r\n"
                     b"0\r\nX-Trailer: t\r\n\r\n")
    elif path == "/close":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + XML)
        close_hard(conn)
    elif path == "/close-notify":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + XML)
        close_clean(conn)
    elif path == "/trickle":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(XML))
        for i in range(len(XML)):
            time.sleep(0.002)
            conn.sendall(XML[i:i + 1])
    elif path == "/stall":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")
        time.sleep(30)
    elif path == "/cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")
        close_hard(conn)
    elif path == "/cut-headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
        close_hard(conn)
    elif path == "/nothing":
        close_hard(conn)
    elif path == "/badchunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"zz\r\nhello\r\n0\r\n\r\n")
        close_hard(conn)
    elif path == "/hugechunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"fffffffffffffffffff\r\nhello\r\n")
        close_hard(conn)
    elif path == "/shortchunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"10\r\nhello\r\n0\r\n\r\n")
        close_hard(conn)
    elif path == "/twotypes":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                     b"Content-Type: text/html\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/twolengths":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                     b"Content-Length: 5\r\n\r\nhello")
    elif path == "/interim":
        conn.sendall(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n")
        conn.sendall(with_length(XML))
    elif path == "/switch":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                     b"Upgrade: h2c\r\nConnection: Upgrade\r\n\r\nxyz")
    elif path == "/junk":
        conn.sendall(b"HELLO THERE\r\n\r\n")
        close_hard(conn)
    elif path == "/trailing":
        conn.sendall(with_length(b"ok") + b"garbage after the answer")
    elif path == "/html":
        conn.sendall(with_length(b"<html><body>no</body></html>",
                                 "text/html; charset=utf-8"))
    elif path == "/empty":
        conn.sendall(with_length(b""))
    elif path == "/huge":
        conn.sendall(answer("200 OK", [("Content-Type", "text/xml"),
                                       ("Content-Length", n)], b""))
        block = b" " * 65536
        left = n
        while left > 0:
            conn.sendall(block[:min(left, len(block))])
            left -= min(left, len(block))
    elif path == "/drip":
        # n body bytes, one every gap seconds.
        gap = float(query.get("gap", ["0"])[0])
        conn.sendall(answer("200 OK", [("Content-Type", "text/xml"),
                                       ("Content-Length", n)], b""))
        for i in range(n):
            time.sleep(gap)
            conn.sendall(b"x")
    elif path == "/multipart":
        conn.sendall(with_length(pattern(n),
                                 'multipart/related; boundary="b1"'))
    elif path == "/echo":
        body = req["body"]
        report = {"method": req["method"], "target": req["target"],
                  "version": req["version"], "headers": req["headers"],
                  "body_len": len(body),
                  "body_sha256": hashlib.sha256(body).hexdigest()}
        conn.sendall(with_length(json.dumps(report).encode(),
                                 "application/json"))
    elif path == "/mirror":
        # The request body back as text/xml; with gap, the body follows the
        # headers after gap seconds, else both leave in one write.
        gap = float(query.get("gap", ["0"])[0])
        body = req["body"]
        head = answer("200 OK", [("Content-Type", "text/xml"),
                                 ("Content-Length", len(body))], b"")
        if gap:
            conn.sendall(head)
            time.sleep(gap)
            conn.sendall(body)
        else:
            conn.sendall(head + body)
    elif path == "/untyped":
        conn.sendall(answer("200 OK", [("Content-Length", len(XML))], XML))
    elif path == "/status":
        # Any status line: code and reason from the query.
        status = "%s %s" % (query.get("code", ["200"])[0],
                            query.get("reason", [""])[0])
        conn.sendall(answer(status, [("Content-Length", 0)], b""))
    elif path == "/host":
        # 204 when the request's Host header is the expected one.
        host = [v for n, v in req["headers"] if n.lower() == "host"]
        ok = host == query.get("expect", [])
        conn.sendall(answer("204 No Content" if ok else "400 Unexpected Host",
                            [("Content-Length", 0)], b""))
    else:
        conn.sendall(answer("404 Not Found", [("Content-Length", 0)], b""))


def close_hard(conn):
    """Ends the connection; over TLS without a close_notify."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def close_clean(conn):
    """Ends the connection; over TLS with a close_notify first."""
    if isinstance(conn, ssl.SSLSocket):
        conn.unwrap()
    close_hard(conn)


def serve(conn, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        req = read_request(conn)
        if req is not None:
            handle(conn, req)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    context = None
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    # One write: the reader stops at the newline and closes its end.
    os.write(1, b"%d\n" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    main()
