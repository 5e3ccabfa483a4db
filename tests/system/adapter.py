#!/usr/bin/python3
"""The producer's adapter server of the system tests and the demo.

A spyne SOAP service (document/literal, namespace
http://demo.example.org/producer) with four queries:

  lookup   the plain query: answers a name for a code
  fail     answers a SOAP fault (faultcode Server.Adapter.Refused), in
           either dialect
  slow     answers after the given number of seconds
  attach   SOAP with attachments: reports the SHA-256 and size of every
           attachment it received and answers with one attachment of the
           asked size (bytes i % 251, so the client can rebuild it)

A failing adapter, for the fault tests: while the file named by
KAVO_ADAPTER_MODE holds one of these words, every query of the newer
dialect without attachments meets it:

  hang     no answer until the word changes (then the usual answer)
  close    the connection closed once the query is read, with no answer
  garbage  an HTTP answer whose body is not XML
  huge     the usual answer with the name padded to HUGE_BYTES, above the
           default limits of XML readers and below the security servers'

Queries in the legacy header dialect (rpc style, "cargo" parts) are
answered by a small handler of its own, since spyne reads document style
only; both answers carry the query's SOAP header back, as a security server
expects.  Served over plain HTTP by a threading WSGI server.

    /usr/bin/python3 adapter.py ADDRESS PORT [CERT.pem KEY.pem [CA.pem]]

With a certificate and key it serves HTTPS (the benchmarks' direct road);
with a CA as well it asks for a client certificate issued by it, so the
direct road does the same TLS work as a hop that checks its clients.
"""
import hashlib
import logging
import os
import socket
import socketserver
import sys
import time
from email.parser import BytesParser
from wsgiref.simple_server import WSGIServer, make_server
from xml.sax.saxutils import escape

from lxml import etree
from spyne import Application, ComplexModel, Fault, Integer, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from payload import pattern  # noqa: E402
from spyne_echo import Quiet, copy_header  # noqa: E402

NS = "http://demo.example.org/producer"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
KAVO_NS = "http://kavo.example.org/xsd/kavo.xsd"
CHUNK = 1 << 20
HUGE_BYTES = 12 << 20
# A hung query is given up after this many seconds, so that a test that
# forgets to end the hang leaves no thread behind for ever.
HANG_LIMIT = 300
GARBAGE = b"\x00\xff<<<this is not an envelope\r\n\x1b"


class Request(ComplexModel):
    __namespace__ = NS
    __type_name__ = "request"
    code = Unicode
    seconds = Integer


class Answer(ComplexModel):
    __namespace__ = NS
    __type_name__ = "response"
    name = Unicode


# A security server delivers an answer only when it echoes the query's
# input element: every answer is (request, response).
ECHOED = dict(_returns=(Request.customize(sub_name="request"),
                        Answer.customize(sub_name="response")),
              _out_variable_names=("request", "response"), _body_style="wrapped")


class Producer(ServiceBase):
    @rpc(Request.customize(sub_name="request"), **ECHOED)
    def lookup(ctx, request):
        code = request.code if request and request.code else ""
        return request, Answer(name=("Jane Doe " + code).strip())

    @rpc(Request.customize(sub_name="request"), **ECHOED)
    def fail(ctx, request):
        raise Fault(faultcode="Server.Adapter.Refused",
                    faultstring="The adapter refuses this query")

    @rpc(Request.customize(sub_name="request"), **ECHOED)
    def slow(ctx, request):
        time.sleep(min(int(request.seconds or 1), 60) if request else 1)
        return request, Answer(name="slow answer")


def envelope(header, body):
    return (b'<?xml version="1.0" encoding="UTF-8"?>'
            b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:ns0="%s">' % (ENV.encode(), NS.encode())
            + header + b"<SOAP-ENV:Body>" + body + b"</SOAP-ENV:Body></SOAP-ENV:Envelope>")


def header_of(doc):
    header = doc.find("{%s}Header" % ENV)
    return etree.tostring(header) if header is not None else b""


LEGACY_FAULT = (b'<?xml version="1.0" encoding="UTF-8"?>'
                b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" '
                b'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
                b'<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Server.Adapter.Refused</faultcode>'
                b'<faultstring>The adapter refuses this query</faultstring>'
                b'</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>' % ENV.encode())


