#!/usr/bin/python3
"""Queries that hang at the adapter beside good ones, in two phases: the
good queries alone, then the same good queries while many clients ask the
slow query for longer than askgate waits (askgate gives up after 15 s and
closes its connection; each client then asks again).  The good queries
keep flowing: a hung query holds its servgate thread only while its
consumer still waits, and it cannot take the threads the others need.

What passes or fails is what our programs do: every good query askgate
took is answered, promptly once servgate has it, at a bounded CPU cost to
servgate and askgate.  servgate starts serving a connection only after a
second that showed idle CPU, a wait it is meant to make: a query askgate
gave up on while the machine showed none is counted and printed.  How many queries reach askgate at all is the web
server's to say (its one thread makes a TLS handshake with a client
certificate for every new connection, and on a busy machine it gets less
than the core that takes): its rates are printed, never judged."""
import os
import threading
import time
import unittest

import clients
from clients import CONSUMER_GIVES_UP, lookup_body, post, tvn_envelope

GOOD_CLIENTS = 8
HUNG_CLIENTS = 160
ALONE_SECONDS = 8
# Long enough for hung queries to come back twice: servgate holding each
# for the producer's whole consumer time-out (60 s) would pass its thread
# limit at the second round and starve the good queries.
FLOOD_SECONDS = 45
# From servgate's log record of a good query to askgate's of its answer:
# servgate's work, the adapter's and askgate's check, on a busy machine
# (the records' times are whole seconds).
ANSWER_SECONDS = 10
# CPU per good query answered or hung query ended, beside the flood: several
# times what each program takes (servgate a few ms, askgate's process a few
# tens of ms), so that only a program that burns CPU while it waits, or per
# hung query, passes them.
CPU_MS_PER_QUERY = {"servgate": 50, "askgate": 250}
# What askgate needs of its deadline once servgate starts serving it, on a
# busy machine: a query askgate gave up on with no idle CPU seen before
# this much of its deadline was left waited on servgate's idle gate.
IDLE_GATE_MARGIN = 5


def cpu_seconds(name, waited=True):
    """A server's user and system seconds, with those of the children it
    waited for (askgate under lighttpd) when waited is set."""
    pid = clients.system().pid(name)
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, TypeError):
        return 0.0
    return sum(int(x) for x in fields[11:15 if waited else 13]) / os.sysconf("SC_CLK_TCK")


def cpu_now():
    lighttpd = cpu_seconds("lighttpd", waited=False)
    return {"askgate": cpu_seconds("lighttpd") - lighttpd, "lighttpd": lighttpd,
            "servgate": cpu_seconds("servgate")}


