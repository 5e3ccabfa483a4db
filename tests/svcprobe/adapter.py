#!/usr/bin/python3
"""An adapter server's CGI script for svcprobe's tests, run by lighttpd.
The script's own file name says how it behaves (copies are made under
these names): valid.py answers the test query, fault.py a SOAP fault,
other.py the answer of another query, request.py echoes the request,
ns2.py answers only a query in the second namespace (its URI is read from
ns2.txt beside it) and a fault otherwise, stall.py answers after 60 s.
Every call appends the mode to hits.txt beside it.
"""
import os
import sys
import time

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
here = os.path.dirname(os.path.abspath(__file__))
mode = os.path.splitext(os.path.basename(__file__))[0]
request = sys.stdin.buffer.read(int(os.environ.get("CONTENT_LENGTH") or 0))
with open(os.path.join(here, "hits.txt"), "a") as f:
    f.write(mode + "\n")
text = request.decode("utf-8", "replace")
start = text.find('xmlns:tvn="') + len('xmlns:tvn="')
ns = text[start:text.find('"', start)]


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<e:Envelope xmlns:e="%s" xmlns:tvn="%s"><e:Header/><e:Body>%s'
            '</e:Body></e:Envelope>' % (ENV, ns, body))


FAULT = ("<e:Fault><faultcode>Server.AdapterDown</faultcode>"
         "<faultstring>backend down</faultstring></e:Fault>")
if mode == "ns2":
    with open(os.path.join(here, "ns2.txt")) as f:
        mode = "valid" if ns == f.read().strip() else "fault"
if mode == "stall":
    time.sleep(60)
answer = {
    "valid": envelope("<tvn:testSystemResponse/>"),
    "fault": envelope(FAULT),
    "other": envelope("<tvn:listGroupsResponse/>"),
    "request": text,
}[mode].encode()
sys.stdout.buffer.write(b"Status: 200 OK\r\nContent-Type: text/xml\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
