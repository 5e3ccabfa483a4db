#!/usr/bin/python3
"""The demo that tools/run-main runs inside the harness (tools/kavosys.py):
one query from a zeep client through askgate and servgate to the adapter
and back; prints the query, the answer, where each side's log record is,
and checks both logs' chains.  Without the proxies it shows the parts that
run and says what is missing."""
import base64
import os
import subprocess
import sys

from lxml import etree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests/system"))
import clients  # noqa: E402


def say(text):
    print("run-main: " + text, flush=True)


def pretty(xml):
    if isinstance(xml, (bytes, str)):
        xml = etree.fromstring(xml.encode() if isinstance(xml, str) else xml)
    return etree.tostring(xml, pretty_print=True).decode()


def record_line(side, query_id):
    """(file, line number) of the side's log record holding query_id."""
    book = clients.system().chainbook(side)
    with open(book, "rb") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if len(fields) >= 3 and fields[0] in (b".", b"!"):
                try:
                    if query_id.encode() in base64.b64decode(fields[2]):
                        return book, number
                except ValueError:
                    continue
    return book, None


def without_proxies(system):
    say("%s not built yet: no query can be carried end to end today."
        % " and ".join(system.missing))
    say("what runs: the directory (nsd), chaind on both sides and the adapter;")
    name = subprocess.run(["getent", "hosts", "producers.prod.kavo.test"],
                          stdout=subprocess.PIPE).stdout.decode().split()
    say("the directory names the producer's security server at %s"
        % (name[0] if name else "(no answer)"))
    for side in ("c", "p"):
        ok, why = clients.verify_chain(side)
        say("%s side's query log %s: chain %s" % (
            "consumer" if side == "c" else "producer", system.chainbook(side),
            "verifies" if ok else "FAILS: " + why))
    return 0


def main():
    system = clients.system()
    if system.missing:
        return without_proxies(system)
    import zeep.plugins
    history = zeep.plugins.HistoryPlugin()
    proxy = clients.zeep_client()
    proxy._client.plugins.append(history)
    query_id = clients.new_id()
    say("sending a query from a zeep client to askgate at %s" % system.url())
    answer = proxy.lookup(request={"code": "11223344"},
                          _soapheaders=clients.tvn_headers("prod.lookup.v1",
                                                           query_id=query_id))
    print("----- the query (as the client sent it) -----")
    print(pretty(history.last_sent["envelope"]))
    print("----- the answer (as the client received it) -----")
    print(pretty(history.last_received["envelope"]))
    say("answer: %s" % clients.answer_name(answer))
    status = 0
    for side, where in (("p", "producer side (servgate)"), ("c", "consumer side (askgate)")):
        book, line = record_line(side, query_id)
        ok, why = clients.verify_chain(side)
        say("%s: record of query %s in %s line %s; chain %s" % (
            where, query_id, book, line if line else "(none!)",
            "verifies" if ok else "FAILS: " + why))
        if not line or not ok:
            status = 1
    if os.environ.get("KAVOSYS_KEEP"):
        print_try_it(system)
    return status


def print_try_it(system):
    state, pki = system.state, system.pki
    source = os.path.dirname(HERE)
    print("""
run-main: the servers keep running; try a query from another terminal:

  %s/tools/kavosys.py exec %s -- curl -sS --cacert %s \\
    --cert %s --key %s \\
    -H 'Content-Type: text/xml' --data-binary @%s/tests/system/query.xml \\
    %s

run-main: stop them with Ctrl-C (or kill %d).""" % (
        source, state, pki.path("ca"), pki.path("is-cons"), pki.path("is-cons", "key"),
        source, system.url(), os.getppid()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