class Flood(unittest.TestCase):
    def good_client(self, n, stop, results, lock):
        while not stop.is_set():
            code = "g%d-%d" % (n, len(results))
            query_id = clients.new_id()
            began = time.monotonic()
            answered = True  # by askgate, with its answer or a fault
            try:
                answer = post(tvn_envelope("prod.lookup.v1", lookup_body(code),
                                           query_id=query_id), timeout=60)
                ok = ("Jane Doe " + code) in answer.text
                what = "" if ok else answer.fault_code() or repr(answer)
            except OSError as e:
                ok, what, answered = False, repr(e), False
            with lock:
                results.append((began, query_id, ok, what, time.monotonic() - began,
                                answered))

    def hung_client(self, stop, hung, lock):
        while not stop.is_set():
            try:
                post(tvn_envelope("prod.slow.v1", lookup_body(method="slow", seconds=60)),
                     timeout=40)
            except OSError:
                pass
            with lock:
                hung[0] += 1

    def run_good(self, seconds, extra=()):
        stop, lock, results = threading.Event(), threading.Lock(), []
        threads = [threading.Thread(target=self.good_client, args=(n, stop, results, lock))
                   for n in range(GOOD_CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()
        return results

    def gated(self, r):
        """Whether askgate gave up on good query r while servgate waited, as
        it is meant to, for a second with idle CPU: none came in time."""
        return r[3] in CONSUMER_GIVES_UP and not self.idle.seen_between(
            r[0], r[0] + r[4] - IDLE_GATE_MARGIN)

    def idle_seconds(self, r):
        return sum(idle for a, b, idle in list(self.idle.samples)
                   if r[0] <= a and b <= r[0] + r[4])

    def check_answered(self, results):
        """Every good query in results with an answer from askgate has the
        right one, unless servgate's idle gate held it past askgate's
        deadline."""
        failed = [r for r in results if r[5] and not r[2] and not self.gated(r)]
        self.assertFalse(failed, ["%r (%d seconds with idle CPU meanwhile)"
                                  % (r, self.idle_seconds(r)) for r in failed[:5]])

    def test_good_queries_flow_beside_hung_ones(self):
        with clients.IdleCpu() as self.idle:
            self.check_good_queries_flow_beside_hung_ones()

    def check_good_queries_flow_beside_hung_ones(self):
        cpu_start = cpu_now()
        alone = self.run_good(ALONE_SECONDS)
        cpu_alone = cpu_now()
        self.assertTrue(all(r[5] for r in alone), [r for r in alone if not r[5]][:5])
        self.check_answered(alone)
        rate_alone = len([r for r in alone if r[2]]) / ALONE_SECONDS

        stop, hung, lock = threading.Event(), [0], threading.Lock()
        flood = [threading.Thread(target=self.hung_client, args=(stop, hung, lock))
                 for _ in range(HUNG_CLIENTS)]
        for t in flood:
            t.start()
        try:
            beside = self.run_good(FLOOD_SECONDS)
            cpu_beside = cpu_now()
            ended_beside = hung[0]
        finally:
            stop.set()
            for t in flood:
                t.join()
        rate_beside = len([r for r in beside if r[2]]) / FLOOD_SECONDS

        def median(results):
            return sorted(r[4] for r in results)[len(results) // 2]

        # The share of their rate the good queries keep is the figure to
        # watch (README, benchmarks); it depends on the machine's cores and
        # load, so it is printed, never asserted.
        print("good queries: %.1f/s alone (median %.2f s), %.1f/s beside %d hung "
              "clients (median %.2f s; %d hung queries ended): %.2f of their rate kept"
              % (rate_alone, median(alone), rate_beside, HUNG_CLIENTS, median(beside), hung[0],
                 rate_beside / max(rate_alone, 0.01)), flush=True)
        # Where the CPU went (the machine's neighbours move the rates far
        # more than these): cores busy in each phase, and the CPU of a good
        # query alone.
        for name in cpu_start:
            used_alone = cpu_alone[name] - cpu_start[name]
            used_beside = cpu_beside[name] - cpu_alone[name]
            print("%s: %.2f cores alone (%.1f ms per good query), %.2f cores beside "
                  "(%.1f ms per good query or hung query ended, %d of them hung)"
                  % (name, used_alone / ALONE_SECONDS,
                     used_alone * 1000 / max(len(alone), 1), used_beside / FLOOD_SECONDS,
                     used_beside * 1000 / max(len(beside) + ended_beside, 1), ended_beside),
                  flush=True)
        # A client that got no HTTP answer at all was not served by the web
        # server in time.
        unserved = [r for r in beside if not r[5]]
        gated = [r for r in alone + beside if self.gated(r)]
        # How the web server let queries through, and servgate's idle gate:
        # printed, not judged.
        began = sorted(r[0] for r in beside)
        quiet = max(b - a for a, b in zip(began, began[1:] + [began[0] + FLOOD_SECONDS]))
        print("web server: %d good queries got no answer from it beside the flood; "
              "the longest time no good query began: %.1f s; servgate's idle gate: %d "
              "good queries given up while no second showed idle CPU, %d of %d seconds "
              "did" % (len(unserved), quiet, len(gated),
                       sum(idle for _, _, idle in self.idle.samples), len(self.idle.samples)),
              flush=True)

        # Every hung query came back from askgate at least once meanwhile.
        self.assertGreaterEqual(hung[0], HUNG_CLIENTS)
        self.check_answered(beside)
        answered = [r for r in alone + beside if r[2]]

        # Once servgate had a good query, the answer came back promptly,
        # beside the flood as alone.
        received, returned = clients.logged_times("p"), clients.logged_times("c")
        self.assertTrue(any(r[1] in received for r in beside),
                        "servgate received no good query beside the flood")
        late = {}
        for r in alone + beside:
            if r[1] in received:
                took = returned[r[1]] - received[r[1]] if r[1] in returned else None
                if took is None or took > ANSWER_SECONDS:
                    late[r[1]] = took
        self.assertFalse(late, "seconds from servgate's log record to askgate's "
                         "(None: no answer logged): %r" % list(late.items())[:5])
        # The flood cost servgate and askgate little CPU per query.
        for name, bound in CPU_MS_PER_QUERY.items():
            per_query = (cpu_beside[name] - cpu_alone[name]) * 1000 / max(
                len(beside) + ended_beside, 1)
            self.assertLess(per_query, bound, "%s: %.1f ms of CPU per query beside the flood"
                            % (name, per_query))
        # Both logs hold every answered query, and both chains verify.
        for side in ("p", "c"):
            logged = clients.logged_messages(side)
            for r in answered:
                self.assertTrue(any(r[1].encode() in m for m in logged), (side, r[1]))
            ok, why = clients.verify_chain(side)
            self.assertTrue(ok, why)


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
