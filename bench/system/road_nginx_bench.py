#!/usr/bin/python3
"""Throughput of 16 concurrent clients through the whole road against the
same adapter behind nginx as a TLS reverse proxy with client certificates
(the floor of one proxy hop: TLS and proxying, no signing, no logging).

Run inside the system harness:
  tools/kavosys.py run --build build - -- /usr/bin/python3 bench/system/road_nginx_bench.py [SECONDS] [N]

nginx runs in the producer's namespace on the producer's address
(10.77.0.2:8444), with the producer's certificate, asks for a client
certificate from the test CA and passes each request to the adapter the
road's servgate uses (127.0.0.1:8080 there).  Every query is a new TLS
connection with a full handshake from the consumer's namespace, as the
road's clients make; the consumer's certificate is the client's.
"""
import http.client
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/system"))
import clients  # noqa: E402
from clients import lookup_body, tvn_envelope  # noqa: E402

NGINX_PORT = 8444


def start_nginx(system):
    pki = system.pki
    d = system.file("nginx")
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""user root;
worker_processes auto;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  server {
    listen %(ip)s:%(port)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    ssl_client_certificate %(ca)s;
    ssl_verify_client on;
    location / { proxy_pass http://127.0.0.1:%(adapter)d; }
  }
}
""" % {"d": d, "ip": clients.kavosys.PRODUCER_IP, "port": NGINX_PORT,
       "cert": pki.path("prod"), "key": pki.path("prod", "key"),
       "ca": pki.path("ca"), "adapter": clients.kavosys.ADAPTER_PORT})
    return system.start("nginx", ["/usr/sbin/nginx", "-p", d, "-c", conf], "p",
                        ready=lambda: system.listening("p", NGINX_PORT))


def stop_nginx(process):
    """nginx's workers outlive a master killed outright: the master is
    asked to end them and waited for, before the harness kills what is left."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass


def nginx_sender(system):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.load_verify_locations(system.pki.path("ca"))
    context.load_cert_chain(system.pki.path("cons"), system.pki.path("cons", "key"))

    def send(body):
        conn = http.client.HTTPSConnection(clients.kavosys.PRODUCER_IP, NGINX_PORT,
                                           context=context)
        conn.request("POST", "/adapter", body=body, headers={"Content-Type": "text/xml"})
        data = conn.getresponse().read()
        conn.close()
        return data
    return send


def road(body):
    return clients.post(body).body


def throughput(send, seconds, workers):
    count, failed = [0] * workers, [0] * workers
    latencies = [[] for _ in range(workers)]
    deadline = time.monotonic() + seconds

    def work(w):
        while time.monotonic() < deadline:
            body = tvn_envelope("prod.lookup.v1", lookup_body("t"))
            start = time.perf_counter()
            try:
                ok = b"Jane Doe t" in send(body)
            except OSError:
                ok = False
            latencies[w].append((time.perf_counter() - start) * 1000)
            if ok:
                count[w] += 1
            else:
                failed[w] += 1

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    every = sorted(x for l in latencies for x in l)
    p = lambda q: every[min(len(every) - 1, int(len(every) * q))] if every else 0
    return sum(count) / seconds, p(0.5), p(0.99), sum(failed)


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 20
    workers = int(argv[2]) if len(argv) > 2 else 16
    system = clients.system()
    clients.skip_unless_built(system)
    nginx = start_nginx(system)
    try:
        via_nginx = nginx_sender(system)
        assert b"Jane Doe w" in via_nginx(tvn_envelope("prod.lookup.v1", lookup_body("w")))
        assert b"Jane Doe w" in road(tvn_envelope("prod.lookup.v1", lookup_body("w")))
        nq, n50, n99, nf = throughput(via_nginx, seconds, workers)
        rq, r50, r99, rf = throughput(road, seconds, workers)
    finally:
        stop_nginx(nginx)
    print("nginx TLS reverse proxy: %.1f q/s, p50 %.1f ms, p99 %.1f ms, %d failed"
          % (nq, n50, n99, nf))
    print("whole road: %.1f q/s, p50 %.1f ms, p99 %.1f ms, %d failed" % (rq, r50, r99, rf))
    print("RESULT road_nginx_qps %.1f" % nq)
    print("RESULT road_qps %.1f" % rq)
    print("RESULT road_p50_ms %.1f" % r50)
    print("RESULT road_p99_ms %.1f" % r99)
    print("RESULT road_failed %d" % rf)
    print("RESULT road_ratio %.3f" % (rq / nq if nq else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
