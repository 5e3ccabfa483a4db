"""Consumers of the system tests: zeep (newer header dialect), suds (legacy
header dialect), a plain HTTPS poster for hand-made and multipart queries,
a load of such clients that keeps every reply, and the checks on both
sides' query logs.  Runs inside a harness made by
tools/kavosys.py (KAVOSYS_STATE names it)."""
import base64
import functools
import hashlib
import http.client
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import uuid
from email.parser import BytesParser

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

import kavosys  # noqa: E402
from payload import pattern  # noqa: E402
from kavosys import CONSUMER, CONSUMER_IP, PRODUCER  # noqa: E402,F401

TVN = "http://tuvan.example.org/xsd/tuvan.xsd"
KAVO = "http://kavo.example.org/xsd/kavo.xsd"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS = "http://demo.example.org/producer"
SKIP = 77
USER = "EE37702211234"
# The fault a client gets when the consumer side cannot finish the query:
# the producer or the consumer's own log daemon went away or did not answer
# in time.
CONSUMER_GIVES_UP = {"Server.Consumer.ProcessingError"}


def system():
    return kavosys.System.load()


kavosys.reap_children()


def skip_unless_built(sys_):
    """Exits with ctest's skip status while the proxies are not built."""
    if sys_.missing:
        print("SKIP: %s not built yet in %s; the system tests run once they are"
              % (" and ".join(sys_.missing), sys_.build))
        sys.exit(SKIP)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def new_id():
    return "q-" + uuid.uuid4().hex[:12]


# What new_id gives, as it appears in a logged message.
LOGGED_ID = re.compile(rb"q-[0-9a-f]{12}")


# ------------------------------------------------------------ hand-made

def tvn_envelope(service, body, consumer=CONSUMER, producer=PRODUCER,
                 query_id=None, asynchronous=False):
    extra = "<tvn:async>true</tvn:async>" if asynchronous else ""
    # Meta-services of the consumer side are named by their body element.
    service = "<tvn:service>%s</tvn:service>" % service if service else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tvn="%s" xmlns:tns="%s">'
            '<SOAP-ENV:Header><tvn:consumer>%s</tvn:consumer><tvn:producer>%s</tvn:producer>'
            '<tvn:userId>%s</tvn:userId><tvn:id>%s</tvn:id>%s'
            '<tvn:issue>system test</tvn:issue>%s</SOAP-ENV:Header>'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV, TVN, NS, consumer, producer, USER, query_id or new_id(), service,
               extra, body)).encode()


def lookup_body(code="11223344", method="lookup", seconds=None):
    extra = "<tns:seconds>%d</tns:seconds>" % seconds if seconds else ""
    return ("<tns:%s><tns:request><tns:code>%s</tns:code>%s</tns:request></tns:%s>"
            % (method, code, extra, method))


@functools.lru_cache(maxsize=None)
def ssl_context(cert="is-cons"):
    pki = system().pki
    ctx = ssl.create_default_context(cafile=pki.path("ca"))
    if cert:
        ctx.load_cert_chain(pki.path(cert), pki.path(cert, "key"))
    return ctx


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def is_fault(self):
        return b"Fault>" in self.body

    def fault_code(self):
        m = re.search(r"<faultcode[^>]*>([^<]*)</faultcode>", self.text)
        return m.group(1) if m else None

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:2000])


def post(body, cert="is-cons", https=True, content_type="text/xml; charset=utf-8",
         length=None, timeout=300, consume=None):
    """POSTs to askgate through the web server; body: bytes or an iterable
    of bytes (then length is required).  consume(content_type, chunks), when
    given, reads the answer's body instead of keeping it and its result
    becomes the answer's body."""
    if https:
        conn = http.client.HTTPSConnection(CONSUMER_IP, 443, context=ssl_context(cert),
                                           timeout=timeout)
    else:
        conn = http.client.HTTPConnection(CONSUMER_IP, 80, timeout=timeout)
    headers = {"Content-Type": content_type, "SOAPAction": '""'}
    if length is not None:
        headers["Content-Length"] = str(length)
    conn.request("POST", "/cgi-bin/askgate", body=body, headers=headers)
    response = conn.getresponse()
    if consume:
        data = consume(response.getheader("Content-Type", ""),
                       iter(lambda: response.read(1 << 20), b""))
    else:
        data = response.read()
    conn.close()
    return Answer(response.status, dict(response.getheaders()), data)


# ------------------------------------------------------------ load

class Reply:
    """What one client got for one query: an answer, a SOAP fault (with
    its code) or anything else (an HTML page, a cut connection)."""

    def __init__(self, query_id, started, ended, answer=None, error=None, expected=b""):
        self.query_id, self.started, self.ended = query_id, started, ended
        self.size = len(answer.body) if answer else 0
        self.code = None
        if answer is None:
            self.kind, self.what = "other", repr(error)
        elif answer.status == 200 and not answer.is_fault() and expected in answer.body:
            self.kind, self.what = "answer", None
        elif answer.is_fault() and answer.fault_code():
            self.kind, self.code, self.what = "fault", answer.fault_code(), answer.text[:800]
        else:
            self.kind, self.what = "other", repr(answer)[:800]

    def __repr__(self):
        return "%s %s at +%.1fs: %s" % (self.query_id, self.kind, self.started,
                                        self.code or self.what)


