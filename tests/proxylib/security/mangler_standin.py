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
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def main():
    path, mode, record = sys.argv[1:4]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    os.write(1, b"ready\n")
    while True:
        conn, _ = listener.accept()
        try:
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
        except EOFError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
