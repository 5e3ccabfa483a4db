#!/usr/bin/python3
"""Faults injected into the running road under load, one row each: a log
daemon killed, frozen or out of disk space, servgate killed, an adapter
that hangs, closes the connection, answers garbage or a huge answer.  In
every row each client reply is the answer or a SOAP fault with the row's
code, every answered query is in both logs, both chains verify, and
queries are answered again once the fault is cleared."""
import contextlib
import errno
import os
import signal
import subprocess
import time
import unittest

import clients
from clients import CONSUMER_GIVES_UP

CLIENTS = 4
# Seconds between a client's queries, so that a row stays a few dozen
# queries.
PAUSE = 0.25
# Seconds the fault is held after a client first met it.
HOLD = 1.5
# The tmpfs of the full-disk row (servgate wants 30 MiB free before it takes
# a query), and the seconds in which every client's query reaches the
# frozen log daemon: their records are more than the last page of the log
# file has room for.
LOG_DISK = 40 << 20
PILE_UP = 3
# The size above which an answer is huge (the default text limit of XML
# readers).
HUGE = 10_000_000


def fill(directory):
    """Writes a file into directory until the file system is full."""
    block = b"\0" * 65536
    with open(os.path.join(directory, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    # What is left is smaller than a block: take it in small pieces.
    with open(os.path.join(directory, "filler"), "ab", buffering=0) as f:
        try:
            while True:
                f.write(block[:512])
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise


class Row:
    """One fault.  around: a context the row runs in (set-up that is not
    the fault); inject and clear get the system and around's value; codes:
    the fault codes a client may get meanwhile (none: every query must be
    answered); seconds: how long a query may take to meet the fault;
    clients and slow: the load (see clients.Load)."""

    def __init__(self, name, inject, clear, codes, around=None, seconds=20,
                 clients=CLIENTS, slow=None):
        self.name, self.inject, self.clear, self.codes = name, inject, clear, set(codes)
        self.around, self.seconds, self.clients, self.slow = around, seconds, clients, slow

    def shows(self, reply):
        """True when the reply is the fault (or, for a row without codes,
        a huge answer)."""
        if self.codes:
            return reply.kind == "fault" and reply.code in self.codes
        return reply.kind == "answer" and reply.size > HUGE


def kill(name):
    return lambda sys_, _: sys_.stop(name, signal.SIGKILL)


def signal_to(name, sig):
    return lambda sys_, _: os.kill(sys_.pid(name), sig)


def adapter_mode(mode):
    return lambda sys_, _: sys_.set_adapter_mode(mode)


def start_chaind(side):
    return lambda sys_, _: sys_.start_chaind(side)


def fill_under_queries(sys_, directory):
    """Fills the disk while queries wait for the frozen log daemon: the
    records it then writes no longer fit."""
    chaind = sys_.pid("chaind-p")
    os.kill(chaind, signal.SIGSTOP)
    try:
        time.sleep(PILE_UP)
        fill(directory)
    finally:
        os.kill(chaind, signal.SIGCONT)


def free(sys_, directory):
    os.unlink(os.path.join(directory, "filler"))


ROWS = (
    Row("chaind of the producer killed", kill("chaind-p"), start_chaind("p"),
        {"Server.Producer.CannotLog"}),
    Row("chaind of the consumer killed", kill("chaind-c"), start_chaind("c"),
        CONSUMER_GIVES_UP),
    Row("chaind of the consumer frozen", signal_to("chaind-c", signal.SIGSTOP),
        signal_to("chaind-c", signal.SIGCONT), CONSUMER_GIVES_UP, seconds=30),
    # Half the clients ask the slow query, so that the kill finds queries in
    # flight at the adapter.
    Row("servgate killed", kill("servgate"), lambda sys_, _: sys_.start_servgate(),
        CONSUMER_GIVES_UP, slow=1),
    Row("adapter hangs", adapter_mode("hang"), adapter_mode(None), CONSUMER_GIVES_UP,
        seconds=30),
    Row("adapter closes the connection", adapter_mode("close"), adapter_mode(None),
        {"Server.NoResponse"}),
    Row("adapter answers garbage", adapter_mode("garbage"), adapter_mode(None),
        {"Server.NoResponse"}),
    # Each huge answer is some seconds' work for every server on the road.
    Row("adapter answers huge", adapter_mode("huge"), adapter_mode(None), (), clients=2,
        seconds=60),
    # Last: a log file torn by a failed write would fail every row after it.
    Row("log disk of the producer full", fill_under_queries, free,
        {"Server.Producer.CannotLog", "Server.Producer.NoDiskSpace"},
        around=lambda sys_: sys_.log_on_tmpfs("p", LOG_DISK)),
)


class Faults(unittest.TestCase):
    def test_each_fault_gives_faults_loses_nothing_and_clears(self):
        sys_ = clients.system()
        for row in ROWS:
            with self.subTest(row.name):
                problems = self.run_row(sys_, row)
                self.assertEqual(problems, [], row.name)

    def run_row(self, sys_, row):
        """The row's problems, each a line."""
        problems = []
        started = time.monotonic()
        around = row.around or (lambda _: contextlib.nullcontext())
        with around(sys_) as place, \
                clients.Load(row.clients, slow=row.slow, pause=PAUSE) as load:
            if not load.wait_for(lambda: len(load.since(0, "answer")) >= row.clients, 30):
                problems.append("not answered before the fault")
            injected = load.now()

            def meanwhile():
                return [r for r in load.since(0) if r.ended >= injected]
            row.inject(sys_, place)
            try:
                # A wrong reply ends the wait too: the row has failed.
                load.wait_for(lambda: any(row.shows(r) for r in meanwhile())
                              or clients.unexpected(meanwhile(), row.codes), row.seconds)
                if not any(row.shows(r) for r in meanwhile()):
                    problems.append("no client met the fault")
                time.sleep(HOLD)
            finally:
                cleared = load.now()
                row.clear(sys_, place)
            if not load.wait_for(lambda: len(load.since(cleared, "answer")) >= row.clients, 30):
                problems.append("not answered again within 30 s of the clear")
        self.revive(sys_)
        replies = load.since(0)
        wrong = clients.unexpected(replies, row.codes)
        problems += ["unexpected reply (%d in all): %r" % (len(wrong), r) for r in wrong[:3]]
        for side in ("p", "c"):
            ok, why = clients.verify_chain(side)
            if not ok:
                problems.append("chain of %s: %s" % (side, why.strip()))
        answered = [r.query_id for r in replies if r.kind == "answer"]
        try:
            problems += ["%s not in the log of %s" % m for m in clients.missing_from_logs(answered)]
        except subprocess.CalledProcessError as e:
            problems.append("records unreadable: %s" % e.stderr.decode().strip())
        print("%s: %d queries, %d answered, %.0f s" % (
            row.name, len(replies), len([r for r in replies if r.kind == "answer"]),
            time.monotonic() - started), flush=True)
        return problems

    def revive(self, sys_):
        """Restarts what a row left dead, so that the next row starts whole."""
        for side in ("p", "c"):
            if not sys_.running("chaind-" + side):
                sys_.start_chaind(side)
        if not sys_.running("servgate"):
            sys_.start_servgate()


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
