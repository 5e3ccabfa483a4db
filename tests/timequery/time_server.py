#!/usr/bin/python3
"""A one-shot RFC 868 time server with answers a real one never gives.

time_server.py ADDRESS PORT MODE [VALUE]
  offset N   the time N seconds from now (negative: behind)
  count N    the 32-bit count N itself (for answers after the 2036 wrap)
  short N    only the first N bytes of the current time, then close
  split      the current time in 4 writes of one byte
  stall      accept and send nothing

Prints "ready" once listening, serves one connection and exits (a stalled
one is held until the test stops the server, at most 60 seconds).
"""
import socket
import struct
import sys
import time

EPOCH_OFFSET = 2208988800


def count_at(unix_time):
    return (int(unix_time) + EPOCH_OFFSET) % (1 << 32)


def main():
    address, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    value = sys.argv[4] if len(sys.argv) > 4 else None
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(1)
    print("ready", flush=True)
    conn, _ = server.accept()
    now = struct.pack(">I", count_at(time.time()))
    if mode == "offset":
        conn.sendall(struct.pack(">I", count_at(time.time() + int(value))))
    elif mode == "count":
        conn.sendall(struct.pack(">I", int(value)))
    elif mode == "short":
        conn.sendall(now[: int(value)])
    elif mode == "split":
        for i in range(4):
            conn.sendall(now[i : i + 1])
            time.sleep(0.05)
    elif mode == "stall":
        time.sleep(60)
    conn.close()


if __name__ == "__main__":
    main()
