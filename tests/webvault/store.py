#!/usr/bin/python3
"""CGI upload target of the archive tests: stores the request body as
$STORE_DIR/<method>/<name>, the name given as "name=" in the query string."""
import os
import sys

name = os.environ.get("QUERY_STRING", "").removeprefix("name=")
method = os.environ.get("REQUEST_METHOD", "")
if not name or "/" in name or name.startswith(".") or method not in ("PUT", "POST"):
    sys.stdout.write("Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nno\n")
    sys.exit(0)
length = int(os.environ.get("CONTENT_LENGTH") or 0)
body = sys.stdin.buffer.read(length)
target = os.path.join(os.environ["STORE_DIR"], method)
os.makedirs(target, exist_ok=True)
with open(os.path.join(target, name), "wb") as f:
    f.write(body)
sys.stdout.write("Status: 201 Created\r\nContent-Type: text/plain\r\n\r\nstored\n")
