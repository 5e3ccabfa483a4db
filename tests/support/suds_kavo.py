"""What the tests' suds clients share for the legacy (kavo:) dialect."""
import re

from suds.plugin import MessagePlugin

KAVO_NS = "http://kavo.example.org/xsd/kavo.xsd"
HEADER_TAGS = ("agency", "registry", "personcode", "id", "servicename", "casefile")


class KavoHeader(MessagePlugin):
    """suds leaves rpc header parts unqualified; legacy peers write them
    in the kavo namespace."""

    def sending(self, context):
        text = context.envelope.decode() if isinstance(context.envelope, bytes) else context.envelope
        text = text.replace("<SOAP-ENV:Envelope ",
                            '<SOAP-ENV:Envelope xmlns:kavo="%s" ' % KAVO_NS, 1)
        for tag in HEADER_TAGS:
            text = re.sub(r"<%s( |>)" % tag, r"<kavo:%s\1" % tag, text)
            text = text.replace("</%s>" % tag, "</kavo:%s>" % tag)
        context.envelope = text.encode()
