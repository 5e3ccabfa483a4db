#!/usr/bin/python3
"""The whole road against one TLS hop, in alternated rounds.

Run inside the system harness (as root):
  tools/kavosys.py run --build build - -- /usr/bin/python3 bench/system/road_bench.py \
      [--rounds R] [--seconds S] [--clients 1,16,64] [--sizes 1024,65536,1048576]

Three roads to the same adapter (spyne, tests/system/adapter.py), each
query a new TLS connection with the consumer's client certificate, from
the consumer's namespace:
  direct  the adapter serving HTTPS itself and asking for the client
          certificate (the same TLS work, no hop): the latency base;
  nginx   nginx as a TLS reverse proxy with client certificates in the
          producer's namespace, in front of the road's adapter: the floor
          of one proxy hop;
  road    lighttpd running askgate, servgate, the adapter;
  cgi     the floor of a CGI on this web server: lighttpd running a
          program that does the work every query needs and nothing else
          (askgate_cgi_floor: loads OpenSSL, decrypts the consumer's key
          in its stored format under the master password, reads the
          certificate, reads the request, signs and verifies, prints a
          fixed answer).  What askgate costs beyond it is askgate's own
          (XML, the directory, TLS to the producer, the query log); the
          rest is starting a process per query, which the CGI design pays
          on every query (the web server's fork, exec, the dynamic loader
          and the page faults of a new process).
Each round runs every (clients, size) case on the three roads, the order
rotated from round to round so that no road always runs first.  Load
generators are processes (one per client), started and waiting before a
case's window opens; only queries inside the window count.

Per case: queries per second, p50 and p99 latency and the road's added
latency over direct, the CPU per query of every server process (children
it waited for included: askgate under lighttpd) and their peak resident
sizes.  Figures are medians over the rounds with [min..max].

Goals (printed met or missed): the road adds at most 20 ms p50 over direct
with 1 client and 1 KiB; the road's rate with 16 clients and 1 KiB is at
least 0.6 of nginx's; askgate's CPU per query (the children lighttpd
waited for) is at most 1.3 times the floor CGI's (1 client, 1 KiB, the
median of the rounds' ratios).  The machine's load is printed with the
figures.
"""
import argparse
import http.client
import multiprocessing
import os
import ssl
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/system"))
import clients  # noqa: E402
from clients import lookup_body, tvn_envelope  # noqa: E402

DIRECT_PORT = 8443
NGINX_PORT = 8444
TICK = os.sysconf("SC_CLK_TCK")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ------------------------------------------------------------ servers

def start_direct(system):
    pki = system.pki
    return system.start("adapter-tls", [clients.kavosys.PYTHON,
                                        os.path.join(clients.SOURCE, "tests/system/adapter.py"),
                                        clients.kavosys.PRODUCER_IP, str(DIRECT_PORT),
                                        pki.path("prod"), pki.path("prod", "key"),
                                        pki.path("ca")], "p",
                        ready=lambda: system.listening("p", DIRECT_PORT))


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
  client_max_body_size 64m;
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
    asked to end them and waited for, before the harness kills the rest."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass


# ------------------------------------------------------------ senders

def client_context(system):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.load_verify_locations(system.pki.path("ca"))
    context.load_cert_chain(system.pki.path("cons"), system.pki.path("cons", "key"))
    return context


def https_post(host, port, path, context, body):
    conn = http.client.HTTPSConnection(host, port, context=context, timeout=120)
    conn.request("POST", path, body=body, headers={"Content-Type": "text/xml; charset=utf-8",
                                                   "SOAPAction": '""'})
    data = conn.getresponse().read()
    conn.close()
    return data


def start_cgi_floor(system):
    """The floor CGI beside askgate: lighttpd runs every path ending in
    /askgate as a CGI, so it goes at /cgi-bin/floor/askgate."""
    d = system.file("web/www/cgi-bin/floor")
    os.makedirs(d, exist_ok=True)
    link = os.path.join(d, "askgate")
    if not os.path.lexists(link):
        os.symlink(system.binary("askgate_cgi_floor"), link)
    # Which stored key it decrypts, and with what.
    with open(os.path.join(system.top("c"), "var/floor"), "w") as f:
        f.write("%s\n%s\n" % (clients.kavosys.CONSUMER, clients.kavosys.PASSWORDS["c"]))


def cgi_post(body, context):
    return https_post(clients.CONSUMER_IP, 443, "/cgi-bin/floor/askgate", context, body)


def sender(road, system):
    if road == "road":
        return lambda body: clients.post(body).body
    if road == "cgi":
        context = clients.ssl_context("is-cons")
        return lambda body: cgi_post(body, context)
    context = client_context(system)
    port = DIRECT_PORT if road == "direct" else NGINX_PORT
    return lambda body: https_post(clients.kavosys.PRODUCER_IP, port, "/adapter", context, body)


