#!/usr/bin/python3
"""Two organisations' security servers on one machine, for the system tests
and the demo.

  kavosys.py run [--keep] [--idle-cpu] [--build DIR] STATE -- COMMAND...
      (STATE "-": a fresh directory under /tmp, removed after a run that
      succeeded)
  kavosys.py exec STATE -- COMMAND...

"run" makes private network, mount and IPC namespaces (nothing on the host
changes), and inside them:
  - a second network namespace for the producer organisation, joined to the
    consumer organisation's by a veth pair: consumer 10.77.0.1, producer
    10.77.0.2; the inter-proxy link runs over it on port 5555;
  - a test CA and RSA-2048/SHA-256 certificates made with openssl: the
    consumer "cons" and "stranger", the producer "prod", the consumer's
    information systems (client certificates) and the web server;
  - for each side a top directory STATE/c and STATE/p with its configuration
    tree (written by kavo_systree), its master password in its own slot and
    its own chaind with the secure query log "var/log/chainbook";
  - the directory: nsd on 10.77.0.1 serving a zone written from the two
    configurations (tools/dirzone.py), with its default response rate
    limiting; each organisation resolves through its own caching resolver
    (unbound on 127.0.0.1:53 in its namespace, asking nsd), named in a
    private /etc/resolv.conf;
  - producer side: the adapter (tests/system/adapter.py, spyne) and servgate;
  - consumer side: lighttpd with HTTP (port 80) and HTTPS with client
    certificates (port 443) running askgate as a CGI at /cgi-bin/askgate.
With --idle-cpu, "/proc/stat" in the namespaces is a stand-in that always
shows the CPU idle, so that the load of the machine does not hold up
servgate's admission of connections: for tests that do not judge the
machine's load.
Then it runs COMMAND there (with KAVOSYS_STATE set) and stops everything.
With --keep it waits after COMMAND until SIGINT/SIGTERM; "exec" runs a
command inside a kept system.  Syslog lines of every program go to
STATE/logs/syslog.txt; each server's output to STATE/logs/NAME.log.

Servers that are not built (servgate, askgate) are left out; STATE/system.json
lists what runs ("missing").  Python code inside imports this module and
uses System.load() to reach the parts (see tests/system).
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)

PYTHON = "/usr/bin/python3"
CONSUMER_IP = "10.77.0.1"
PRODUCER_IP = "10.77.0.2"
ZONE = "kavo.test"
PASSWORDS = {"c": "consumer-master-pw", "p": "producer-master-pw"}
CONSUMER = "cons"
STRANGER = "stranger"
PRODUCER = "prod"
ADAPTER_PORT = 8080
QUERIES = ("lookup", "fail", "slow", "attach")
PR_SET_PDEATHSIG = 1
# Servers this process started; reap_children collects the ended ones, so
# that a killed server leaves no zombie behind that a restart would take for
# a running copy (pid files).
CHILDREN = []


def log(text):
    sys.stderr.write("kavosys: %s\n" % text)
    sys.stderr.flush()


def end_with_parent():
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def sh(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw).stdout


# ---------------------------------------------------------------- PKI

class Pki:
    """A test CA and the certificates it signs, as PEM files in one place."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.serial = 1

    def path(self, name, kind="pem"):
        return os.path.join(self.dir, "%s.%s" % (name, kind))

    def make_ca(self):
        sh(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes",
            "-keyout", self.path("ca", "key"), "-out", self.path("ca"), "-days", "30",
            "-subj", "/O=Test CA/CN=Test CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash"])

    def issue(self, name, cn, alt):
        self.serial += 1
        ext = self.path(name, "ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:false\nsubjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\nsubjectAltName=%s\n" % alt)
        sh(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
            "-keyout", self.path(name, "key"), "-out", self.path(name, "csr"),
            "-subj", "/O=%s/CN=%s" % (cn, cn)])
        sh(["openssl", "x509", "-req", "-in", self.path(name, "csr"), "-sha256",
            "-CA", self.path("ca"), "-CAkey", self.path("ca", "key"),
            "-set_serial", str(self.serial), "-days", "30", "-extfile", ext,
            "-out", self.path(name)])
        with open(self.path(name, "both"), "w") as f:
            f.write(open(self.path(name)).read() + open(self.path(name, "key")).read())

    def key_identifier(self, name):
        """The certificate's subjectKeyIdentifier, hex."""
        out = sh(["openssl", "x509", "-in", self.path(name), "-noout", "-ext",
                  "subjectKeyIdentifier"]).decode()
        return out.strip().splitlines()[-1].strip().replace(":", "").lower()

    def membership(self, group, org):
        """A group-membership signature by the CA: RSA PKCS #1 v1.5 with
        SHA-512 over DER SEQUENCE { OCTET STRING group, OCTET STRING org }."""
        def octets(data):
            return b"\x04" + der_length(len(data)) + data
        body = octets(group.encode()) + octets(org.encode())
        tbs = self.path("member-%s-%s" % (group, org), "der")
        with open(tbs, "wb") as f:
            f.write(b"\x30" + der_length(len(body)) + body)
        signature = sh(["openssl", "dgst", "-sha512", "-sign", self.path("ca", "key"), tbs])
        return {"keyid": self.key_identifier("ca"), "signature": signature.hex()}

    def fingerprint(self, name):
        """SHA-1 of the DER, upper-case hex pairs joined by ':'."""
        out = sh(["openssl", "x509", "-in", self.path(name), "-noout",
                  "-fingerprint", "-sha1"]).decode()
        return out.strip().split("=", 1)[1].upper()


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


