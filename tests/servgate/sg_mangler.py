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
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from unix_standin import listen, read_exact, serve  # noqa: E402


def main():
    path, log = sys.argv[1], sys.argv[2]
    server = listen(path, 16)
    # The test holds our standard input: when it closes, we are done.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    def exchange(conn):
        (key_len,) = struct.unpack("=H", read_exact(conn, 2))
        key = read_exact(conn, key_len)
        read_exact(conn, 2)
        (text_len,) = struct.unpack("=I", read_exact(conn, 4))
        text = read_exact(conn, text_len)
        with open(log, "a") as f:
            f.write(key.decode("latin-1") + "\n")
        text = text.replace(b"<answer>ok</answer>",
                            b"<answer>mangled</answer>")
        conn.sendall(struct.pack("=HI", 0, len(text)) + text)

    serve(server, exchange)


if __name__ == "__main__":
    main()
