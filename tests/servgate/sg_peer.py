#!/usr/bin/python3
"""An independent consumer-side peer for servgate's protocol tests, written
with python's own socket and ssl modules only: the producer-name preamble,
TLS 1.2 with a client certificate, the CHI version offer and one message.

    sg_peer.py PRODUCER CERT KEY CODE DATA_HEX

Prints the preamble's answer byte, then (when TLS followed) one line per
message of the answer: its code and its data in hexadecimal.
"""
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from chi_frames import message, read_message, recv_word, word  # noqa: E402


def main():
    producer, cert, key, code, data = sys.argv[1:6]
    data = bytes.fromhex(data)
    raw = socket.create_connection(("127.0.0.1", 5555), timeout=30)
    raw.sendall(producer.encode()[:100].ljust(100, b"\0"))
    answer = raw.recv(1)
    print(answer[0] if answer else -1)
    if answer != b"\0":
        return
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("DHE-RSA-AES256-GCM-SHA384")
    ctx.load_cert_chain(cert, key)
    conn = ctx.wrap_socket(raw)
    # Version offer, then one message: code, chunk, end of message, and the
    # empty code 1 that ends the client's turn.
    conn.sendall(word(3))
    version = recv_word(conn)
    conn.sendall(message(int(code), data) + message(1, b""))
    try:
        while True:
            msg_code, payload = read_message(conn)
            print(msg_code, payload.hex())
    except (EOFError, ssl.SSLError, OSError):
        pass
    sys.stderr.write("version %d\n" % version)


if __name__ == "__main__":
    main()