def legacy_answer(doc):
    """rpc style: <ns0:lookup><cargo>code</cargo></ns0:lookup>; the answer
    echoes the input as "inquiry", as a security server expects."""
    call = doc.find("{%s}Body" % ENV)[0]
    cargo = call.findtext("cargo") or ""
    name = etree.QName(call).localname.encode()
    if name == b"fail":
        return LEGACY_FAULT
    body = (b'<ns0:%sResponse><inquiry>%s</inquiry><cargo>Jane Doe %s</cargo></ns0:%sResponse>'
            % (name, cargo.encode(), cargo.encode(), name))
    return envelope(header_of(doc), body)


def read_body(environ):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    stream = environ["wsgi.input"]
    parts = []
    while length > 0:
        piece = stream.read(min(length, CHUNK))
        if not piece:
            break
        parts.append(piece)
        length -= len(piece)
    return b"".join(parts)


class PartHasher:
    """Reads a multipart/related body from a stream once, keeping the SOAP
    part and only the SHA-256 and size of every attachment, so that an
    attachment of any size passes in bounded memory."""

    def __init__(self, boundary):
        self.delimiter = b"\r\n--" + boundary
        self.parts = []  # [digest state, size] per part; the first is SOAP
        self.soap = b""
        self.buffer = b""
        self.state = "preamble"  # preamble, headers, body, end

    def feed(self, data):
        self.buffer += data
        while self.step():
            pass
        # Keep only what may still be the start of a delimiter.
        if self.state == "body" and len(self.buffer) > len(self.delimiter):
            keep = len(self.delimiter)
            self.take(self.buffer[:-keep])
            self.buffer = self.buffer[-keep:]

    def take(self, data):
        if len(self.parts) == 1:
            self.soap += data
        else:
            self.parts[-1][0].update(data)
            self.parts[-1][1] += len(data)

    def step(self):
        if self.state == "preamble":
            start = (b"\r\n" + self.buffer).find(self.delimiter)
            if start < 0:
                return False
            # start counts the CRLF put in front of the buffer.
            self.buffer = self.buffer[start + len(self.delimiter) - 2:]
            self.state = "after-delimiter"
            return True
        if self.state == "after-delimiter":
            if len(self.buffer) < 2:
                return False
            if self.buffer.startswith(b"--"):
                self.state = "end"
                return False
            end = self.buffer.find(b"\r\n")
            if end < 0:
                return False
            self.buffer = self.buffer[end + 2:]
            self.state = "headers"
            return True
        if self.state == "headers":
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return False
            self.buffer = self.buffer[end + 4:]
            self.parts.append([hashlib.sha256(), 0])
            self.state = "body"
            return True
        if self.state == "body":
            end = self.buffer.find(self.delimiter)
            if end < 0:
                return False
            self.take(self.buffer[:end])
            self.buffer = self.buffer[end + len(self.delimiter):]
            self.state = "after-delimiter"
            return True
        return False

    def attachments(self):
        return [(h.hexdigest(), n) for h, n in self.parts[1:]]


def parsed_type(content_type):
    """A message whose only header is this Content-Type, for its parameters."""
    return BytesParser().parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n")


def boundary_of(content_type):
    return parsed_type(content_type).get_param("boundary").encode()


def attach_answer(environ, start_response):
    received = environ["CONTENT_TYPE"]
    reader = PartHasher(boundary_of(received))
    length = int(environ.get("CONTENT_LENGTH") or 0)
    while length > 0:
        piece = environ["wsgi.input"].read(min(length, CHUNK))
        if not piece:
            break
        reader.feed(piece)
        length -= len(piece)
    doc = etree.fromstring(reader.soap)
    call = doc.find("{%s}Body" % ENV)[0]
    size = int(call.findtext(".//size") or call.findtext(".//{%s}size" % NS) or 0)
    reports = b"".join(
        b"<attachment><sha256>%s</sha256><bytes>%d</bytes></attachment>"
        % (digest.encode(), size) for digest, size in reader.attachments())
    # The Content-Type the query came with, for the client to check.
    reports += b"<type>%s</type>" % escape(received).encode()
    xml = envelope(header_of(doc), b"<ns0:attachResponse><request><size>%d</size></request>"
                   b"<response>%s</response></ns0:attachResponse>" % (size, reports))
    # An XOP query is answered in kind: its root described by start-info.
    start_info = parsed_type(received).get_param("start-info")
    if start_info:
        root = 'application/xop+xml; charset=UTF-8; type="%s"' % start_info
        document = ('multipart/related; type="application/xop+xml"; start="<soap>"; '
                    'start-info="%s"' % start_info)
    else:
        root = "text/xml; charset=UTF-8"
        document = 'multipart/related; type="text/xml"; start="<soap>"'
    boundary = b"adapter-answer-boundary"
    head = (b"--" + boundary + b"\r\nContent-Type: " + root.encode() + b"\r\n"
            b"Content-ID: <soap>\r\n\r\n" + xml + b"\r\n--" + boundary
            + b"\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: binary\r\nContent-ID: <answer>\r\n\r\n")
    tail = b"\r\n--" + boundary + b"--\r\n"
    start_response("200 OK", [
        ("Content-Type", '%s; boundary="%s"' % (document, boundary.decode())),
        ("Content-Length", str(len(head) + size + len(tail)))])
    yield head
    yield from pattern(size)
    yield tail