# ---------------------------------------------------------------- System

class System:
    """What the harness made; saved as STATE/system.json for code inside."""

    def __init__(self, state, build=None):
        self.state = os.path.abspath(state)
        self.build = os.path.abspath(build or os.environ.get("KAVO_BUILD_DIR")
                                     or os.path.join(SOURCE, "build"))
        self.holder = None  # pid of the process that holds the producer's netns
        self.missing = []

    # -- files and places
    def top(self, side):
        return os.path.join(self.state, side)

    def file(self, *parts):
        return os.path.join(self.state, *parts)

    def binary(self, name):
        return os.path.join(self.build, name)

    @property
    def pki(self):
        return Pki(self.file("pki"))

    def chainbook(self, side):
        return os.path.join(self.top(side), "var/log/chainbook")

    def url(self, https=True, host=CONSUMER_IP):
        return "%s://%s/cgi-bin/askgate" % ("https" if https else "http", host)

    def save(self):
        info = {"state": self.state, "build": self.build, "holder": self.holder,
                "missing": self.missing}
        with open(self.file("system.json"), "w") as f:
            json.dump(info, f, indent=1)

    @classmethod
    def load(cls, state=None):
        state = state or os.environ["KAVOSYS_STATE"]
        with open(os.path.join(state, "system.json")) as f:
            info = json.load(f)
        system = cls(info["state"], info["build"])
        system.holder = info["holder"]
        system.missing = info["missing"]
        return system

    # -- processes
    def in_producer(self, argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder, "--"] + argv

    def env(self, side):
        env = dict(os.environ)
        env.update(KAVOTOP=self.top(side), KAVO_DNS_ZONE=ZONE,
                   KAVO_FAKE_SENDMAIL_DIR=self.file("mail"))
        return env

    def pid_file(self, name):
        return self.file("pids", name)

    def start(self, name, argv, side, ready=None, seconds=20, env=None):
        """Starts a server in its side's namespace; output to logs/NAME.log.
        ready: a function that says when it serves; env: more variables."""
        if side == "p":
            argv = self.in_producer(argv)
        out = open(self.file("logs", name + ".log"), "ab")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT,
                                   env=dict(self.env(side), **(env or {})),
                                   preexec_fn=end_with_parent, start_new_session=True)
        out.close()
        CHILDREN.append(process)
        with open(self.pid_file(name), "w") as f:
            f.write("%d\n" % process.pid)
        deadline = time.monotonic() + seconds
        while ready and not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start; see %s" % (
                    name, self.file("logs", name + ".log")))
            time.sleep(0.05)
        return process

    def pid(self, name):
        try:
            with open(self.pid_file(name)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def running(self, name):
        """True while the server that start named so runs."""
        pid = self.pid(name)
        return pid is not None and not gone(pid)

    def stop(self, name, sig=signal.SIGTERM, seconds=15):
        """Ends a server started by start (SIGKILL after seconds)."""
        pid = self.pid(name)
        if pid is None:
            return
        try:
            os.kill(pid, sig)
            deadline = time.monotonic() + seconds
            while not gone(pid):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    deadline += 5
                time.sleep(0.05)
        except ProcessLookupError:
            pass
        os.unlink(self.pid_file(name))

    # -- the servers
    def start_chaind(self, side):
        socket_path = os.path.join(self.top(side), "var/run/kavo.chaind.socket")
        self.start("chaind-" + side, [self.binary("chaind"), "-e", "-s", "0"], side,
                   ready=lambda: os.path.exists(socket_path))

    @contextlib.contextmanager
    def log_on_tmpfs(self, side, size):
        """Moves the side's log directory onto a tmpfs of size bytes (in the
        harness's mount namespace) for the with block, chaind restarted
        around each move; the files come back to the state directory after,
        where a failed run leaves them to be read."""
        directory = os.path.dirname(self.chainbook(side))
        kept = self.file("log-%s-kept" % side)

        def move(source, target):
            os.makedirs(target, exist_ok=True)
            for name in os.listdir(source):
                shutil.copy2(os.path.join(source, name), target)
                os.unlink(os.path.join(source, name))

        self.stop("chaind-" + side)
        move(directory, kept)
        sh(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", directory])
        try:
            move(kept, directory)
            self.start_chaind(side)
            yield directory
        finally:
            self.stop("chaind-" + side)
            move(directory, kept)
            sh(["umount", directory])
            move(kept, directory)
            self.start_chaind(side)

    def start_adapter(self):
        self.start("adapter", [PYTHON, os.path.join(SOURCE, "tests/system/adapter.py"),
                               "127.0.0.1", str(ADAPTER_PORT)], "p",
                   ready=lambda: self.listening("p", ADAPTER_PORT),
                   env={"KAVO_ADAPTER_MODE": self.file("adapter-mode")})
        # The service description, for the consumers' SOAP stacks.
        with open(self.file("producer.wsdl"), "wb") as f:
            f.write(sh(self.in_producer(["curl", "-sf", "http://127.0.0.1:%d/?wsdl" % ADAPTER_PORT])))

    def start_servgate(self):
        self.start("servgate", [self.binary("servgate"), "-e", "-s", "0"], "p",
                   ready=lambda: self.listening("p", 5555))

    def stop_servgate(self, sig=signal.SIGTERM):
        self.stop("servgate", sig)

    def set_adapter_mode(self, mode=None):
        """Makes the adapter fail as mode says (see tests/system/adapter.py);
        None: answer as usual."""
        if mode:
            with open(self.file("adapter-mode.new"), "w") as f:
                f.write(mode + "\n")
            os.replace(self.file("adapter-mode.new"), self.file("adapter-mode"))
        elif os.path.exists(self.file("adapter-mode")):
            os.unlink(self.file("adapter-mode"))

    def start_web(self):
        self.start("lighttpd", ["/usr/sbin/lighttpd", "-D", "-f", self.file("web/lighttpd.conf")],
                   "c", ready=lambda: self.listening("c", 443))

    def listening(self, side, port):
        """True when something in that side's namespace listens on port."""
        argv = ["ss", "-Htln", "sport = :%d" % port]
        if side == "p":
            argv = self.in_producer(argv)
        return bool(subprocess.run(argv, stdout=subprocess.PIPE).stdout.strip())

    def run_in(self, side, argv, **kw):
        if side == "p":
            argv = self.in_producer(argv)
        return subprocess.run(argv, env=self.env(side), **kw)


def reap_children():
    def loop():
        while True:
            for process in list(CHILDREN):
                if process.poll() is not None:
                    CHILDREN.remove(process)
            time.sleep(0.05)

    threading.Thread(target=loop, daemon=True).start()


def gone(pid):
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# ---------------------------------------------------------------- set-up

def make_pki(system):
    pki = system.pki
    pki.make_ca()
    for name in (CONSUMER, STRANGER):
        pki.issue(name, name, "DNS:%s" % name)
    pki.issue(PRODUCER, PRODUCER, "DNS:%s" % PRODUCER)
    # The consumers' information systems: client certificates of the web
    # server; is-cons is pinned for "cons", is-stranger for "stranger".
    pki.issue("is-cons", "is-cons", "DNS:is-cons.test")
    pki.issue("is-stranger", "is-stranger", "DNS:is-stranger.test")
    pki.issue("web", "web", "IP:%s,IP:127.0.0.1,DNS:localhost" % CONSUMER_IP)


def common_script(system):
    pki = system.pki
    return [
        "defaults",
        "iplist proxy/dns/server %s" % CONSUMER_IP,
        "int proxy/logging/sync_period 1",
        "int proxy/logging/sendhash_period 3600",
        "int proxy/consumers/producer_timeout 60",
        "cert proxy/certs/current_ca %s" % pki.path("ca"),
        "password",
    ]


def consumer_script(system):
    pki = system.pki
    # A producer that does not answer is given up within this many seconds.
    lines = common_script(system) + ["int proxy/consumers/producer_timeout 15"]
    for name, is_cert in ((CONSUMER, "is-cons"), (STRANGER, "is-stranger")):
        base = "proxy/consumers/consumers/%s" % name
        lines += [
            "key %s/current_key %s" % (base, pki.path(name, "key")),
            "string %s/peertype https" % base,
            "cert %s/https_certs/%s %s" % (base, pki.fingerprint(is_cert), pki.path(is_cert)),
            "cert proxy/certs/current/consumer.%s.cur %s" % (name, pki.path(name)),
        ]
    return lines


def producer_script(system):
    pki = system.pki
    base = "proxy/producers/producers/%s" % PRODUCER
    acl = "".join("%s %s.%s\\n" % (CONSUMER, PRODUCER, q)
                  for q in QUERIES + ("getProducerACL", "getServiceACL"))
    # The query list holds names as queries carry them (with the version).
    queries = "".join("%s.%s.v1\\n" % (PRODUCER, q) for q in QUERIES)
    return common_script(system) + [
        "int %s/consumer_timeout 60" % base,
        "string %s/name %s" % (base, PRODUCER),
        "string %s/peertype http" % base,
        "ip %s/peerip 127.0.0.1" % base,
        "int %s/peerport %d" % (base, ADAPTER_PORT),
        "string %s/adapter_uri /adapter" % base,
        "key %s/current_key %s" % (base, pki.path(PRODUCER, "key")),
        "string %s/acl %s" % (base, acl),
        # "stranger" may call the slow query only as a member of "partners".
        "string %s/gacl partners %s.slow\\n" % (base, PRODUCER),
        "string %s/sacl " % base,
        "string %s/query_list %s" % (base, queries),
        "cert proxy/certs/current/producer.%s.cur %s" % (PRODUCER, pki.path(PRODUCER)),
    ]


def write_tree(system, side, lines):
    top = system.top(side)
    for d in ("etc/kavo", "var/run", "var/log", "var/spool/async", "var/session_cache"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    with open(os.path.join(top, "etc/dns_zone"), "w") as f:
        f.write(ZONE + "\n")
    script = "\n".join(lines) + "\n"
    with open(system.file("tree-%s.txt" % side), "w") as f:
        f.write(script)
    env = system.env(side)
    env["KAVO_MASTER_PASSWORD"] = PASSWORDS[side]
    result = subprocess.run([system.binary("kavo_systree")], input=script.encode(),
                            env=env, stderr=subprocess.PIPE)
    if result.returncode:
        raise RuntimeError("configuration tree of %s: %s" % (side, result.stderr.decode()))


def directory_description(system):
    """The zone's content, from the two configurations above."""
    pki = system.pki
    return {
        "zone": ZONE,
        "consumers": {
            CONSUMER: {"addresses": [CONSUMER_IP], "certs": [pki.path(CONSUMER)],
                       "fullname": "Consumer Organisation"},
            STRANGER: {"addresses": [CONSUMER_IP], "certs": [pki.path(STRANGER)],
                       "fullname": "Stranger Organisation"},
        },
        "producers": {
            PRODUCER: {"addresses": [PRODUCER_IP], "certs": [pki.path(PRODUCER)],
                       "fullname": "Producer Organisation"},
        },
        "ca": [pki.path("ca")],
        "valid": [pki.path(CONSUMER), pki.path(STRANGER), pki.path(PRODUCER)],
        "groups": {
            "demo-group": {"description": "Consumers of the demo", "members": [CONSUMER],
                           "certs": {CONSUMER: [pki.membership("demo-group", CONSUMER)]}},
            "partners": {"description": "Partners of the producer", "members": [STRANGER],
                         "certs": {STRANGER: [pki.membership("partners", STRANGER)]}},
        },
    }


def start_directory(system):
    """nsd for the directory, and each organisation's caching resolver in
    front of it, as deployed: the consumer's in this namespace, the
    producer's in its own."""
    import dirserve
    dirserve.ADDRESS = CONSUMER_IP
    dirserve.PORT = 53
    description = system.file("directory.json")
    with open(description, "w") as f:
        json.dump(directory_description(system), f, indent=1)
    state = system.file("dns")
    zone = dirserve.start(state, description)
    dirserve.start_resolver(state, zone, "resolver-p", wrap=system.in_producer([]))


def write_web(system):
    import lighttpd_conf
    www = system.file("web/www")
    os.makedirs(os.path.join(www, "cgi-bin"), exist_ok=True)
    os.makedirs(system.file("web/upload"), exist_ok=True)
    link = os.path.join(www, "cgi-bin/askgate")
    if not os.path.lexists(link):
        os.symlink(system.binary("askgate"), link)
    pki = system.pki.dir
    conf = lighttpd_conf.text(
        www, 80, system.file("logs/lighttpd-error.log"), bind="0.0.0.0",
        upload_dir=system.file("web/upload"),
        options=[("server.max-request-size", 2097152),
                 ("server.stream-request-body", 2),
                 ("server.stream-response-body", 2),
                 ("server.follow-symlink", "enable")],
        cgi=[("/askgate", "")],
        env=[("KAVOTOP", system.top("c")), ("KAVO_DNS_ZONE", ZONE)],
        sockets=[{"address": ":443", "pem": pki + "/web.both",
                  "ca": pki + "/ca.pem", "depth": 2}])
    with open(system.file("web/lighttpd.conf"), "w") as f:
        f.write(conf)


def make_network(system):
    holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"],
                              preexec_fn=end_with_parent)
    system.holder = holder.pid
    deadline = time.monotonic() + 5
    # unshare has made the namespace once its net link differs from ours.
    while os.readlink("/proc/%d/ns/net" % holder.pid) == os.readlink("/proc/self/ns/net"):
        if time.monotonic() > deadline:
            raise RuntimeError("no producer network namespace")
        time.sleep(0.01)
    sh(["ip", "link", "set", "lo", "up"])
    sh(["ip", "link", "add", "kvc0", "type", "veth", "peer", "name", "kvp0",
        "netns", str(holder.pid)])
    sh(["ip", "addr", "add", CONSUMER_IP + "/24", "dev", "kvc0"])
    sh(["ip", "link", "set", "kvc0", "up"])
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", PRODUCER_IP + "/24", "dev", "kvp0"],
                ["ip", "link", "set", "kvp0", "up"]):
        sh(system.in_producer(cmd))
    return holder


def set_up(system):
    for d in ("logs", "pids", "mail"):
        os.makedirs(system.file(d), exist_ok=True)
    for name in ("chaind", "kavo_systree", "servgate", "askgate"):
        if not os.access(system.binary(name), os.X_OK):
            system.missing.append(name)
    for needed in ("chaind", "kavo_systree"):
        if needed in system.missing:
            raise RuntimeError("%s is not built in %s" % (needed, system.build))
    log("network namespaces and the veth pair %s <-> %s" % (CONSUMER_IP, PRODUCER_IP))
    holder = make_network(system)
    system.save()
    log("test CA and certificates (RSA-2048, SHA-256)")
    make_pki(system)
    log("configuration trees and master passwords")
    write_tree(system, "c", consumer_script(system))
    write_tree(system, "p", producer_script(system))
    log("directory zone %s on nsd at %s, a caching resolver on each side" % (ZONE, CONSUMER_IP))
    start_directory(system)
    log("chaind on both sides")
    system.start_chaind("c")
    system.start_chaind("p")
    log("adapter (spyne) on the producer side")
    system.start_adapter()
    if "servgate" not in system.missing:
        log("servgate on %s:5555" % PRODUCER_IP)
        system.start_servgate()
    if "askgate" not in system.missing:
        log("lighttpd with askgate as CGI on %s (80, 443)" % CONSUMER_IP)
        write_web(system)
        system.start_web()
    system.save()
    return holder


def tear_down(system, holder):
    import dirserve
    log("stopping every server, the directory and the namespaces")
    for name in sorted(os.listdir(system.file("pids"))):
        system.stop(name)
    dirserve.stop(system.file("dns"))
    if holder:
        holder.kill()
        holder.wait()


def inside(args):
    keep = args[0] == "--keep"
    if keep:
        args = args[1:]
    state, build, command = args[0], args[1], args[3:]
    system = System(state, build)
    os.environ["KAVOSYS_STATE"] = system.state
    if keep:
        os.environ["KAVOSYS_KEEP"] = "1"
    holder = None
    status = 1
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    reap_children()
    try:
        holder = set_up(system)
        with open(system.file("supervisor.pid"), "w") as f:
            f.write("%d\n" % os.getpid())
        status = subprocess.run(command).returncode if command else 0
        if keep:
            log("servers keep running; stop them with: kill %d" % os.getpid())
            while not stop.wait(1):
                pass
    except Exception as e:  # the reason, then the clean-up
        log("set-up failed: %s" % e)
        status = 1
    finally:
        tear_down(system, holder)
    return status


def serve_syslog(path, out_path):
    """A stand-in for /dev/log: every datagram becomes one line."""
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    os.chmod(path, 0o666)

    def loop():
        with open(out_path, "ab", buffering=0) as out:
            while True:
                data = s.recv(65536)
                out.write(data.rstrip(b"\0\n") + b"\n")

    threading.Thread(target=loop, daemon=True).start()


def advance_cpu_stat(path):
    """Writes a stand-in for "/proc/stat" and advances its idle counter every
    20 ms for as long as this process runs: any two samples that differ
    show the CPU wholly idle.  Fixed widths: a rewrite in place covers the
    whole line."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)

    def write(ticks):
        os.pwrite(fd, b"cpu  %020d %020d %020d %020d 0 0 0 0 0 0\n"
                  % (1000, 0, 1000, ticks), 0)

    def loop():
        ticks = 1
        while True:
            time.sleep(0.02)
            ticks += 1
            write(ticks)

    write(1)
    threading.Thread(target=loop, daemon=True).start()


def run(args):
    keep = []
    idle_cpu = False
    build = None
    while args and args[0].startswith("--") and args[0] != "--":
        if args[0] == "--keep":
            keep = ["--keep"]
            args = args[1:]
        elif args[0] == "--idle-cpu":
            idle_cpu = True
            args = args[1:]
        elif args[0] == "--build":
            build, args = args[1], args[2:]
        else:
            raise SystemExit(__doc__)
    if len(args) < 2 or args[1] != "--":
        raise SystemExit(__doc__)
    fresh = args[0] == "-"
    if fresh:
        import tempfile
        args[0] = tempfile.mkdtemp(prefix="kavosys.", dir="/tmp")
    system = System(args[0], build)
    os.makedirs(system.file("logs"), exist_ok=True)
    serve_syslog(system.file("devlog"), system.file("logs/syslog.txt"))
    binds = []
    if idle_cpu:
        advance_cpu_stat(system.file("cpu-stat"))
        binds = ["--bind", system.file("cpu-stat"), "/proc/stat"]
    nsrun = system.binary("kavo_nsrun")
    argv = ["unshare", "--ipc", "--", nsrun] + binds + [
            "--bind", system.file("devlog"), "/dev/log",
            "--bind", os.path.join(SOURCE, "tests/support/fake-sendmail"), "/usr/lib/sendmail",
            "--", PYTHON, os.path.abspath(__file__), "_inside"] + keep + [
                system.state, system.build, "--"] + args[2:]
    child = subprocess.Popen(argv)
    while True:
        try:
            status = child.wait()
            break
        except KeyboardInterrupt:
            child.send_signal(signal.SIGINT)
    if fresh and status in (0, 77) and not keep:
        import shutil
        shutil.rmtree(system.state, ignore_errors=True)
    elif fresh:
        log("state kept in %s" % system.state)
    return status


def exec_in(args):
    if len(args) < 3 or args[1] != "--":
        raise SystemExit(__doc__)
    with open(os.path.join(args[0], "supervisor.pid")) as f:
        pid = int(f.read())
    # Entering the mount namespace moves to its root; stay where we are.
    os.execvp("nsenter", ["nsenter", "-t", str(pid), "-n", "-m", "-i",
                          "--wd=" + os.getcwd(), "--"] + args[2:])


def main(argv):
    if len(argv) >= 2 and argv[1] == "run":
        return run(argv[2:])
    if len(argv) >= 2 and argv[1] == "_inside":
        return inside(argv[2:])
    if len(argv) >= 2 and argv[1] == "exec":
        return exec_in(argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