class Load:
    """clients threads sending lookup queries (every odd one the slow query
    with seconds, when given) until stop(); every reply is kept, so that a
    test can tell what each client received.  Times are seconds since
    start()."""

    def __init__(self, clients, slow=None, pause=0.1, timeout=60):
        self.clients, self.slow, self.pause, self.timeout = clients, slow, pause, timeout
        self.replies, self.lock, self.stopping = [], threading.Lock(), threading.Event()
        self.threads, self.zero = [], None

    def now(self):
        return time.monotonic() - self.zero

    def query(self, n):
        code = "L%d-%s" % (n, uuid.uuid4().hex[:6])
        if self.slow and n % 2:
            return ("%s.slow.v1" % PRODUCER,
                    lookup_body(code, method="slow", seconds=self.slow), b"slow answer")
        return "%s.lookup.v1" % PRODUCER, lookup_body(code), b"Jane Doe " + code.encode()

    def client(self, n):
        while not self.stopping.is_set():
            service, body, expected = self.query(n)
            query_id, started = new_id(), self.now()
            try:
                answer = post(tvn_envelope(service, body, query_id=query_id),
                              timeout=self.timeout)
                reply = Reply(query_id, started, self.now(), answer, expected=expected)
            except (OSError, http.client.HTTPException) as e:
                reply = Reply(query_id, started, self.now(), error=e)
            with self.lock:
                self.replies.append(reply)
            self.stopping.wait(self.pause)

    def start(self):
        self.zero = time.monotonic()
        self.threads = [threading.Thread(target=self.client, args=(n,))
                        for n in range(self.clients)]
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def since(self, moment, kind=None):
        """The replies to queries sent at moment or later."""
        with self.lock:
            return [r for r in self.replies
                    if r.started >= moment and (kind is None or r.kind == kind)]

    def wait_for(self, condition, seconds):
        """True once condition() holds, False after seconds."""
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True


