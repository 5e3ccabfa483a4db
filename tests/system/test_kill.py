#!/usr/bin/python3
"""SIGKILL servgate while 16 clients send queries, then restart it: every
query a client saw answered is in both logs, both chains verify, and the
next queries succeed."""
import signal
import threading
import time
import unittest

import clients
from clients import lookup_body, post, tvn_envelope

CLIENTS = 16
ROUND_SECONDS = 60


class KillServgate(unittest.TestCase):
    def test_answered_queries_survive_a_kill(self):
        sys_ = clients.system()
        answered, lock, stop = [], threading.Lock(), threading.Event()

        def client(n):
            # Half the clients ask the slow query, so that the kill finds
            # queries in flight at the adapter.
            if n % 2:
                service, body, expected = "prod.slow.v1", lookup_body(
                    "k%d" % n, method="slow", seconds=1), b"slow answer"
            else:
                service, body, expected = "prod.lookup.v1", lookup_body(
                    "k%d" % n), b"Jane Doe k%d" % n
            deadline = time.monotonic() + ROUND_SECONDS
            while not stop.is_set() and time.monotonic() < deadline:
                query_id = clients.new_id()
                try:
                    answer = post(tvn_envelope(service, body, query_id=query_id), timeout=60)
                except OSError:
                    continue
                if expected in answer.body:
                    with lock:
                        answered.append(query_id)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            self.wait_for(lambda: len(answered) >= CLIENTS, answered)
            sys_.stop_servgate(signal.SIGKILL)
            time.sleep(1)
            sys_.start_servgate()
            before = len(answered)
            self.wait_for(lambda: len(answered) >= before + CLIENTS, answered)
        finally:
            stop.set()
            for t in threads:
                t.join()
        print("%d queries answered around the kill" % len(answered), flush=True)
        producer = clients.logged_messages("p")
        consumer = clients.logged_messages("c")
        for query_id in answered:
            needle = query_id.encode()
            self.assertTrue(any(needle in m for m in producer), query_id)
            self.assertTrue(any(needle in m for m in consumer), query_id)
        for side in ("p", "c"):
            ok, why = clients.verify_chain(side)
            self.assertTrue(ok, why)
        answer = post(tvn_envelope("prod.lookup.v1", lookup_body("after")))
        self.assertIn("Jane Doe after", answer.text)

    def wait_for(self, condition, answered, seconds=45):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline,
                            "only %d queries answered" % len(answered))
            time.sleep(0.1)


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
