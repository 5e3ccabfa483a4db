#!/usr/bin/python3
"""Added latency and throughput of the whole road, measured in one run.

Run inside the system harness:
  tools/kavosys.py run --build build - -- /usr/bin/python3 bench/system/road_bench.py [N] [SECONDS]

Compares a small query through the web server, askgate, servgate and back
with the same query sent straight to the same adapter serving HTTPS itself
on the producer's address (10.77.0.2:8443); both are new HTTPS connections
per query from the consumer's namespace.  Prints p50
and p99 latency of both, the difference, and the queries per second of 16
concurrent clients on both roads with their ratio.
"""
import http.client
import os
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/system"))
import clients  # noqa: E402
from clients import lookup_body, tvn_envelope  # noqa: E402

DIRECT_PORT = 8443


def start_tls_adapter(system):
    """A second adapter, serving HTTPS itself on the producer's address."""
    pki = system.pki
    system.start("adapter-tls", [clients.kavosys.PYTHON,
                                 os.path.join(clients.SOURCE, "tests/system/adapter.py"),
                                 clients.kavosys.PRODUCER_IP, str(DIRECT_PORT),
                                 pki.path("prod"), pki.path("prod", "key")], "p",
                 ready=lambda: system.listening("p", DIRECT_PORT))


DIRECT_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
DIRECT_CONTEXT.check_hostname = False
DIRECT_CONTEXT.verify_mode = ssl.CERT_NONE


def direct(body):
    conn = http.client.HTTPSConnection(clients.kavosys.PRODUCER_IP, DIRECT_PORT,
                                       context=DIRECT_CONTEXT)
    conn.request("POST", "/adapter", body=body, headers={"Content-Type": "text/xml"})
    data = conn.getresponse().read()
    conn.close()
    return data


def road(body):
    return clients.post(body).body


def timed(send, n):
    times = []
    for i in range(n):
        body = tvn_envelope("prod.lookup.v1", lookup_body(str(i)))
        start = time.perf_counter()
        answer = send(body)
        times.append((time.perf_counter() - start) * 1000)
        assert b"Jane Doe %d" % i in answer, answer[:500]
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


def throughput(send, seconds, workers=16):
    count = [0] * workers
    deadline = time.monotonic() + seconds

    def work(w):
        while time.monotonic() < deadline:
            body = tvn_envelope("prod.lookup.v1", lookup_body("t"))
            if b"Jane Doe t" in send(body):
                count[w] += 1

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(count) / seconds


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 200
    seconds = float(argv[2]) if len(argv) > 2 else 10
    system = clients.system()
    clients.skip_unless_built(system)
    start_tls_adapter(system)
    timed(road, 5)
    timed(direct, 5)
    d50, d99 = timed(direct, n)
    r50, r99 = timed(road, n)
    print("latency over %d sequential queries (ms): direct p50 %.2f p99 %.2f; "
          "through both security servers p50 %.2f p99 %.2f; added p50 %.2f p99 %.2f"
          % (n, d50, d99, r50, r99, r50 - d50, r99 - d99))
    dq = throughput(direct, seconds)
    rq = throughput(road, seconds)
    print("throughput, 16 clients, %.0f s each: direct %.1f q/s, through both %.1f q/s, "
          "ratio %.3f" % (seconds, dq, rq, rq / dq if dq else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
