"""What the tests' spyne adapters share.

A security server delivers an answer only when it carries the query's SOAP
header back; spyne does not echo foreign headers, so copy_header puts the
query's header into the answer's envelope as it leaves (hook it on
"method_return_string", and on "method_exception_string" for faults).
"""
from wsgiref.simple_server import WSGIRequestHandler

from lxml import etree

ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def copy_header(ctx):
    header = ctx.in_document.find("{%s}Header" % ENV) \
        if ctx.in_document is not None else None
    if header is None:
        return
    header = etree.tostring(header)
    text = b"".join(ctx.out_string)
    end = text.index(b">", text.index(b"Envelope")) + 1
    ctx.out_string = [text[:end] + header + text[end:]]


class Quiet(WSGIRequestHandler):
    """A request handler that logs nothing."""

    def log_message(self, *args):
        pass