class IdleCpu:
    """The machine's idle CPU, sampled once a second as servgate samples it
    (the idle share of user, nice, system and idle in "/proc/stat"): servgate
    starts serving a new connection only after a sample that shows idle
    time, a wait it is meant to make."""

    def __init__(self):
        self.samples = []  # (start, end, idle per mille), monotonic seconds
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    @staticmethod
    def counters():
        with open("/proc/stat") as f:
            return [int(x) for x in f.readline().split()[1:5]]

    def sample(self):
        before, at = self.counters(), time.monotonic()
        while not self.stopping.wait(1):
            now, when = self.counters(), time.monotonic()
            diff = [b - a for a, b in zip(before, now)]
            total = sum(diff) or 1
            self.samples.append((at, when, (diff[3] * 1000 + total // 2) // total))
            before, at = now, when

    def between(self, start, end):
        """The idle share (per mille) of each sample taken wholly between
        start and end."""
        return [idle for a, b, idle in list(self.samples) if start <= a and b <= end]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


def unexpected(replies, codes):
    """The replies that are neither the answer nor a SOAP fault with one of
    codes."""
    return [r for r in replies
            if not (r.kind == "answer" or (r.kind == "fault" and r.code in codes))]


def missing_from_logs(query_ids):
    """(query id, side) of every query that is not in that side's log."""
    missing = []
    for side in ("p", "c"):
        logged = b"\n".join(logged_messages(side))
        missing += [(q, side) for q in query_ids if q.encode() not in logged]
    return missing


# ------------------------------------------------------------ SOAP stacks

def zeep_client(cert="is-cons"):
    import requests
    import zeep
    pki = system().pki
    session = requests.Session()
    session.trust_env = False  # REQUESTS_CA_BUNDLE would replace our CA
    session.verify = pki.path("ca")
    if cert:
        session.cert = (pki.path(cert), pki.path(cert, "key"))
    client = zeep.Client(os.path.join(system().state, "producer.wsdl"),
                         transport=zeep.Transport(session=session))
    binding = list(client.wsdl.bindings)[0]
    return client.create_service(binding, system().url())


def tvn_headers(service, consumer=CONSUMER, producer=PRODUCER, query_id=None):
    from lxml import etree
    values = (("consumer", consumer), ("producer", producer), ("userId", USER),
              ("id", query_id or new_id()), ("service", service), ("issue", "system test"))
    out = []
    for name, value in values:
        element = etree.Element("{%s}%s" % (TVN, name), nsmap={"tvn": TVN})
        element.text = value
        out.append(element)
    return out


def zeep_call(method, service=None, cert="is-cons", consumer=CONSUMER, **request):
    """Calls one query of the adapter through both security servers."""
    proxy = zeep_client(cert)
    service = service or "%s.%s.v1" % (PRODUCER, method)
    return getattr(proxy, method)(request=request,
                                  _soapheaders=tvn_headers(service, consumer))


def answer_name(answer):
    """The name in a lookup answer as zeep gives it (request, response)."""
    response = getattr(answer, "response", None)
    return getattr(response, "name", None) if response is not None else getattr(answer, "name", answer)


def suds_client(cert="is-cons"):
    import urllib.request
    from suds.client import Client
    from suds.transport.http import HttpTransport
    from suds_kavo import KavoHeader

    context = ssl_context(cert)

    class Tls(HttpTransport):
        def u2handlers(self):
            return [urllib.request.HTTPSHandler(context=context)]

    wsdl = os.path.join(HERE, "legacy.wsdl")
    return Client("file://" + wsdl, location=system().url(), transport=Tls(),
                  plugins=[KavoHeader()], prettyxml=False, cache=None)


def suds_lookup(cargo, consumer=CONSUMER, cert="is-cons", query_id=None, method="lookup"):
    client = suds_client(cert)
    client.set_options(soapheaders=(consumer, PRODUCER, USER, query_id or new_id(),
                                    "%s.%s.v1" % (PRODUCER, method), "system test"))
    return getattr(client.service, method)(cargo)


# ------------------------------------------------------------ attachments

def pattern_sha256(size):
    h = hashlib.sha256()
    for piece in pattern(size):
        h.update(piece)
    return h.hexdigest()


def post_with_attachment(attachment_size, answer_size, cert="is-cons", consume=None,
                         root_type="text/xml; charset=UTF-8",
                         params='type="text/xml"; start="<soap>"'):
    """A SwA query with one attachment of the pattern; root_type is the SOAP
    part's Content-Type, params the document's parameters but boundary."""
    boundary = "system-test-" + uuid.uuid4().hex
    soap = tvn_envelope("%s.attach.v1" % PRODUCER,
                        "<tns:attach><tns:request><tns:size>%d</tns:size></tns:request></tns:attach>"
                        % answer_size)
    head = ("--%s\r\nContent-Type: %s\r\nContent-ID: <soap>\r\n\r\n"
            % (boundary, root_type)).encode() + soap + (
        "\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: binary\r\nContent-ID: <cargo>\r\n\r\n" % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()

    def body():
        yield head
        yield from pattern(attachment_size)
        yield tail

    ctype = 'multipart/related; %s; boundary="%s"' % (params, boundary)
    answer = post(body(), cert=cert, content_type=ctype,
                  length=len(head) + attachment_size + len(tail), timeout=3600,
                  consume=consume)
    return answer


def hash_parts(content_type, chunks):
    """A multipart answer read in bounded memory: (SOAP part, [(SHA-256,
    size) of every attachment])."""
    import adapter
    reader = adapter.PartHasher(adapter.boundary_of(content_type))
    for chunk in chunks:
        reader.feed(chunk)
    return reader.soap, reader.attachments()


def split_multipart(answer):
    ctype = answer.headers.get("Content-Type", "")
    message = BytesParser().parsebytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n"
                                       + answer.body)
    return [p.get_payload(decode=True) for p in message.get_payload()]


# ------------------------------------------------------------ logs

VERIFY = os.path.join(SOURCE, "tests/chaind/verify_chain.py")


def chain_files(side):
    book = system().chainbook(side)
    directory = os.path.dirname(book)
    rotated = sorted((f for f in os.listdir(directory) if re.fullmatch(r"chainbook\.\d+", f)),
                     key=lambda f: -int(f.rsplit(".", 1)[1]))
    return [os.path.join(directory, f) for f in rotated] + [book]


def verify_chain(side):
    """(ok, stderr) of the independent chain verifier over the side's log."""
    result = subprocess.run([kavosys.PYTHON, VERIFY] + chain_files(side),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode == 0, result.stderr.decode()


def logged_messages(side):
    """Every record's message (DER bytes) in the side's current log."""
    result = subprocess.run([kavosys.PYTHON, VERIFY, "--messages"] + chain_files(side),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return [base64.b64decode(line) for line in result.stdout.split()]


def logged_times(side):
    """The time (Unix seconds) of the side's log record of each query id."""
    result = subprocess.run([kavosys.PYTHON, VERIFY, "--records"] + chain_files(side),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    times = {}
    for line in result.stdout.splitlines():
        message, when = line.split()
        found = LOGGED_ID.search(base64.b64decode(message))
        if found:
            times[found.group(0).decode()] = int(when)
    return times


def logged_with(side, text):
    """The records of the side's log whose message holds text (a query id)."""
    needle = text.encode() if isinstance(text, str) else text
    return [m for m in logged_messages(side) if needle in m]
