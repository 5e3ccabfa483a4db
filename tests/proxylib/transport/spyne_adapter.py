#!/usr/bin/python3
"""A producer's adapter server made with spyne: the document/literal
service "lookup" of the namespace http://demo.example.org/producer, served
over plain HTTP on 127.0.0.1 (a free port, printed on standard output once
listening) until killed.

A security server expects its query's SOAP header back in the answer;
spyne does not echo foreign headers, so the header of each query is copied
into the answer's envelope as it leaves.

    /usr/bin/python3 spyne_adapter.py
"""
import logging
import os
import sys
from wsgiref.simple_server import make_server

from spyne import Application, ComplexModel, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support"))
from spyne_echo import Quiet, copy_header  # noqa: E402

NS = "http://demo.example.org/producer"


class LookupRequest(ComplexModel):
    __namespace__ = NS
    __type_name__ = "request"
    code = Unicode


class LookupAnswer(ComplexModel):
    __namespace__ = NS
    name = Unicode
    code = Unicode


class Producer(ServiceBase):
    @rpc(LookupRequest.customize(sub_name="request"),
         _returns=LookupAnswer.customize(sub_name="response"),
         _body_style="wrapped")
    def lookup(ctx, request):
        return LookupAnswer(name="Jane Doe", code=request.code if request else None)


def main():
    logging.disable(logging.CRITICAL)
    app = Application([Producer], tns=NS,
                      in_protocol=Soap11(validator=None),
                      out_protocol=Soap11())
    Producer.event_manager.add_listener("method_return_string", copy_header)
    server = make_server("127.0.0.1", 0, WsgiApplication(app),
                         handler_class=Quiet)
    os.write(1, b"%d\n" % server.server_port)
    server.serve_forever()


if __name__ == "__main__":
    main()
