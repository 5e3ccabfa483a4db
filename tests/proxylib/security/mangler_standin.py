#!/usr/bin/python3
"""Stand-in for the local mangler service: one exchange per connection on
a Unix stream socket, integers in host byte order.

    mangler_standin.py SOCKET MODE RECORD

Writes each request it reads to RECORD as JSON (key id, legacy flag, text)
and answers by MODE: ok (code 0, "MANGLED:" + text), refuse (code 1 with a
message), code3, zero (code 0, length 0), close (no answer), huge (a length
past any cap, then nothing).  Prints "ready" once listening; runs until
killed.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support"))
from unix_standin import listen, read_exact, serve  # noqa: E402


def main():
    path, mode, record = sys.argv[1:4]
    listener = listen(path, 8)
    os.write(1, b"ready\n")

    def exchange(conn):
        (key_len,) = struct.unpack("=H", read_exact(conn, 2))
        key = read_exact(conn, key_len)
        (legacy,) = struct.unpack("=H", read_exact(conn, 2))
        (text_len,) = struct.unpack("=I", read_exact(conn, 4))
        text = read_exact(conn, text_len)
        with open(record, "w") as out:
            json.dump({"key": key.decode(), "key_len": key_len,
                       "legacy": legacy, "text": text.decode()}, out)
        if mode == "ok":
            reply = b"MANGLED:" + text
            conn.sendall(struct.pack("=HI", 0, len(reply)) + reply)
        elif mode == "refuse":
            reply = b"no key for this database"
            conn.sendall(struct.pack("=HI", 1, len(reply)) + reply)
        elif mode == "code3":
            conn.sendall(struct.pack("=HI", 3, 2) + b"xx")
        elif mode == "zero":
            conn.sendall(struct.pack("=HI", 0, 0))
        elif mode == "huge":
            conn.sendall(struct.pack("=HI", 0, 0xffffffff))

    serve(listener, exchange)


if __name__ == "__main__":
    main()
