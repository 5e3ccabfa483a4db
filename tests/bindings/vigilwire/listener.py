#!/usr/bin/python3
"""A monitoring listener stand-in: binds a Unix datagram socket at PATH,
prints "ready", and passes every datagram it gets on to RELAY unchanged
(0.3 seconds later),
also writing its length to standard output.  Ends at EOF on standard input
or after 60 seconds."""
import os
import select
import socket
import sys
import time

path, relay = sys.argv[1], sys.argv[2]
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.write(1, b"ready\n")  # one write: readers stop at the first line
deadline = time.time() + 60
while time.time() < deadline:
    r, _, _ = select.select([s, sys.stdin], [], [], 1)
    if sys.stdin in r and not sys.stdin.read(1):
        break
    if s in r:
        data = s.recv(65536)
        print(len(data), flush=True)
        time.sleep(0.3)  # the reader must wait for it
        socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(data, relay)
