#!/usr/bin/python3
"""Queries that hang at the adapter beside good ones, in two phases: the
good queries alone, then the same good queries while many clients ask the
slow query for longer than askgate waits (askgate gives up after 15 s and
closes its connection; each client then asks again).  The good queries
keep flowing: a hung query holds its servgate thread only while its
consumer still waits, and it cannot take the threads the others need.

What passes or fails is what our programs do: every good query servgate
received (its log record of it) is answered right and promptly, every
other answer askgate gave is right, and servgate and askgate spend a
bounded CPU per query.  servgate starts serving a connection only after
a second that showed idle CPU, a wait it is meant to make: a good query
askgate gave up on before servgate received it is counted and printed,
and fails only if every second it waited showed idle CPU (then nothing
but a starved servgate kept it).  How many queries reach askgate at all
is the web server's to say (its one thread makes a TLS handshake with a client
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
# A good query askgate gave up on before servgate received it was starved
# if at least this many seconds passed meanwhile and each showed at least
# this much idle CPU (per mille): servgate's idle gate was open all along,
# whatever the phase of its own one-second samples.
IDLE_SECONDS_OPEN = 5
IDLE_PER_MILLE_OPEN = 50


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

    def idle_while(self, r):
        """The idle share (per mille) of each second good query r waited."""
        return self.idle.between(r[0], r[0] + r[4])

    def starved(self, r):
        """Whether servgate's idle gate was open all the while good query r
        waited."""
        idle = self.idle_while(r)
        return len(idle) >= IDLE_SECONDS_OPEN and min(idle) >= IDLE_PER_MILLE_OPEN

    def test_good_queries_flow_beside_hung_ones(self):
        with clients.IdleCpu() as self.idle:
            self.check_good_queries_flow_beside_hung_ones()

    def check_good_queries_flow_beside_hung_ones(self):
        cpu_start = cpu_now()
        alone = self.run_good(ALONE_SECONDS)
        cpu_alone = cpu_now()
        self.assertTrue(all(r[5] for r in alone), [r for r in alone if not r[5]][:5])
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
        # servgate's log record of a query is its sign that it received it
        # (its request thread read the request); askgate's is written
        # when its answer is in.
        received, returned = clients.logged_times("p"), clients.logged_times("c")
        given_up = [r for r in alone + beside
                    if r[5] and r[3] in CONSUMER_GIVES_UP and r[1] not in received]
        # How the web server let queries through, and how many good queries
        # waited on servgate's idle gate past askgate's deadline: printed,
        # not judged.
        unserved = [r for r in beside if not r[5]]
        began = sorted(r[0] for r in beside)
        quiet = max(b - a for a, b in zip(began, began[1:] + [began[0] + FLOOD_SECONDS]))
        idle = [i for _, _, i in self.idle.samples]
        print("web server: %d good queries got no answer from it beside the flood; "
              "the longest time no good query began: %.1f s" % (len(unserved), quiet),
              flush=True)
        print("servgate: received %d good queries alone, %d beside the flood; %d given up "
              "by askgate before servgate received them (seconds with idle CPU while they "
              "waited: %s); %d of %d seconds showed idle CPU"
              % (len([r for r in alone if r[1] in received]),
                 len([r for r in beside if r[1] in received]), len(given_up),
                 [sum(1 for i in self.idle_while(r) if i) for r in given_up[:20]],
                 sum(1 for i in idle if i), len(idle)), flush=True)

        # Every hung query came back from askgate at least once meanwhile.
        self.assertGreaterEqual(hung[0], HUNG_CLIENTS)
        # askgate's every other answer to a good query is the right one.
        wrong = [r for r in alone + beside if r[5] and not r[2] and r not in given_up]
        self.assertFalse(wrong, wrong[:5])
        # A flood that starves the good queries leaves them waiting while
        # servgate has idle CPU to start their threads.
        starved = [r for r in given_up if self.starved(r)]
        self.assertFalse(starved, ["%r (idle per mille each second meanwhile: %s)"
                                   % (r, self.idle_while(r)) for r in starved[:5]])
        # Once servgate had a good query, the right answer came back
        # promptly, beside the flood as alone.
        late = {}
        for r in alone + beside:
            if r[1] in received:
                took = returned[r[1]] - received[r[1]] if r[1] in returned else None
                if took is None or took > ANSWER_SECONDS or (r[5] and not r[2]):
                    late[r[1]] = (took, r[3])
        self.assertFalse(late, "seconds from servgate's log record to askgate's "
                         "(None: no answer logged), and askgate's fault: %r"
                         % list(late.items())[:5])
        answered = [r for r in alone + beside if r[2]]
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
