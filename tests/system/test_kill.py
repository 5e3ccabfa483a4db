#!/usr/bin/python3
"""SIGKILL servgate while 16 clients send queries, then restart it, three
times over: every client received the answer or a SOAP fault, every query
a client saw answered is in both logs, both chains verify, and the next
queries succeed."""
import signal
import time
import unittest

import clients
from clients import lookup_body, post, tvn_envelope

CLIENTS = 16
# An exchange cut at an unlucky moment is rare: each kill is another chance
# to meet one.
KILLS = 3
ROUND_SECONDS = 45


class KillServgate(unittest.TestCase):
    def test_answered_queries_survive_a_kill(self):
        sys_ = clients.system()
        # Half the clients ask the slow query, so that the kill finds
        # queries in flight at the adapter.
        with clients.Load(CLIENTS, slow=1, pause=0) as load:
            back = 0
            for _ in range(KILLS):
                self.wait_for(load, lambda: len(load.since(back, "answer")) >= CLIENTS)
                sys_.stop_servgate(signal.SIGKILL)
                time.sleep(1)
                sys_.start_servgate()
                back = load.now()
            self.wait_for(load, lambda: len(load.since(back, "answer")) >= CLIENTS)
        replies = load.since(0)
        answered = [r.query_id for r in replies if r.kind == "answer"]
        print("%d queries, %d answered around the kill" % (len(replies), len(answered)),
              flush=True)
        wrong = clients.unexpected(replies, clients.CONSUMER_GIVES_UP)
        self.assertEqual(wrong[:5], [], "%d replies neither answers nor faults" % len(wrong))
        self.assertEqual(clients.missing_from_logs(answered), [])
        for side in ("p", "c"):
            ok, why = clients.verify_chain(side)
            self.assertTrue(ok, why)
        answer = post(tvn_envelope("prod.lookup.v1", lookup_body("after")))
        self.assertIn("Jane Doe after", answer.text)

    def wait_for(self, load, condition):
        self.assertTrue(load.wait_for(condition, ROUND_SECONDS),
                        "only %d queries answered" % len(load.since(0, "answer")))


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