MODE_FILE = os.environ.get("KAVO_ADAPTER_MODE")


def mode():
    """The failing mode in force (see the top), or "" for none."""
    if not MODE_FILE:
        return ""
    try:
        with open(MODE_FILE) as f:
            return f.read().strip()
    except OSError:
        return ""


def padded(answers, code):
    """spyne's answer with the name (if any) padded to HUGE_BYTES."""
    text = b"".join(answers)
    name = b"Jane Doe " + code.encode()
    at = text.find(name)
    if at < 0:
        return [text]
    at += len(name)
    return [text[:at], b" " + b"x" * HUGE_BYTES, text[at:]]


def failing(environ, start_response, body, app):
    """Meets a query as the mode says; None when it is answered as usual."""
    current = mode()
    if current == "hang":
        deadline = time.monotonic() + HANG_LIMIT
        while mode() == "hang" and time.monotonic() < deadline:
            time.sleep(0.1)
        return None
    if current == "close":
        environ["adapter.connection"].shutdown(socket.SHUT_RDWR)
        # The WSGI server takes a broken pipe for a client that went away
        # and ends the request without a word.
        raise BrokenPipeError("closed without an answer")
    if current == "garbage":
        start_response("200 OK", [("Content-Type", "text/xml; charset=UTF-8"),
                                  ("Content-Length", str(len(GARBAGE)))])
        return [GARBAGE]
    if current == "huge":
        code = etree.fromstring(body).findtext(".//{%s}code" % NS) or ""
        held = {}

        def keep(status, headers):
            held["status"] = status
            held["headers"] = [h for h in headers if h[0].lower() != "content-length"]
        answers = padded(app(environ, keep), code)
        start_response(held["status"], held["headers"] + [
            ("Content-Length", str(sum(len(a) for a in answers)))])
        return answers
    return None


def make_app():
    app = Application([Producer], tns=NS, in_protocol=Soap11(validator=None),
                      out_protocol=Soap11())
    Producer.event_manager.add_listener("method_return_string", copy_header)
    Producer.event_manager.add_listener("method_exception_string", copy_header)
    spyne_app = WsgiApplication(app)

    def dispatch(environ, start_response):
        ctype = environ.get("CONTENT_TYPE", "")
        if ctype.lower().startswith("multipart/"):
            return attach_answer(environ, start_response)
        body = read_body(environ)
        if KAVO_NS.encode() in body:
            answer = legacy_answer(etree.fromstring(body))
            status = "500 Internal Server Error" if answer is LEGACY_FAULT else "200 OK"
            start_response(status, [("Content-Type", "text/xml; charset=UTF-8"),
                                      ("Content-Length", str(len(answer)))])
            return [answer]
        import io
        environ["wsgi.input"] = io.BytesIO(body)
        environ["CONTENT_LENGTH"] = str(len(body))
        answer = failing(environ, start_response, body, spyne_app)
        return spyne_app(environ, start_response) if answer is None else answer

    return dispatch


class ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True
    request_queue_size = 128

    def get_request(self):
        # wsgiref writes the headers and the body apart: without this each
        # answer would wait for the client's delayed acknowledgement.
        conn, address = super().get_request()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn, address


class Handler(Quiet):
    def get_environ(self):
        # The close mode ends the connection under the WSGI server's feet.
        environ = super().get_environ()
        environ["adapter.connection"] = self.connection
        return environ


def main(argv):
    logging.disable(logging.CRITICAL)
    server = make_server(argv[1], int(argv[2]), make_app(),
                         server_class=ThreadingServer, handler_class=Handler)
    if len(argv) > 4:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(argv[3], argv[4])
        if len(argv) > 5:
            ctx.load_verify_locations(argv[5])
            ctx.verify_mode = ssl.CERT_REQUIRED
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("listening\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
