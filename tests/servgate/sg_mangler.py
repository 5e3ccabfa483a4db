#!/usr/bin/python3
"""A stand-in for the local mangler service in servgate's tests: on the Unix
socket PATH it takes one request per connection (key id length, key id,
legacy flag, text length, text; integers in host byte order), records the
key id in LOGFILE and answers success with the text in which
"<answer>ok</answer>" became "<answer>mangled</answer>".  Prints "ready"
once listening.

    sg_mangler.py PATH LOGFILE
"""
import os
import socket
import struct
import sys
import threading


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def main():
    path, log = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    # The test holds our standard input: when it closes, we are done.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        conn, _ = server.accept()
        try:
            (key_len,) = struct.unpack("=H", read_exactly(conn, 2))
            key = read_exactly(conn, key_len)
            read_exactly(conn, 2)
            (text_len,) = struct.unpack("=I", read_exactly(conn, 4))
            text = read_exactly(conn, text_len)
            with open(log, "a") as f:
                f.write(key.decode("latin-1") + "\n")
            text = text.replace(b"<answer>ok</answer>",
                                b"<answer>mangled</answer>")
            conn.sendall(struct.pack("=HI", 0, len(text)) + text)
        except EOFError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
