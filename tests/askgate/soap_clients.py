#!/usr/bin/python3
"""A consumer's information system: real SOAP stacks posting one lookup
through askgate and printing what their stack made of the answer.

  soap_clients.py zeep URL WSDL_DIR    the newer (tvn:) dialect, zeep
  soap_clients.py suds URL WSDL_DIR    the legacy (kavo:) dialect, suds

Prints "answer: <name>" for an answer, or "fault: <code>: <string>".  The
header values are those of the response fixtures the test answers with.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))


def run_zeep(url, wsdl_dir):
    import zeep
    client = zeep.Client("file://" + os.path.join(wsdl_dir, "newer.wsdl"))
    service = client.create_service("{http://demo.example.org/producer}binding", url)
    try:
        result = service.lookup(
            request={"code": "11223344"},
            _soapheaders={"consumer": "cons1", "producer": "prod1",
                          "userId": "EE37702211234", "id": "q-3",
                          "service": "prod1.lookup.v1", "issue": "case 9"})
    except zeep.exceptions.Fault as fault:
        print("fault: %s: %s" % (fault.code, fault.message))
        return
    print("answer: %s" % result["response"]["name"])


def run_suds(url, wsdl_dir):
    from suds.client import Client
    from suds_kavo import KavoHeader

    client = Client("file://" + os.path.join(wsdl_dir, "legacy.wsdl"),
                    location=url, plugins=[KavoHeader()], prettyxml=False)
    client.set_options(soapheaders=("cons1", "prod1", "EE37702211234", "q-1",
                                    "prod1.lookup.v1", "case 7"))
    from suds import WebFault
    try:
        result = client.service.lookup("11223344")
    except WebFault as fault:
        print("fault: %s: %s" % (fault.fault.faultcode, fault.fault.faultstring))
        return
    print("answer: %s" % result)


def main():
    stack, url, wsdl_dir = sys.argv[1:4]
    (run_zeep if stack == "zeep" else run_suds)(url, wsdl_dir)


if __name__ == "__main__":
    main()