def query(code, size):
    """A lookup of about size bytes: the padding is an XML comment in the
    body, which every reader on the road must read and carry."""
    body = tvn_envelope("prod.lookup.v1", lookup_body(code))
    pad = max(0, size - len(body) - 7)
    if pad:
        body = body.replace(b"<SOAP-ENV:Body>", b"<SOAP-ENV:Body><!--" + b"x" * pad + b"-->", 1)
    return body


def worker(road, size, index, start_at, end_at, out):
    """One client: queries back to back; latencies of the queries that
    started inside the window and ended with the right answer."""
    system = clients.system()
    send = sender(road, system)
    latencies, failed, n = [], 0, 0
    while time.time() < start_at:
        time.sleep(0.001)
    while True:
        begin = time.time()
        if begin >= end_at:
            break
        code = "w%d-%d" % (index, n)
        n += 1
        expect = b"<floor>answered" if road == "cgi" else ("Jane Doe %s" % code).encode()
        try:
            ok = expect in send(query(code, size))
        except (OSError, http.client.HTTPException):
            ok = False
        if ok:
            latencies.append((time.time() - begin) * 1000)
        else:
            failed += 1
    out.send((latencies, failed))
    out.close()


# ------------------------------------------------------------ processes

def tree_of(pid):
    """pid and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """User and system time of the processes and of the children they
    waited for (askgate under lighttpd)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except OSError:
            pass
    return total / TICK


