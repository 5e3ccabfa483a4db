#!/usr/bin/python3
"""A scripted DNS server for answers that no real server sends.

It answers UDP queries on 127.0.0.1:53 (run it inside a private network
namespace) from a script, JSON keyed by the query name in lower case:

{
  "name.dir.test": {"answers": 1, "hex": "c00c 0010 0001 0000003c 0000",
                    "rcode": 0, "truncate": 40, "silent": false}
}

The reply is a header with the query's id, QR RD RA set, the script's
rcode (default 0), one question and "answers" as the answer count, then
the query's own question echoed byte for byte (the resolver drops replies
whose question differs), then the "hex" bytes as they are (blanks
ignored).  "truncate" cuts the whole reply to that many bytes; "silent"
sends nothing.  "qtype" (a number) limits the entry to queries of that
type; other types get an empty answer.  A name missing from the script
gets NXDOMAIN.  A list of entries instead of one answers in turn: the
first query (of the entry's type) gets the first, the next the second, and
the last one repeats, so a name can answer differently when asked again.

When the socket is bound it prints "ready" on standard output, so a test
can wait for that line instead of sleeping.  It ends when its standard
input reaches end of file, so a test that dies takes its server along
(give it the read end of a pipe whose write end the test keeps).

Usage: dnsscript.py SCRIPT.json
"""

import json
import os
import selectors
import socket
import struct
import sys

from dnslib import DNSRecord

ADDRESS = ("127.0.0.1", 53)
FLAGS_QR_RD_RA = 0x8180
NXDOMAIN = 3


def question_bytes(query):
    """The raw question of a one-question query: its name, type and class."""
    pos = 12
    while query[pos] != 0:
        pos += 1 + query[pos]
    return query[12:pos + 1 + 4]


def pick(script, turns, name, qtype):
    """The entry that answers this query of name, counting turns."""
    entry = script.get(name)
    if entry is None:
        return {"answers": 0, "rcode": NXDOMAIN}
    entries = entry if isinstance(entry, list) else [entry]
    if entries[0].get("qtype", qtype) != qtype:
        return {"answers": 0}
    turn = turns.get(name, 0)
    turns[name] = turn + 1
    return entries[min(turn, len(entries) - 1)]


def reply(query, script, turns):
    request = DNSRecord.parse(query)
    name = str(request.q.qname).rstrip(".").lower()
    entry = pick(script, turns, name, request.q.qtype)
    if entry.get("silent"):
        return None
    header = struct.pack(">HHHHHH", request.header.id,
                         FLAGS_QR_RD_RA | entry.get("rcode", 0), 1,
                         entry.get("answers", 0), 0, 0)
    body = bytes.fromhex("".join(entry.get("hex", "").split()))
    data = header + question_bytes(query) + body
    if "truncate" in entry:
        data = data[:entry["truncate"]]
    return data


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        script = json.load(f)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(ADDRESS)
    # One write: a reader may stop reading after the first bytes.
    os.write(sys.stdout.fileno(), b"ready\n")
    turns = {}
    watch = selectors.DefaultSelector()
    watch.register(sock, selectors.EVENT_READ)
    watch.register(sys.stdin, selectors.EVENT_READ)
    while True:
        ready = [key.fileobj for key, _ in watch.select()]
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 512):
            return 0
        if sock not in ready:
            continue
        query, peer = sock.recvfrom(65535)
        try:
            data = reply(query, script, turns)
        except Exception as e:  # a test's bad query must not end the server
            sys.stderr.write("dnsscript: %s\n" % e)
            continue
        if data is not None:
            sock.sendto(data, peer)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
