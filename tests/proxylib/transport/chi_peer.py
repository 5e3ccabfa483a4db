#!/usr/bin/env python3
"""An independent CHI peer, written from the wire format alone, so that a
misreading shared by our writer and our reader shows up in the tests.

The connection is standard input (a socket).  The peer speaks one role,
sends the messages of its script and prints what it read as JSON on
standard output.

  chi_peer.py server VERSION SCRIPT   answers min(offer, VERSION)
  chi_peer.py client VERSION SCRIPT   offers VERSION

SCRIPT is JSON: a list of {"code": c, "size": n, "chunk": k}; the body is
n bytes of the pattern i % 251, cut into chunks of k bytes.
"""
import hashlib
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support"))
from chi_frames import (WRITE_CHUNK_MAX, ProtocolError, chunks,  # noqa: E402
                        recv_word, send_message as send_frames, send_word,
                        turn_open)

MAX_CODE = {0: 5, 1: 7, 2: 9, 3: 10}


def body(size):
    return bytes(i % 251 for i in range(size))


def send_message(sock, version, item):
    code, size, chunk = item["code"], item.get("size", 0), item.get("chunk", WRITE_CHUNK_MAX)
    if code > MAX_CODE[version]:
        raise ProtocolError("script sends code %d in version %d" % (code, version))
    send_frames(sock, code, body(size), chunk)


def read_turn(sock, version):
    """Reads messages until one ends the writer's turn."""
    messages = []
    while True:
        code = recv_word(sock)
        if code > MAX_CODE[version]:
            raise ProtocolError("code %d not allowed in version %d" % (code, version))
        lengths, digest, total = [], hashlib.sha256(), 0
        for length, data in chunks(sock):
            if length > WRITE_CHUNK_MAX:
                raise ProtocolError("chunk of %d bytes exceeds the writer limit" % length)
            lengths.append(length)
            digest.update(data)
            total += length
        messages.append({"code": code, "chunks": lengths, "size": total,
                         "sha256": digest.hexdigest()})
        if not turn_open(version, code):
            return messages


def main():
    role, version, script = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    sock = socket.socket(fileno=0)
    sock.setblocking(True)
    report = {}
    try:
        if role == "server":
            offer = recv_word(sock)
            report["offer"] = offer
            version = min(offer, version)
            send_word(sock, version)
            report["messages"] = read_turn(sock, version)
            for item in script:
                send_message(sock, version, item)
        else:
            send_word(sock, version)
            answer = recv_word(sock)
            report["answer"] = answer
            if answer > version:
                raise ProtocolError("answer %d above the offer" % answer)
            version = answer
            for item in script:
                send_message(sock, version, item)
            report["messages"] = read_turn(sock, version)
    except ProtocolError as e:
        report["error"] = str(e)
    sock.shutdown(socket.SHUT_WR)
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