def children_cpu_seconds(pid):
    """User and system time of the children pid waited for: lighttpd's CGI
    programs alone (askgate, or the floor CGI)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[13:15]) / TICK
    except OSError:
        return 0


def peak_rss_mib(pids):
    peak = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) / 1024)
        except OSError:
            pass
    return peak


def servers(system, road):
    names = {"direct": ["adapter-tls"], "nginx": ["nginx", "adapter"],
             "road": ["lighttpd", "servgate", "adapter"], "cgi": ["lighttpd"]}[road]
    return {name: tree_of(system.pid(name)) for name in names if system.pid(name)}


def run_case(system, road, clients_n, size, seconds):
    procs = servers(system, road)
    start_at = time.time() + 1.0 + clients_n * 0.02
    end_at = start_at + seconds
    pipes, workers = [], []
    for i in range(clients_n):
        r, w = multiprocessing.Pipe(duplex=False)
        p = multiprocessing.Process(target=worker, args=(road, size, i, start_at, end_at, w))
        p.start()
        w.close()
        pipes.append(r)
        workers.append(p)
    while time.time() < start_at:
        time.sleep(0.001)
    cpu_before = {name: cpu_seconds(pids) for name, pids in procs.items()}
    web = system.pid("lighttpd")
    cgi_before = children_cpu_seconds(web) if web else 0
    latencies, failed = [], 0
    for r in pipes:
        lat, f = r.recv()
        latencies.extend(lat)
        failed += f
    cpu_after = {name: cpu_seconds(servers(system, road)[name]) for name in procs}
    cgi_after = children_cpu_seconds(web) if web else 0
    for p in workers:
        p.join()
    latencies.sort()
    count = len(latencies)

    def pct(q):
        return latencies[min(count - 1, int(count * q))] if count else float("nan")
    return {"qps": count / seconds, "p50": pct(0.5), "p99": pct(0.99), "failed": failed,
            "cpu_ms": {name: (cpu_after[name] - cpu_before[name]) * 1000 / max(count, 1)
                       for name in procs},
            "cgi_ms": (cgi_after - cgi_before) * 1000 / max(count, 1),
            "rss": {name: peak_rss_mib(servers(system, road)[name]) for name in procs}}


def spread(values):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    return "%.1f [%.1f..%.1f]" % (statistics.median(values), min(values), max(values))


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--clients", default="1,16,64")
    ap.add_argument("--sizes", default="1024,65536,1048576")
    args = ap.parse_args(argv[1:])
    counts = [int(x) for x in args.clients.split(",")]
    sizes = [int(x) for x in args.sizes.split(",")]
    system = clients.system()
    clients.skip_unless_built(system)
    start_direct(system)
    nginx = start_nginx(system)
    roads = ["direct", "nginx", "road"]
    if os.path.exists(system.binary("askgate_cgi_floor")):
        start_cgi_floor(system)
        roads.append("cgi")
    results = {}
    try:
        for road in roads:
            send = sender(road, system)
            for size in sizes:
                body = send(query("warm", size))
                assert (b"<floor>" if road == "cgi" else b"Jane Doe warm") in body, (
                    road, size, body[:300])
        print("load average %s, %d cores" % (loadavg(), os.cpu_count()), flush=True)
        for r in range(args.rounds):
            order = roads[r % len(roads):] + roads[:r % len(roads)]
            for n in counts:
                for size in sizes:
                    for road in order:
                        res = run_case(system, road, n, size, args.seconds)
                        results.setdefault((n, size, road), []).append(res)
                        print("round %d  %-6s N=%-3d %7d B: %7.1f q/s  p50 %7.1f ms  p99 %7.1f ms"
                              "  failed %d  cpu ms/query %s" % (
                                  r + 1, road, n, size, res["qps"], res["p50"], res["p99"],
                                  res["failed"], " ".join("%s %.2f" % kv
                                                          for kv in res["cpu_ms"].items())),
                              flush=True)
        print("load average %s after the rounds" % loadavg(), flush=True)
    finally:
        stop_nginx(nginx)
    print()
    print("%-4s %8s %-6s %-22s %-24s %-24s %-22s %s" % (
        "N", "size", "road", "q/s", "p50 ms", "p99 ms", "added p50 ms", "cpu ms/query; peak MiB"))
    for n in counts:
        for size in sizes:
            direct = results[(n, size, "direct")]
            for road in roads:
                rs = results[(n, size, road)]
                added = [x["p50"] - d["p50"] for x, d in zip(rs, direct)]
                names = rs[0]["cpu_ms"].keys()
                cpu = "; ".join("%s %s, %.1f" % (name, spread([x["cpu_ms"][name] for x in rs]),
                                                 max(x["rss"][name] for x in rs))
                                for name in names)
                failed = sum(x["failed"] for x in rs)
                print("%-4d %8d %-6s %-22s %-24s %-24s %-22s %s%s" % (
                    n, size, road, spread([x["qps"] for x in rs]),
                    spread([x["p50"] for x in rs]), spread([x["p99"] for x in rs]),
                    spread(added) if road not in ("direct", "cgi") else "-", cpu,
                    "  FAILED %d" % failed if failed else ""))
    goals = []
    small = min(sizes)
    if (1, small, "road") in results:
        added = statistics.median(x["p50"] - d["p50"] for x, d in zip(
            results[(1, small, "road")], results[(1, small, "direct")]))
        goals.append(("road added latency, 1 client, %d B: p50 <= 20 ms" % small,
                      "%.1f ms" % added, added <= 20))
        print("RESULT road_added_p50_ms %.1f" % added)
    if (16, small, "road") in results:
        ratio = statistics.median(x["qps"] / max(y["qps"], 1e-9) for x, y in zip(
            results[(16, small, "road")], results[(16, small, "nginx")]))
        goals.append(("road rate / nginx rate, 16 clients, %d B: >= 0.6" % small,
                      "%.3f" % ratio, ratio >= 0.6))
        print("RESULT road_ratio %.3f" % ratio)
    if (1, small, "cgi") in results:
        # The web server's CPU per query with its CGI children: askgate's
        # road against the floor CGI's, round by round.
        road_cpu = [x["cpu_ms"]["lighttpd"] for x in results[(1, small, "road")]]
        floor_cpu = [x["cpu_ms"]["lighttpd"] for x in results[(1, small, "cgi")]]
        print("\nlighttpd CPU per query (with its CGI children), 1 client, %d B: askgate %s ms,"
              " the floor CGI %s ms; askgate's own part %s ms" % (
                  small, spread(road_cpu), spread(floor_cpu),
                  spread([a - b for a, b in zip(road_cpu, floor_cpu)])))
        print("RESULT road_cgi_floor_cpu_ms %.1f" % statistics.median(floor_cpu))
        # The CGI programs alone (the children lighttpd waited for).
        road_cgi = [x["cgi_ms"] for x in results[(1, small, "road")]]
        floor_cgi = [x["cgi_ms"] for x in results[(1, small, "cgi")]]
        ratio = statistics.median(a / max(b, 1e-9) for a, b in zip(road_cgi, floor_cgi))
        print("CGI CPU per query alone, 1 client, %d B: askgate %s ms, the floor CGI %s ms,"
              " askgate / floor %.2f" % (small, spread(road_cgi), spread(floor_cgi), ratio))
        goals.append(("askgate's CPU per query / the floor CGI's under lighttpd, 1 client, %d B:"
                      " <= 1.3" % small, "%.2f" % ratio, ratio <= 1.3))
        print("RESULT road_cgi_cpu_ratio %.2f" % ratio)
    print()
    for text, figure, met in goals:
        print("GOAL %s: %s, %s" % (text, figure, "met" if met else "MISSED"))
    return 0


if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    sys.exit(main(sys.argv))
