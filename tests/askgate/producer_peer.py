#!/usr/bin/python3
"""A producer's security server as askgate meets it, written from the wire
formats alone: the producer-name preamble in clear, TLS 1.2 with the
producer's certificate (the client's certificate required), the CHI
framing with its version negotiation, and a scripted answer.

Usage: producer_peer.py CONFIG.json

CONFIG:
  {"addresses": ["127.0.0.2"], "port": 5555,
   "cert": "prod.pem", "key": "prod.key", "ca": "ca.pem", "dh": "dh.pem",
   "version": 3,                  highest CHI version answered
   "preamble": 0,                 answer byte to the producer name
   "answers": [ANSWER, ...],      one per connection, the last one repeated
   "record": "record.jsonl",      one JSON line per connection
   "discard": false}              keep only the sizes of the bodies read

ANSWER: {"messages": [{"code": c, "file": path} | {"code": c, "hex": h}
                      | {"code": c, "text": t}, ...],
         "early": true,           answer as soon as the first message is
                                  read, then read the rest of the turn
         "cut": true,             end the connection once the version is
                                  agreed (a server that died)
         "linger": 0.5}           with early: read and drop the rest of the
                                  turn this many seconds after the answer,
                                  then close under the client's writes

A record holds the producer name read, the negotiated version, whether the
TLS session was resumed, the client certificate's subject and the
messages of the client's turn (code and Base64 body).  Prints "ready" once
it listens; serves until standard input closes.
"""
import base64
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from chi_frames import (chunks, recv_exact, recv_word,  # noqa: E402
                        send_message, turn_open, word)


def read_message(sock, discard=False):
    """(code, body), or (code, size of the body) when discard is set."""
    code = recv_word(sock)
    body = bytearray()
    size = 0
    for n, chunk in chunks(sock):
        size += n
        if not discard:
            body += chunk
    return code, size if discard else bytes(body)


def body_of(item, base):
    if "file" in item:
        path = item["file"]
        with open(path if os.path.isabs(path) else os.path.join(base, path), "rb") as f:
            return f.read()
    if "hex" in item:
        return bytes.fromhex(item["hex"])
    return item.get("text", "").encode()


class Peer:
    def __init__(self, config, base):
        self.config = config
        self.base = base
        self.lock = threading.Lock()
        self.count = 0
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("DHE-RSA-AES256-GCM-SHA384")
        ctx.load_dh_params(self.path("dh"))
        ctx.load_cert_chain(self.path("cert"), self.path("key"))
        ctx.load_verify_locations(self.path("ca"))
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.ctx = ctx

    def path(self, key):
        p = self.config[key]
        return p if os.path.isabs(p) else os.path.join(self.base, p)

    def answer_for(self, index):
        answers = self.config.get("answers", [])
        if not answers:
            return {"messages": []}
        return answers[min(index, len(answers) - 1)]

    def record(self, entry):
        with self.lock:
            with open(self.path("record"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_answer(self, tls, answer):
        for item in answer.get("messages", []):
            send_message(tls, item["code"], body_of(item, self.base))

    def serve(self, conn):
        entry = {"messages": []}
        recorded = False
        try:
            name = recv_exact(conn, 100)
            entry["producer"] = name.split(b"\0")[0].decode("latin-1")
            preamble = self.config.get("preamble", 0)
            conn.sendall(bytes([preamble]))
            if preamble != 0:
                return
            with self.lock:
                index = self.count
                self.count += 1
            answer = self.answer_for(index)
            tls = self.ctx.wrap_socket(conn, server_side=True)
            entry["resumed"] = tls.session_reused
            subject = dict(x[0] for x in tls.getpeercert().get("subject", ()))
            entry["client"] = subject.get("commonName", "")
            offer = recv_word(tls)
            version = min(offer, self.config.get("version", 3))
            tls.sendall(word(version))
            entry["version"] = version
            answered = False
            if answer.get("cut"):
                # Gone without a close_notify, as when the process dies:
                # the end of the stream first, then, with the client's
                # data unread, a reset while it writes.
                entry["cut"] = True
                tls.shutdown(socket.SHUT_WR)
                time.sleep(0.5)
                tls.close()
                return
            while True:
                code, body = read_message(tls, self.config.get("discard"))
                if self.config.get("discard"):
                    entry["messages"].append({"code": code, "size": body})
                else:
                    entry["messages"].append(
                        {"code": code, "b64": base64.b64encode(body).decode()})
                if answer.get("early") and not answered:
                    # Answer at once, then read the rest of the client's
                    # turn away as a producer does before it closes.
                    self.send_answer(tls, answer)
                    answered = True
                    if "linger" in answer:
                        # A refusal in the middle of a stream: the rest is
                        # dropped for a bounded time, then the connection
                        # ends whatever the client still sends.
                        entry["lingered"] = True
                        end = time.time() + answer["linger"]
                        tls.settimeout(0.05)
                        while time.time() < end:
                            try:
                                if not tls.recv(65536):
                                    break
                            except (socket.timeout, ssl.SSLWantReadError):
                                pass
                        tls.close()
                        return
                if not turn_open(version, code):
                    break
            if not answered:
                # Recorded before the answer goes, so that whoever reads
                # the answer finds the record.
                self.record(entry)
                recorded = True
                self.send_answer(tls, answer)
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
        except (EOFError, OSError, ssl.SSLError) as e:
            entry["error"] = str(e)
        finally:
            if not recorded:
                self.record(entry)
            conn.close()


def main():
    config_path = sys.argv[1]
    with open(config_path) as f:
        config = json.load(f)
    peer = Peer(config, os.path.dirname(os.path.abspath(config_path)))
    listeners = []
    for address in config["addresses"]:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, config.get("port", 5555)))
        s.listen(64)
        listeners.append(s)
    # One write: the starter closes the pipe once it has read the line.
    os.write(1, b"ready\n")
    while True:
        ready, _, _ = select.select(listeners + [sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            return
        for s in ready:
            if s is sys.stdin:
                continue
            conn, _ = s.accept()
            threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
