#!/usr/bin/python3
"""A monitoring listener stand-in: dgram_listener.py SOCKET OUTFILE SECONDS

Binds a Unix datagram socket at SOCKET, prints "ready", and writes the
first datagram that arrives within SECONDS to OUTFILE (nothing when none
came).  The socket file is removed at the end.
"""
import os
import socket
import sys


def main():
    path, outfile, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    print("ready", flush=True)
    listener.settimeout(seconds)
    try:
        data = listener.recv(1 << 20)
    except socket.timeout:
        data = None
    finally:
        listener.close()
        os.unlink(path)
    if data is not None:
        with open(outfile, "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
