#!/usr/bin/python3
"""Stand-in for the central key intake, run by lighttpd as a CGI.

Keeps each posted body as posted.<server address>.<n> in the directory of
this script and answers with the next status listed in
status.<server address> (one per line; the last one repeats).
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
addr = os.environ.get("SERVER_ADDR", "unknown")
body = sys.stdin.buffer.read(int(os.environ.get("CONTENT_LENGTH", "0") or 0))
n = len([f for f in os.listdir(here) if f.startswith("posted." + addr + ".")])
with open(os.path.join(here, "posted.%s.%d" % (addr, n)), "wb") as f:
    f.write(body)
try:
    statuses = open(os.path.join(here, "status." + addr)).read().split()
except OSError:
    statuses = ["200"]
status = statuses[min(n, len(statuses) - 1)]
reasons = {"200": "OK", "500": "Internal Server Error", "501": "Not Implemented"}
sys.stdout.write("Status: %s %s\r\nContent-Type: text/plain\r\n\r\n%s\n"
                 % (status, reasons.get(status, "Other"), status))
