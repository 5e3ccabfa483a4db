#!/usr/bin/env python3
"""Scripted stand-in for the central log daemon hubrecorder.

Usage: hubrecorder.py ADDRESS PORT ANSWER RECEIVED

Listens on ADDRESS:PORT (0 = any free port, printed on stdout once
listening), reads one line per connection, appends it to the file RECEIVED,
answers ANSWER (Python escapes allowed, e.g. "Ok\\n") and closes.  A
connection closed before its line (a report cancelled by a newer one) is
only closed.
"""
import socket
import sys


def main():
    address, port, answer, received = sys.argv[1:5]
    answer = answer.encode().decode("unicode_escape").encode("latin-1")
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, int(port)))
    server.listen(16)
    sys.stdout.write(f"{server.getsockname()[1]}\n")
    sys.stdout.close()
    while True:
        conn, _ = server.accept()
        with conn:
            line = b""
            try:
                while not line.endswith(b"\n"):
                    chunk = conn.recv(1)
                    if not chunk:
                        break
                    line += chunk
                if line:
                    with open(received, "ab") as f:
                        f.write(line)
                    conn.sendall(answer)
            except OSError:
                pass  # a report cancelled by a newer one


if __name__ == "__main__":
    main()
